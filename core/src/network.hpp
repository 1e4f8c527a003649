// LAN detection: picks the one address at which students reach the host, preferring
// Wi-Fi over Ethernet over anything else, from the adapter list and netsh's Wi-Fi listing.
// Stateless; every function may run on several threads at once. Never fails.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.hpp"

namespace quorvex {

// Ordered for sorting: Wi-Fi first.
enum class LinkType : std::uint8_t { wifi = 0, ethernet = 1, other = 2 };

// "wifi", "ethernet", "other".
std::string_view link_type_text(LinkType type);

struct LanCandidate {
    std::string interface;  // the adapter's friendly name, case kept
    std::string ip;         // dotted decimal
    LinkType linkType = LinkType::other;

    friend bool operator==(const LanCandidate&, const LanCandidate&) = default;
};

struct LanInfo {
    LinkType linkType = LinkType::other;
    std::string name;  // SSID or "Wi-Fi", "Ethernet", "Unknown"
    std::string interface;
    std::string ip;
    std::string recommendedUrl;
    bool multipleNetworks = false;
    std::vector<LanCandidate> candidates;  // the first is the chosen one
};

// Without any leading and trailing run of "{" and "}".
std::string strip_braces(std::string_view text);
// Trimmed, braces stripped, lower-cased: how interface names are compared with netsh's.
std::string normalize_name(std::string_view text);

// Over the text of "netsh wlan show interfaces": the values of its Name and GUID lines.
std::vector<std::string> parse_wireless_names(std::string_view netsh_output);
// The SSID in the block of `interface`, when that block has a non-empty one.
std::optional<std::string> find_ssid(std::string_view netsh_output, std::string_view interface);

// Every usable IPv4 address, sorted Wi-Fi, Ethernet, other (stable).
std::vector<LanCandidate> lan_candidates(const std::vector<platform::NetworkAdapter>& adapters,
                                         const std::vector<std::string>& wireless_names);

// The text netsh prints for "wlan show interfaces"; empty when it cannot be run.
using WlanListing = std::function<std::string()>;

// The whole detection over given adapters; `wlan` is asked once, and once more
// for the SSID when a Wi-Fi candidate is chosen.
LanInfo detect_lan(const std::vector<platform::NetworkAdapter>& adapters, const WlanListing& wlan,
                   std::uint16_t port);

// Runs "netsh wlan show interfaces" (absent on Linux: an empty listing).
std::string netsh_wlan_listing();

// detect_lan over this computer's adapters and netsh.
LanInfo network_diagnostics(std::uint16_t port);

}  // namespace quorvex
