/*
 * Answers two console commands about how students reach this host. Both take the port from the
 * host handle, run network detection on the blocking pool and serialize the LanInfo it returns.
 * network_info writes the full panel object with every candidate interface. host_address writes a
 * smaller card that adds the mDNS hostname and an SVG QR code of the recommended URL, built by
 * qr_code and drawn by qr_svg as a single path.
 */
#include "admin/network_info.hpp"

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

#include "state.hpp"

namespace quorvex::admin {
namespace {

// Quiet zone width in modules on each side, and the pixel size that the module size is rounded up
// toward.
constexpr int quiet_modules = 4;
constexpr int target_pixels = 220;

asio::awaitable<Result<LanInfo>> detect_on_pool(std::uint16_t port) {
    return on_blocking_pool([port]() -> Result<LanInfo> { return network_diagnostics(port); });
}

void append_int(std::string& out, int value) { out += std::to_string(value); }

}  // namespace

void write_network_info(JsonWriter& w, const LanInfo& lan) {
    w.begin_object();
    w.key("linkType").string(link_type_text(lan.linkType));
    w.key("name").string(lan.name);
    w.key("interface").string(lan.interface);
    w.key("ip").string(lan.ip);
    w.key("recommendedUrl").string(lan.recommendedUrl);
    w.key("multipleNetworks").boolean(lan.multipleNetworks);
    w.key("candidates").begin_array();
    for (const auto& c : lan.candidates) {
        w.begin_object();
        w.key("interface").string(c.interface);
        w.key("ip").string(c.ip);
        w.key("linkType").string(link_type_text(c.linkType));
        w.end_object();
    }
    w.end_array();
    w.end_object();
}

std::string host_address_json(const LanInfo& lan, std::uint16_t port, const std::optional<std::string>& hostname) {
    JsonWriter w;
    w.begin_object();
    w.key("hostname").string_or_null(hostname);
    w.key("ip").string(lan.ip);
    w.key("multipleNetworks").boolean(lan.multipleNetworks);
    w.key("port").integer(port);
    w.key("qrSvg").string(qr_svg(lan.recommendedUrl));
    w.key("ssid").string(lan.name);
    w.key("url").string(lan.recommendedUrl);
    w.end_object();
    return w.take();
}

std::optional<qrcodegen::QrCode> qr_code(std::string_view text) {
    using qrcodegen::QrCode;
    using qrcodegen::QrSegment;
    // makeSegments reads a C string and would stop at a NUL byte.
    const std::string owned(text);
    // Text holding a NUL byte becomes one raw byte segment, so nothing after the NUL is dropped;
    // other text lets makeSegments pick compact modes itself.
    const auto segments =
        owned.find('\0') == std::string::npos
            ? QrSegment::makeSegments(owned.c_str())
            : std::vector{QrSegment::makeBytes(std::vector<std::uint8_t>(owned.begin(), owned.end()))};
    // Versions 1 to 40 are allowed and the mask is chosen automatically (-1); data_too_long from
    // an over-full text becomes nullopt.
    try {
        // Not encodeText: it raises the level whenever the version has room; ours stays M.
        return QrCode::encodeSegments(segments, QrCode::Ecc::MEDIUM, 1, 40, -1, false);
    } catch (const qrcodegen::data_too_long&) {
        return std::nullopt;
    }
}

std::string qr_svg(std::string_view text) {
    const auto code = qr_code(text);
    if (!code) return {};
    const int n = code->getSize();
    const int padded = n + 2 * quiet_modules;
    // Module size is the ceiling of 220 over the padded width, at least 1: a 21-module code pads
    // to 29, u = 248 / 29 = 8, so the image is 232 pixels; bigger codes get smaller modules.
    const int u = std::max(1, (target_pixels + padded - 1) / padded);
    const std::string side = std::to_string(padded * u);

    std::string out;
    out.reserve(static_cast<std::size_t>(n) * static_cast<std::size_t>(n) * 12 + 400);
    out += R"(<?xml version="1.0" standalone="yes"?>)";
    out += R"(<svg xmlns="http://www.w3.org/2000/svg" version="1.1" width=")" + side + R"(" height=")" + side +
           R"(" viewBox="0 0 )" + side + " " + side + R"(" shape-rendering="crispEdges">)";
    out += R"(<rect x="0" y="0" width=")" + side + R"(" height=")" + side + R"(" fill="#ffffff"/>)";
    out += R"(<path fill="#111827" d=")";
    // Each dark module adds its own closed square subpath: move to its corner, go right, down,
    // back left and back up by u pixels. The white rect behind it supplies the light modules and
    // the quiet zone.
    for (int row = 0; row < n; ++row) {
        for (int col = 0; col < n; ++col) {
            if (!code->getModule(col, row)) continue;
            const int x = (col + quiet_modules) * u;
            const int y = (row + quiet_modules) * u;
            out += 'M';
            append_int(out, x);
            out += ' ';
            append_int(out, y);
            out += 'h';
            append_int(out, u);
            out += 'v';
            append_int(out, u);
            out += 'H';
            append_int(out, x);
            out += 'V';
            append_int(out, y);
        }
    }
    out += R"("/></svg>)";
    return out;
}

asio::awaitable<CommandResult> network_info(std::shared_ptr<Shell> shell) {
    auto host = shell->host_handle();
    if (!host) co_return fail(std::move(host.error()));
    auto op = detect_on_pool((*host)->port);
    auto lan = co_await std::move(op);
    if (!lan) co_return fail(std::move(lan.error()));
    JsonWriter w;
    write_network_info(w, *lan);
    co_return JsonAnswer::written(w.take());
}

asio::awaitable<CommandResult> host_address(std::shared_ptr<Shell> shell) {
    auto host = shell->host_handle();
    if (!host) co_return fail(std::move(host.error()));
    // One port value feeds both detection and the card's port field, so the two cannot disagree.
    const std::uint16_t port = (*host)->port;
    auto op = detect_on_pool(port);
    auto lan = co_await std::move(op);
    if (!lan) co_return fail(std::move(lan.error()));
    co_return JsonAnswer::written(host_address_json(*lan, port, shell->mdns_hostname()));
}

}  // namespace quorvex::admin
