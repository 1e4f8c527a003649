// The network panel and the address card: the answers' exact text over a given LAN, the
// QR code read back from the SVG's own squares by a real decoder, and both commands through
// the dispatcher over this computer's adapters.
#include <utility>  // before Asio, see runtime.hpp

#include <charconv>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <zbar.h>

#include "admin/network_info.hpp"
#include "dispatch_harness.hpp"

namespace quorvex::app {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;
using qrcodegen::QrCode;

// ---- reading our SVG back ----

struct SvgSquares {
    int side = 0;  // pixels
    int unit = 0;  // pixels per module
    std::vector<std::vector<bool>> dark;  // padded grid, [row][column]
};

// Builds the exact text before the path data for a square picture `side` pixels wide: a white
// background rect, then one path whose d attribute holds every dark square. read_svg rebuilds this
// from the parsed width and demands it byte for byte.
std::string svg_head(int side) {
    const std::string s = std::to_string(side);
    return R"(<?xml version="1.0" standalone="yes"?><svg xmlns="http://www.w3.org/2000/svg" version="1.1" width=")" + s +
           R"(" height=")" + s + R"(" viewBox="0 0 )" + s + " " + s +
           R"(" shape-rendering="crispEdges"><rect x="0" y="0" width=")" + s + R"(" height=")" + s +
           R"(" fill="#ffffff"/><path fill="#111827" d=")";
}
// Closes the d attribute, the path and the svg element.
constexpr std::string_view svg_tail = R"("/></svg>)";

// Reads a decimal int from the front of text and moves past it; on failure text is left unchanged.
// from_chars accepts a leading minus but no plus sign or blanks.
bool read_int(std::string_view& text, int& out) {
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    if (ec != std::errc{} || end == text.data()) return false;
    text.remove_prefix(static_cast<std::size_t>(end - text.data()));
    return true;
}

bool expect_char(std::string_view& text, char c) {
    if (text.empty() || text.front() != c) return false;
    text.remove_prefix(1);
    return true;
}

// Every square checked to be one whole module, drawn exactly as the console expects, in
// row order; none when anything is off (with the reason as a test failure).
std::optional<SvgSquares> read_svg(std::string_view svg) {
    // The first width=" belongs to the svg element, since the XML declaration before it has none.
    const auto width_at = svg.find("width=\"");
    if (width_at == std::string_view::npos) {
        ADD_FAILURE() << "no width";
        return std::nullopt;
    }
    // 7 is the length of width=".
    std::string_view rest = svg.substr(width_at + 7);
    SvgSquares out;
    if (!read_int(rest, out.side) || out.side <= 0) {
        ADD_FAILURE() << "bad width";
        return std::nullopt;
    }
    // The whole head is rebuilt from that width and compared, so height, viewBox, colours and
    // attribute order must all match.
    const std::string head = svg_head(out.side);
    if (!svg.starts_with(head) || !svg.ends_with(svg_tail)) {
        ADD_FAILURE() << "frame differs: " << svg.substr(0, head.size() + 40);
        return std::nullopt;
    }
    // Only the d attribute's text: the subpaths placed back to back with no separators.
    std::string_view path = svg.substr(head.size(), svg.size() - head.size() - svg_tail.size());

    // One subpath: move to (x, y), draw w right and h down, then use absolute H and V to reach
    // back_x and back_y, which must be the start again for the square to close.
    struct Square {
        int x, y, w, h, back_x, back_y;
    };
    std::vector<Square> squares;
    // Each pass must consume exactly "M<x> <y>h<w>v<h>H<x>V<y>"; any other text stops the parse,
    // showing where it broke.
    while (!path.empty()) {
        Square q{};
        if (!(expect_char(path, 'M') && read_int(path, q.x) && expect_char(path, ' ') && read_int(path, q.y) &&
              expect_char(path, 'h') && read_int(path, q.w) && expect_char(path, 'v') && read_int(path, q.h) &&
              expect_char(path, 'H') && read_int(path, q.back_x) && expect_char(path, 'V') &&
              read_int(path, q.back_y))) {
            ADD_FAILURE() << "path breaks at: " << path.substr(0, 40);
            return std::nullopt;
        }
        squares.push_back(q);
    }
    if (squares.empty()) {
        ADD_FAILURE() << "no squares";
        return std::nullopt;
    }
    // The module size comes from the first square, and every other square must match it.
    out.unit = squares.front().w;
    // The picture must be a whole number of modules: 231 pixels at 7 gives 33.
    if (out.unit <= 0 || out.side % out.unit != 0) {
        ADD_FAILURE() << "unit " << out.unit << " does not divide " << out.side;
        return std::nullopt;
    }
    const int padded = out.side / out.unit;
    out.dark.assign(static_cast<std::size_t>(padded), std::vector<bool>(static_cast<std::size_t>(padded)));
    // Row and column of the last square. Pairs compare row first, so requiring each square to be
    // greater than the last enforces row-major order and also refuses a square drawn twice.
    std::pair<int, int> previous{-1, -1};
    for (const auto& q : squares) {
        // A square counts only if it is one module, closes at its start, sits on the grid and lies
        // inside the picture; a negative coordinate fails here.
        const bool whole = q.w == out.unit && q.h == out.unit && q.back_x == q.x && q.back_y == q.y &&
                           q.x % out.unit == 0 && q.y % out.unit == 0 && q.x >= 0 && q.y >= 0 &&
                           q.x < out.side && q.y < out.side;
        const std::pair<int, int> at{q.y / out.unit, q.x / out.unit};
        if (!whole || at <= previous) {
            ADD_FAILURE() << "square M" << q.x << " " << q.y << "h" << q.w << "v" << q.h << "H" << q.back_x << "V"
                          << q.back_y << " misplaced or out of order";
            return std::nullopt;
        }
        previous = at;
        out.dark[static_cast<std::size_t>(at.first)][static_cast<std::size_t>(at.second)] = true;
    }
    return out;
}

// The squares painted pixel by pixel, then read by zbar: every QR code it finds.
std::vector<std::string> zbar_decode(const SvgSquares& svg) {
    const auto side = static_cast<unsigned>(svg.side);
    // An 8-bit grey image, one byte per pixel, starting all white (255).
    std::vector<unsigned char> pixels(static_cast<std::size_t>(side) * side, 255);
    // Each dark module becomes a unit × unit block of black (0) pixels.
    for (std::size_t r = 0; r < svg.dark.size(); ++r)
        for (std::size_t c = 0; c < svg.dark[r].size(); ++c)
            if (svg.dark[r][c])
                for (std::size_t y = r * svg.unit; y < (r + 1) * svg.unit; ++y)
                    for (std::size_t x = c * svg.unit; x < (c + 1) * svg.unit; ++x) pixels[y * side + x] = 0;

    zbar::zbar_image_scanner_t* scanner = zbar::zbar_image_scanner_create();
    // Turns every symbology off, then QR alone on, so nothing else read from the picture is
    // reported.
    zbar::zbar_image_scanner_set_config(scanner, zbar::ZBAR_NONE, zbar::ZBAR_CFG_ENABLE, 0);
    zbar::zbar_image_scanner_set_config(scanner, zbar::ZBAR_QRCODE, zbar::ZBAR_CFG_ENABLE, 1);
    zbar::zbar_image_t* image = zbar::zbar_image_create();
    // Y800 is zbar's single-plane 8-bit greyscale format, matching the buffer above.
    zbar::zbar_image_set_format(image, zbar_fourcc('Y', '8', '0', '0'));
    zbar::zbar_image_set_size(image, side, side);
    // No cleanup handler is given: the vector owns the pixels and outlives the image, which is
    // destroyed before return.
    zbar::zbar_image_set_data(image, pixels.data(), pixels.size(), nullptr);
    zbar::zbar_scan_image(scanner, image);
    std::vector<std::string> found;
    for (auto* s = zbar::zbar_image_first_symbol(image); s; s = zbar::zbar_symbol_next(s))
        if (zbar::zbar_symbol_get_type(s) == zbar::ZBAR_QRCODE)
            found.emplace_back(zbar::zbar_symbol_get_data(s), zbar::zbar_symbol_get_data_length(s));
    zbar::zbar_image_destroy(image);
    zbar::zbar_image_scanner_destroy(scanner);
    return found;
}

// ---- the QR code ----

TEST(AdminNetworkQr, LevelMVersionAndSizeAndTheSvgDecodesToTheText) {
    struct Case {
        std::string text;
        int version, unit, side;
    };
    // side = (modules + 8) × unit, and a version-v code has 17 + 4v modules. Version 1 gives (21 +
    // 8) × 8 = 232, version 2 (25 + 8) × 7 = 231, version 3 (29 + 8) × 6 = 222, and version 40
    // (177 + 8) × 2 = 370.
    const Case cases[] = {
        // 10 bytes would fit version 1 at level Q: the level must still be M.
        {"http://h:1", 1, 8, 232},
        {"http://192.168.1.10:4001", 2, 7, 231},
        {"http://192.168.100.200:65535", 3, 6, 222},
        // The most bytes version 40 holds at level M.
        {std::string(2331, 'x'), 40, 2, 370},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 40));
        const auto code = admin::qr_code(c.text);
        ASSERT_TRUE(code);
        EXPECT_EQ(code->getErrorCorrectionLevel(), QrCode::Ecc::MEDIUM);
        EXPECT_EQ(code->getVersion(), c.version);

        const auto svg = read_svg(admin::qr_svg(c.text));
        ASSERT_TRUE(svg);
        EXPECT_EQ(svg->unit, c.unit);
        EXPECT_EQ(svg->side, c.side);
        const int n = code->getSize();
        ASSERT_EQ(svg->dark.size(), static_cast<std::size_t>(n + 8)) << "four quiet modules on each side";
        // Checks every module of the padded grid: the four-module border must be light and the
        // inside must equal the code.
        for (int r = 0; r < n + 8; ++r)
            for (int col = 0; col < n + 8; ++col) {
                const bool inside = r >= 4 && r < n + 4 && col >= 4 && col < n + 4;
                // getModule takes column then row, the reverse of the grid's [row][column].
                const bool want = inside && code->getModule(col - 4, r - 4);
                ASSERT_EQ(svg->dark[static_cast<std::size_t>(r)][static_cast<std::size_t>(col)], want)
                    << "row " << r << " column " << col;
            }
        // zbar must find exactly one code, whose bytes are the text itself.
        EXPECT_EQ(zbar_decode(*svg), std::vector<std::string>{c.text});
    }
}

TEST(AdminNetworkQr, ExactFrameAndFirstSquare) {
    const std::string svg = admin::qr_svg("http://192.168.1.10:4001");
    // The finder pattern's corner is the first dark module, just inside the quiet zone.
    EXPECT_TRUE(svg.starts_with(svg_head(231) + "M28 28h7v7H28V28M35 28h7v7H35V28")) << svg.substr(0, 400);
    EXPECT_TRUE(svg.ends_with(svg_tail));
    EXPECT_EQ(svg.find('\n'), std::string::npos);
}

TEST(AdminNetworkQr, TextsVersion40CannotHoldGiveNoSvg) {
    // A fixed seed makes the noise, and any failure it causes, the same on every run.
    std::mt19937 random(20240611);
    std::string noise(3000, '\0');
    // The loop starts at 1, so noise[0] stays NUL.
    for (std::size_t i = 1; i < noise.size(); ++i) noise[i] = static_cast<char>(random() & 0xFF);
    // A leading NUL must not cut the text short into something that fits.
    const std::string texts[] = {std::string(2332, 'x'), noise};
    for (const auto& text : texts) {
        SCOPED_TRACE(text.size());
        EXPECT_FALSE(admin::qr_code(text));
        // A text with no code gives an empty SVG text rather than an empty frame.
        EXPECT_EQ(admin::qr_svg(text), "");
    }
    // A NUL inside a text that fits is encoded with the rest.
    const std::string with_nul("ab\0cd", 5);
    const auto svg = read_svg(admin::qr_svg(with_nul));
    ASSERT_TRUE(svg);
    EXPECT_EQ(zbar_decode(*svg), std::vector<std::string>{with_nul});
}

// ---- the answers over a given LAN ----

LanInfo two_networks() {
    LanInfo lan;
    lan.linkType = LinkType::wifi;
    // The quotes in the name check that they are escaped in the JSON text.
    lan.name = R"(Hall "B")";
    lan.interface = "Wi-Fi";
    lan.ip = "192.168.1.10";
    lan.recommendedUrl = "http://192.168.1.10:4001";
    lan.multipleNetworks = true;
    lan.candidates = {{"Wi-Fi", "192.168.1.10", LinkType::wifi},
                      {"Ethernet 2", "10.0.0.5", LinkType::ethernet},
                      {"vEthernet", "172.20.0.1", LinkType::other}};
    return lan;
}

// Keys come in a fixed order, and each candidate gives interface, ip and linkType. A default
// LanInfo answers linkType "other", multipleNetworks false and an empty candidate list.
TEST(AdminNetworkJson, NetworkInfoKeysInOrderWithEveryCandidate) {
    JsonWriter w;
    admin::write_network_info(w, two_networks());
    EXPECT_EQ(w.text(),
              R"({"linkType":"wifi","name":"Hall \"B\"","interface":"Wi-Fi","ip":"192.168.1.10",)"
              R"("recommendedUrl":"http://192.168.1.10:4001","multipleNetworks":true,"candidates":[)"
              R"({"interface":"Wi-Fi","ip":"192.168.1.10","linkType":"wifi"},)"
              R"({"interface":"Ethernet 2","ip":"10.0.0.5","linkType":"ethernet"},)"
              R"({"interface":"vEthernet","ip":"172.20.0.1","linkType":"other"}]})");

    LanInfo none;  // what detection gives without any adapter
    none.name = "Unknown";
    none.interface = "none";
    none.ip = "127.0.0.1";
    none.recommendedUrl = "http://127.0.0.1:4001";
    JsonWriter empty;
    admin::write_network_info(empty, none);
    EXPECT_EQ(empty.text(),
              R"({"linkType":"other","name":"Unknown","interface":"none","ip":"127.0.0.1",)"
              R"("recommendedUrl":"http://127.0.0.1:4001","multipleNetworks":false,"candidates":[]})");
}

// The address card's keys are in alphabetical order. hostname is null when absent, ssid is the
// LAN's name, port is the argument, and qrSvg is the picture for the same text as url, escaped as
// a JSON string.
TEST(AdminNetworkJson, HostAddressWithAndWithoutHostname) {
    const std::string qr = admin::qr_svg("http://192.168.1.10:4001");
    ASSERT_FALSE(qr.empty());
    std::string qr_json;
    append_json_string(qr_json, qr);
    const std::pair<std::optional<std::string>, std::string> cases[] = {
        {std::nullopt, "null"},
        {"quorvex-hall.local", R"("quorvex-hall.local")"},
    };
    for (const auto& [hostname, hostname_json] : cases) {
        EXPECT_EQ(admin::host_address_json(two_networks(), 4001, hostname),
                  R"({"hostname":)" + hostname_json +
                      R"(,"ip":"192.168.1.10","multipleNetworks":true,"port":4001,"qrSvg":)" + qr_json +
                      R"(,"ssid":"Hall \"B\"","url":"http://192.168.1.10:4001"})");
    }
}

// ---- through the dispatcher ----

// A console whose Shell holds a host on `port`, or none at all.
class NetworkHarness : public test::Harness {
public:
    // The console is unlocked so the lock lets the commands through. No host is stored when there
    // is no port, nor when the database fails to open; that failure is recorded first.
    explicit NetworkHarness(std::optional<std::uint16_t> port)  {
        shell->unlocked = true;
        if (!port) return;
        auto db = open_db(dir.file("exam.db"), 1);
        if (!db) {
            ADD_FAILURE() << db.error().full();
            return;
        }
        RunningHost host;
        host.state = std::make_shared<HostState>(std::move(*db), dir.path() / "cbt-assets", *port);
        shell->store_host(std::move(host));
    }

    // This member is built after the base Harness and before the constructor body, so the body can
    // place the database in it.
    quorvex::test::TempDir dir;
};

// ordered_json keeps keys in the order they appear in the text, where plain json would sort them.
std::vector<std::string> keys_in_order(const std::string& text) {
    const auto object = ordered_json::parse(text);
    std::vector<std::string> keys;
    for (const auto& [key, value] : object.items()) keys.push_back(key);
    return keys;
}

// Without a host, both commands are refused with host_not_started_text.
TEST(AdminNetworkDispatch, BothCommandsNeedTheHost) {
    NetworkHarness h(std::nullopt);
    for (const char* name : {"network_info", "host_address"}) {
        const auto answer = h.answer(name);
        ASSERT_FALSE(answer.has_value()) << name;
        EXPECT_EQ(answer.error().message(), host_not_started_text) << name;
    }
}

// Over this computer's adapters, compared with a detection of our own on the same port.
class AdminNetworkHosted : public ::testing::Test {
protected:
    NetworkHarness h{std::uint16_t{4005}};
};

// The answer must equal a second detection run here on the host's port, which holds only if the
// adapters do not change between the two runs.
TEST_F(AdminNetworkHosted, NetworkInfoIsTheDetectionOnTheHostsPort) {
    const auto answer = h.answer("network_info");
    ASSERT_TRUE(answer.has_value()) << answer.error().full();
    EXPECT_EQ(keys_in_order(answer->text()), (std::vector<std::string>{"linkType", "name", "interface", "ip",
                                                                       "recommendedUrl", "multipleNetworks",
                                                                       "candidates"}));
    JsonWriter w;
    admin::write_network_info(w, network_diagnostics(4005));
    EXPECT_EQ(answer->text(), w.text());
    EXPECT_TRUE(answer->parsed()["recommendedUrl"].get<std::string>().ends_with(":4005"));
}

TEST_F(AdminNetworkHosted, HostAddressCarriesPortHostnameAndAQrOfTheUrl) {
    const std::pair<std::optional<std::string>, json> cases[] = {
        {std::nullopt, nullptr},
        {"quorvex-hall.local", "quorvex-hall.local"},
    };
    for (const auto& [hostname, want] : cases) {
        SCOPED_TRACE(want.dump());
        // Set before each call; a nullopt hostname is answered as null.
        h.shell->set_mdns_hostname(hostname);
        const auto answer = h.answer("host_address");
        ASSERT_TRUE(answer.has_value()) << answer.error().full();
        EXPECT_EQ(keys_in_order(answer->text()),
                  (std::vector<std::string>{"hostname", "ip", "multipleNetworks", "port", "qrSvg", "ssid", "url"}));
        EXPECT_EQ(answer->text(), admin::host_address_json(network_diagnostics(4005), 4005, hostname));

        const json got = answer->parsed();
        EXPECT_EQ(got["hostname"], want);
        EXPECT_EQ(got["port"], 4005);
        const auto url = got["url"].get<std::string>();
        // url is built from the detected ip and the host's port.
        EXPECT_EQ(url, "http://" + got["ip"].get<std::string>() + ":4005");
        const auto svg = read_svg(got["qrSvg"].get<std::string>());
        ASSERT_TRUE(svg);
        // The QR in the answer decodes to exactly the url beside it.
        EXPECT_EQ(zbar_decode(*svg), std::vector<std::string>{url});
    }
}

}  // namespace
}  // namespace quorvex::app
