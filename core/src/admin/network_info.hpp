// Where students reach this host: the detected LAN for the network panel, and the address
// card with its QR code. Detection runs netsh, so it happens on the blocking pool.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <qrcodegen/qrcodegen.hpp>

#include "admin/answer.hpp"
#include "lib/runtime.hpp"
#include "network.hpp"
#include "shell.hpp"

namespace quorvex::admin {

asio::awaitable<CommandResult> network_info(std::shared_ptr<Shell> shell);
asio::awaitable<CommandResult> host_address(std::shared_ptr<Shell> shell);

// {linkType, name, interface, ip, recommendedUrl, multipleNetworks, candidates}.
void write_network_info(JsonWriter& w, const LanInfo& lan);
// Keys in byte order: hostname, ip, multipleNetworks, port, qrSvg, ssid, url.
std::string host_address_json(const LanInfo& lan, std::uint16_t port, const std::optional<std::string>& hostname);

// The text's bytes at level M, never raised; none when even version 40 cannot hold them.
std::optional<qrcodegen::QrCode> qr_code(std::string_view text);
// That code as one line of SVG with a four-module quiet zone, about 220 pixels wide;
// "" when there is no code.
std::string qr_svg(std::string_view text);

}  // namespace quorvex::admin
