/*
 * Picks the address students should use from a list of adapters. Each adapter name is lower-cased
 * with a Unicode-aware routine, virtual and loopback links and unusable IPv4 addresses are
 * dropped, and the rest are tagged Wi-Fi, Ethernet or other and stably sorted in that order. An
 * adapter counts as wireless from its kind, from name patterns, or from the Name and GUID lines of
 * the netsh listing, all compared after normalize_name. detect_lan takes the first candidate,
 * looks up its SSID when it is Wi-Fi, and builds the URL. With no candidate it falls back to
 * 127.0.0.1.
 */
#include "network.hpp"

#include <algorithm>
#include <array>

#include <locale.h>
#include <wctype.h>

#include "lib/text.hpp"

namespace quorvex {
namespace {

// Matched as substrings of the lower-cased friendly name, and any hit drops the whole adapter.
// Short words such as "tun", "tap" and "ppp" therefore match anywhere in a name, not only at its
// start.
constexpr std::array<std::string_view, 20> virtual_words = {
    "docker", "veth",      "vethernet", "vmware",  "virtualbox", "vbox", "hyper-v",
    "tailscale", "zerotier", "hamachi", "teredo", "isatap",     "loopback", "utun",
    "llw",    "awdl",      "bridge",    "tun",     "tap",        "ppp"};

// Decodes the code point at text[i]; a byte that starts no valid sequence is
// returned as itself with length 1 (and is kept unchanged by the caller).
std::size_t decode(std::string_view text, std::size_t i, char32_t& out, bool& valid) {
    // The length comes from the lead byte alone: 0xF0 and up gives 4, 0xE0 gives 3 and 0xC0 gives
    // 2. A continuation byte (0x80 to 0xBF) as lead gives 0 and is invalid, and so is a sequence
    // cut off by the end of the text.
    const auto b0 = static_cast<unsigned char>(text[i]);
    valid = true;
    out = b0;
    if (b0 < 0x80) return 1;
    std::size_t len = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : b0 >= 0xC0 ? 2 : 0;
    if (len == 0 || i + len > text.size()) {
        valid = false;
        return 1;
    }
    // Keeps the payload bits of the lead byte: the mask is 0x1F for length 2, 0x0F for 3 and 0x07
    // for 4. Example: bytes C3 A9 give (0x03 << 6) | 0x29 = 0xE9.
    char32_t c = b0 & (0x7F >> len);
    for (std::size_t k = 1; k < len; ++k) {
        const auto b = static_cast<unsigned char>(text[i + k]);
        // A bad continuation byte makes only the lead byte invalid. The caller advances by one, so
        // a good sequence that follows is still decoded.
        if ((b & 0xC0) != 0x80) {
            valid = false;
            return 1;
        }
        c = (c << 6) | (b & 0x3F);
    }
    out = c;
    return len;
}

// Chooses 1 to 4 bytes from the size of the code point. Example: 0xE9 is below 0x800, so it
// becomes 0xC0 | 3 = C3 followed by 0x80 | 0x29 = A9.
void encode(char32_t c, std::string& out) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

// glibc's C.UTF-8 carries the Unicode case tables whatever the process locale is.
locale_t unicode_ctype() {
    // Created once, on first use, by a thread-safe static initialiser and never freed. If the
    // locale is missing, newlocale yields null and callers fall back to ASCII rules.
    static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    return loc;
}

// ASCII is mapped inline without the locale. towlower_l maps one code point to one, so lower_case
// handles the multi-code-point cases itself.
char32_t lower_one(char32_t c) {
    if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c;
    const locale_t loc = unicode_ctype();
    return loc ? static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), loc)) : c;
}

// A code point is cased when it has a distinct lower or upper form; without the locale only ASCII
// letters count.
bool is_cased(char32_t c) {
    const locale_t loc = unicode_ctype();
    if (!loc) return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    const auto w = static_cast<wint_t>(c);
    return towlower_l(w, loc) != w || towupper_l(w, loc) != w;
}

// Full lower-casing: simple mappings plus the two context-free and contextual
// special cases that apply in every language (dotted capital I, final sigma).
std::string lower_case(std::string_view text) {
    // after_cased tells whether the previous code point was cased, which decides the final sigma
    // below.
    std::string out;
    out.reserve(text.size());
    bool after_cased = false;
    for (std::size_t i = 0; i < text.size();) {
        char32_t c;
        bool valid;
        const std::size_t n = decode(text, i, c, valid);
        if (!valid) {
            out.push_back(text[i]);
            after_cased = false;
        } else if (c == 0x130) {
            out.append("i\xCC\x87");
            after_cased = true;
        } else if (c == 0x3A3) {
            char32_t next = 0;
            bool next_valid = false;
            const bool has_next = i + n < text.size();
            if (has_next) decode(text, i + n, next, next_valid);
            const bool final_sigma = after_cased && !(has_next && next_valid && is_cased(next));
            encode(final_sigma ? 0x3C2 : 0x3C3, out);
            after_cased = true;
        } else {
            encode(lower_one(c), out);
            after_cased = is_cased(c);
        }
        i += n;
    }
    return out;
}

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

bool is_loopback(const platform::IpAddress& a) {
    if (a.family == platform::IpAddress::Family::v4) return a.bytes[0] == 127;
    static constexpr std::array<std::uint8_t, 16> v6_loopback = {0, 0, 0, 0, 0, 0, 0, 0,
                                                                 0, 0, 0, 0, 0, 0, 0, 1};
    return a.bytes == v6_loopback;
}

bool unusable_v4(const platform::IpAddress& a) {
    const bool link_local = a.bytes[0] == 169 && a.bytes[1] == 254;
    const bool unspecified = a.bytes[0] == 0 && a.bytes[1] == 0 && a.bytes[2] == 0 && a.bytes[3] == 0;
    return link_local || unspecified;
}

// Each line with its "\r" dropped; the text after a final "\n" counts as a line.
template <class F>
void for_each_line(std::string_view text, F&& f) {
    // A callback that returns false stops the walk. A trailing "\n" gives no extra line, because
    // the loop ends when start reaches the size, but empty lines in the middle are passed on
    // trimmed.
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (!f(trim_white_space(line))) return;
        start = end + 1;
    }
}

// Splits at the first colon only, so a value that itself contains colons is kept whole.
std::optional<std::string_view> after_colon(std::string_view line) {
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    return trim_white_space(line.substr(colon + 1));
}

// The system kind and the netsh listing are checked before any name pattern, so they win over a
// name that looks like Ethernet.
LinkType link_type_of(const platform::NetworkAdapter& adapter, const std::vector<std::string>& wireless) {
    const std::string& name = adapter.friendly_name;
    const std::string normalized = normalize_name(name);
    // The system's own word that a link is wireless counts like netsh listing it.
    if (adapter.kind == platform::AdapterKind::wireless ||
        std::find(wireless.begin(), wireless.end(), normalized) != wireless.end())
        return LinkType::wifi;
    const std::string lower = lower_case(name);
    if (contains(lower, "wi-fi") || contains(lower, "wlan") || contains(lower, "wireless")) return LinkType::wifi;
    // The "wl" and "en" prefixes catch names such as "wlp2s0" and "enp3s0", but also any other
    // name that begins with those letters.
    if (lower.starts_with("wl")) return LinkType::wifi;
    if (lower.starts_with("eth") || lower.starts_with("en")) return LinkType::ethernet;
    if (contains(lower, "ethernet")) return LinkType::ethernet;
    return LinkType::other;
}

}  // namespace

std::string_view link_type_text(LinkType type) {
    switch (type) {
        case LinkType::wifi: return "wifi";
        case LinkType::ethernet: return "ethernet";
        case LinkType::other: return "other";
    }
    return "other";
}

// Each end is stripped on its own: "{ab}" gives "ab" and "{{a}" gives "a". Braces inside are kept,
// and empty or all-brace text gives "".
std::string strip_braces(std::string_view text) {
    const std::size_t begin = text.find_first_not_of("{}");
    if (begin == std::string_view::npos) return {};
    const std::size_t end = text.find_last_not_of("{}");
    return std::string(text.substr(begin, end - begin + 1));
}

std::string normalize_name(std::string_view text) { return lower_case(strip_braces(trim_white_space(text))); }

// Every value is kept, even an empty one, so each wireless interface can contribute both its
// friendly name and its GUID.
std::vector<std::string> parse_wireless_names(std::string_view netsh_output) {
    std::vector<std::string> names;
    for_each_line(netsh_output, [&](std::string_view line) {
        if (line.size() < 4 || !(line.starts_with("Name") || line.starts_with("GUID"))) return true;
        if (auto value = after_colon(line)) names.emplace_back(*value);
        return true;
    });
    return names;
}

std::optional<std::string> find_ssid(std::string_view netsh_output, std::string_view interface) {
    const std::string wanted = normalize_name(interface);
    bool in_block = false;
    std::optional<std::string> ssid;
    for_each_line(netsh_output, [&](std::string_view line) {
        if (line.size() < 4) return true;
        if (line.starts_with("Name")) {
            // A Name line for another interface sets in_block to false, which ends the previous
            // block. "BSSID" lines do not start with "SSID", so they are never taken.
            if (auto value = after_colon(line)) in_block = normalize_name(*value) == wanted;
            return true;
        }
        if (line.starts_with("GUID")) {
            // A GUID line may open the block but never closes one.
            if (auto value = after_colon(line); value && normalize_name(*value) == wanted) in_block = true;
            return true;
        }
        if (in_block && line.starts_with("SSID")) {
            if (auto value = after_colon(line); value && !value->empty()) {
                ssid = std::string(*value);
                return false;
            }
        }
        return true;
    });
    return ssid;
}

std::vector<LanCandidate> lan_candidates(const std::vector<platform::NetworkAdapter>& adapters,
                                         const std::vector<std::string>& wireless_names) {
    std::vector<std::string> wireless;
    wireless.reserve(wireless_names.size());
    for (const std::string& n : wireless_names) wireless.push_back(normalize_name(n));

    std::vector<LanCandidate> candidates;
    for (const platform::NetworkAdapter& adapter : adapters) {
        const std::string lower = lower_case(adapter.friendly_name);
        const bool virtual_name = std::any_of(virtual_words.begin(), virtual_words.end(),
                                              [&](std::string_view w) { return contains(lower, w); });
        for (const platform::IpAddress& address : adapter.addresses) {
            if (is_loopback(address)) continue;
            // Container and VM links that Linux names unlike Windows are caught by the kind.
            if (virtual_name || adapter.kind == platform::AdapterKind::virtual_) continue;
            if (address.family != platform::IpAddress::Family::v4) continue;
            if (unusable_v4(address)) continue;
            candidates.push_back({adapter.friendly_name, address.to_string(), link_type_of(adapter, wireless)});
        }
    }
    // The stable sort keeps the system's adapter and address order within each link type, so the
    // first Wi-Fi address listed wins.
    std::stable_sort(candidates.begin(), candidates.end(), [](const LanCandidate& a, const LanCandidate& b) {
        return static_cast<int>(a.linkType) < static_cast<int>(b.linkType);
    });
    return candidates;
}

LanInfo detect_lan(const std::vector<platform::NetworkAdapter>& adapters, const WlanListing& wlan,
                   std::uint16_t port) {
    LanInfo info;
    info.candidates = lan_candidates(adapters, parse_wireless_names(wlan()));
    auto has = [&](LinkType t) {
        return std::any_of(info.candidates.begin(), info.candidates.end(),
                           [&](const LanCandidate& c) { return c.linkType == t; });
    };
    // True only when Wi-Fi and Ethernet are both present; two Wi-Fi candidates leave it false.
    info.multipleNetworks = has(LinkType::wifi) && has(LinkType::ethernet);

    if (info.candidates.empty()) {
        info.linkType = LinkType::other;
        info.name = "Unknown";
        info.interface = "none";
        info.ip = "127.0.0.1";
    } else {
        const LanCandidate& chosen = info.candidates.front();
        info.linkType = chosen.linkType;
        info.interface = chosen.interface;
        info.ip = chosen.ip;
        switch (chosen.linkType) {
            // The listing is fetched again rather than reused. If the block has no non-empty SSID,
            // the name stays "Wi-Fi".
            case LinkType::wifi: info.name = find_ssid(wlan(), chosen.interface).value_or("Wi-Fi"); break;
            case LinkType::ethernet: info.name = "Ethernet"; break;
            case LinkType::other: info.name = "Unknown"; break;
        }
    }
    info.recommendedUrl = "http://" + info.ip + ":" + std::to_string(port);
    return info;
}

// Any failure of run_process gives an empty listing, and then parse_wireless_names and find_ssid
// find nothing. A non-zero exit code still returns the output, made valid UTF-8.
std::string netsh_wlan_listing() {
    auto run = platform::run_process("netsh", {"wlan", "show", "interfaces"});
    if (!run) return {};
    return platform::lossy_utf8(run->out);
}

// When the adapters cannot be listed, detection runs on an empty list and reports the loopback
// fallback.
LanInfo network_diagnostics(std::uint16_t port) {
    auto adapters = platform::list_adapters();
    return detect_lan(adapters ? *adapters : std::vector<platform::NetworkAdapter>{}, netsh_wlan_listing, port);
}

}  // namespace quorvex
