/*
 * Tests the LAN detection helpers: brace stripping and name normalisation, parsing of netsh "wlan
 * show interfaces" listings for wireless names and SSIDs, candidate filtering and link-type
 * classification, and the results of detect_lan and network_diagnostics. Adapters are built in
 * memory by adapter(), and a fixed netsh listing reaches detect_lan through the callable from
 * listing(). describe() flattens candidates into one string, so order and classification are
 * checked in a single comparison. Recorded listings are fixture files under netsh/. The
 * diagnostics tests change PATH so that either a script named netsh or no netsh at all is found.
 */
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fake_program.hpp"
#include "network.hpp"
#include "test_support.hpp"

using namespace quorvex;
using platform::AdapterKind;
using platform::NetworkAdapter;
using test::fixture;

namespace {

// Builds an adapter that is up and whose friendly name equals its name. Each address text is
// parsed and dereferenced without a check, so a case may only list texts that IpAddress::parse
// accepts.
NetworkAdapter adapter(const std::string& name, const std::vector<std::string>& addresses,
                       AdapterKind kind = AdapterKind::ethernet) {
    NetworkAdapter a;
    a.name = name;
    a.friendly_name = name;
    a.up = true;
    a.kind = kind;
    for (const auto& text : addresses) a.addresses.push_back(*platform::IpAddress::parse(text));
    return a;
}

// Returns a callable that gives the same text on every call. This lets detect_lan read a fixed
// listing instead of running netsh.
WlanListing listing(const std::string& text) {
    return [text] { return text; };
}

std::string describe(const std::vector<LanCandidate>& candidates) {
    std::string s;
    for (const auto& c : candidates) s += c.interface + " " + c.ip + " " + std::string(link_type_text(c.linkType)) + "; ";
    return s;
}

TEST(NetworkNames, StripBracesAndNormalize) {
    // Leading and trailing brace characters of either kind are removed until a non-brace is
    // reached, so "}{{ab{c}d}}{" keeps its inner braces. No trimming happens first, which is why "
    // {x} " is left unchanged.
    const std::pair<std::string, std::string> braces[] = {
        {"{ABCD}", "ABCD"}, {"}{{ab{c}d}}{", "ab{c}d"}, {"{}", ""}, {"plain", "plain"}, {" {x} ", " {x} "}};
    for (const auto& [in, want] : braces) EXPECT_EQ(strip_braces(in), want) << in;

    const std::pair<std::string, std::string> names[] = {
        {"  {Wi-Fi}\t", "wi-fi"},
        {"{ABCD-1234}", "abcd-1234"},
        {"\xC2\xA0WLAN\xE3\x80\x80", "wlan"},           // no-break and ideographic spaces
        {"\xC3\x89" "COLE", "\xC3\xA9" "cole"},         // É
        {"\xD0\xA1\xD0\x95\xD0\xA2\xD0\xAC", "\xD1\x81\xD0\xB5\xD1\x82\xD1\x8C"},  // СЕТЬ
        {"\xC4\xB0" "STANBUL", "i\xCC\x87" "stanbul"},  // dotted capital I lowers to two code points
        {"\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3", "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82"},  // final sigma
        {"\xCE\xA3\xCE\x91", "\xCF\x83\xCE\xB1"},       // sigma not at a word's end
        {"{ Wi-Fi }", " wi-fi "},                       // spaces inside the braces stay
    };
    for (const auto& [in, want] : names) EXPECT_EQ(normalize_name(in), want) << in;
}

// Values are kept raw, so braces and case survive: the spacing listing yields both "{ABCD-1234}"
// and "{abcd-1234}". A service that is stopped gives no names.
TEST(NetworkNetsh, WirelessNamesFromRecordedListings) {
    using List = std::vector<std::string>;
    const std::pair<const char*, List> cases[] = {
        {"wlan_connected.txt", {"Wi-Fi", "3f2a7c1e-8d4b-4e6a-9b0c-5d1e2f3a4b5c"}},
        {"wlan_disconnected.txt", {"Wi-Fi", "9b1c44d0-2e7f-4a63-8c15-0f6e7d8a9b21"}},
        {"wlan_three_interfaces.txt",
         {"Wi-Fi", "3f2a7c1e-8d4b-4e6a-9b0c-5d1e2f3a4b5c", "Wi-Fi 2", "c0ffee00-1111-2222-3333-444455556666",
          "Wi-Fi 3", "d1e2f3a4-b5c6-4d7e-8f90-a1b2c3d4e5f6"}},
        // French labels: only the GUID line is recognised.
        {"wlan_french_cp850.txt", {"3f2a7c1e-8d4b-4e6a-9b0c-5d1e2f3a4b5c"}},
        {"wlan_spacing.txt", {"{ABCD-1234}", "{abcd-1234}"}},
        {"wlan_service_stopped.txt", {}},
    };
    for (const auto& [file, want] : cases) {
        SCOPED_TRACE(file);
        // Every fixture goes through lossy_utf8 before parsing, including the code page 850
        // listing.
        EXPECT_EQ(parse_wireless_names(platform::lossy_utf8(fixture(std::string("netsh/") + file))), want);
    }
    // Lines too short, without a colon, or labelled otherwise; an empty value still counts.
    EXPECT_EQ(parse_wireless_names("Nam\nName\nName:\nGUIDE : x\n  name : y\nNamed : z\r\nDescription : w"),
              (List{"", "x", "z"}));
}

// The interface and the block's Name or GUID value are compared after normalize_name on both
// sides. For example, " {WI-FI} " matches "Wi-Fi", and an uppercase braced GUID matches the bare
// lowercase one. An empty SSID gives nullopt.
TEST(NetworkNetsh, SsidOfTheChosenInterfaceBlockOnly) {
    struct Case {
        const char* file;
        const char* interface;
        std::optional<std::string> ssid;
    };
    const Case cases[] = {
        {"wlan_connected.txt", "Wi-Fi", "ExamHall-5G"},
        {"wlan_connected.txt", " {WI-FI} ", "ExamHall-5G"},
        {"wlan_connected.txt", "Ethernet", std::nullopt},
        {"wlan_connected.txt", "3f2a7c1e-8d4b-4e6a-9b0c-5d1e2f3a4b5c", "ExamHall-5G"},  // a GUID opens the block
        {"wlan_disconnected.txt", "Wi-Fi", std::nullopt},
        {"wlan_associating.txt", "Wi-Fi", std::nullopt},  // empty SSID; BSSID never counts
        {"wlan_three_interfaces.txt", "Wi-Fi", "ExamHall"},
        {"wlan_three_interfaces.txt", "Wi-Fi 2", std::nullopt},  // neighbours' SSIDs never leak in
        {"wlan_three_interfaces.txt", "wi-fi 3", "Staff Room"},
        {"wlan_french_cp850.txt", "Wi-Fi", std::nullopt},
        {"wlan_french_cp850.txt", "{3F2A7C1E-8D4B-4E6A-9B0C-5D1E2F3A4B5C}", "Salle-Examen"},
        {"wlan_spacing.txt", "abcd-1234", "Hall \xC2\xAB" "B\xC2\xBB"},
        {"wlan_service_stopped.txt", "Wi-Fi", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.file) + " / " + c.interface);
        EXPECT_EQ(find_ssid(platform::lossy_utf8(fixture(std::string("netsh/") + c.file)), c.interface), c.ssid);
    }
    // A later Name line closes the block, a later GUID line does not.
    EXPECT_EQ(find_ssid("Name : A\nName : B\nSSID : b", "A"), std::nullopt);
    EXPECT_EQ(find_ssid("Name : A\nGUID : other\nSSID : a", "A"), "a");
    // The SSID value itself is not normalised: braces and case are kept.
    EXPECT_EQ(find_ssid("Name : A\nSSID : {Kept Case}", "A"), "{Kept Case}");
}

// One detect_lan scenario and its expected result. In this table, multipleNetworks is true only
// where both a wifi and an ethernet candidate are present.
struct DetectCase {
    const char* label;
    std::vector<NetworkAdapter> adapters;
    std::string wlan;
    std::string candidates;  // as describe() writes them
    LinkType linkType;
    std::string name;
    std::string interface;
    std::string ip;
    bool multipleNetworks;
};

// The expected candidate strings show the ordering: wifi, then ethernet, then other, with adapter
// and address order kept within each type. With no usable address, the result falls back to type
// other, name "Unknown", interface "none" and 127.0.0.1. The name is the SSID when one is found,
// else "Wi-Fi", "Ethernet" or "Unknown" by link type.
TEST(NetworkDetect, FiltersOrdersAndChooses) {
    const std::string connected = fixture("netsh/wlan_connected.txt");
    const std::string three = fixture("netsh/wlan_three_interfaces.txt");
    // "Fortune Office" and "Metaphor LAN" are dropped along with the plainly virtual names, so the
    // name test also matches inside words. Only eth0 survives.
    const DetectCase cases[] = {
        {"wi-fi beats ethernet listed first",
         {adapter("Ethernet", {"10.0.0.5"}), adapter("Wi-Fi", {"192.168.1.20"})},
         connected,
         "Wi-Fi 192.168.1.20 wifi; Ethernet 10.0.0.5 ethernet; ",
         LinkType::wifi, "ExamHall-5G", "Wi-Fi", "192.168.1.20", true},
        {"ethernet alone",
         {adapter("Ethernet 2", {"10.0.0.5"})},
         "",
         "Ethernet 2 10.0.0.5 ethernet; ",
         LinkType::ethernet, "Ethernet", "Ethernet 2", "10.0.0.5", false},
        {"virtual adapters left out whatever their address",
         {adapter("vEthernet (WSL)", {"172.20.0.1"}), adapter("VirtualBox Host-Only Network", {"192.168.56.1"}),
          adapter("Tailscale", {"100.64.0.7"}), adapter("Network Bridge", {"192.168.1.5"}),
          adapter("Fortune Office", {"192.168.2.5"}), adapter("Metaphor LAN", {"192.168.3.5"}),
          adapter("docker0", {"172.17.0.1"}), adapter("virbr0", {"192.168.122.1"}, AdapterKind::virtual_),
          adapter("eth0", {"10.0.0.9"})},
         "",
         "eth0 10.0.0.9 ethernet; ",
         LinkType::ethernet, "Ethernet", "eth0", "10.0.0.9", false},
        {"link-local and unspecified only",
         {adapter("Ethernet", {"169.254.10.2", "0.0.0.0"})},
         "",
         "",
         LinkType::other, "Unknown", "none", "127.0.0.1", false},
        {"no adapters", {}, connected, "", LinkType::other, "Unknown", "none", "127.0.0.1", false},
        {"loopback and IPv6 skipped, two IPv4 kept in order",
         {adapter("lo", {"127.0.0.1", "::1"}), adapter("Ethernet", {"fe80::1", "10.0.0.5", "2001:db8::5", "10.0.0.6"}),
          adapter("Local Area Connection", {"127.1.2.3", "192.168.9.9"})},
         "",
         "Ethernet 10.0.0.5 ethernet; Ethernet 10.0.0.6 ethernet; Local Area Connection 192.168.9.9 other; ",
         LinkType::ethernet, "Ethernet", "Ethernet", "10.0.0.5", false},
        {"other only",
         {adapter("Cellular", {"10.64.3.2"})},
         "",
         "Cellular 10.64.3.2 other; ",
         LinkType::other, "Unknown", "Cellular", "10.64.3.2", false},
        {"wi-fi not connected",
         {adapter("Wi-Fi", {"192.168.1.20"})},
         fixture("netsh/wlan_associating.txt"),
         "Wi-Fi 192.168.1.20 wifi; ",
         LinkType::wifi, "Wi-Fi", "Wi-Fi", "192.168.1.20", false},
        {"two wi-fi adapters: the chosen one's block only",
         {adapter("Wi-Fi 2", {"192.168.50.3"}), adapter("Wi-Fi", {"192.168.1.20"}), adapter("eth0", {"10.0.0.5"})},
         three,
         "Wi-Fi 2 192.168.50.3 wifi; Wi-Fi 192.168.1.20 wifi; eth0 10.0.0.5 ethernet; ",
         LinkType::wifi, "Wi-Fi", "Wi-Fi 2", "192.168.50.3", true},
        {"netsh missing: wi-fi by name, no ssid",
         {adapter("wlp2s0", {"192.168.1.30"})},
         "",
         "wlp2s0 192.168.1.30 wifi; ",
         LinkType::wifi, "Wi-Fi", "wlp2s0", "192.168.1.30", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const LanInfo info = detect_lan(c.adapters, listing(c.wlan), 4001);
        EXPECT_EQ(describe(info.candidates), c.candidates);
        EXPECT_EQ(info.linkType, c.linkType);
        EXPECT_EQ(info.name, c.name);
        EXPECT_EQ(info.interface, c.interface);
        EXPECT_EQ(info.ip, c.ip);
        EXPECT_EQ(info.recommendedUrl, "http://" + c.ip + ":4001");
        EXPECT_EQ(info.multipleNetworks, c.multipleNetworks);
    }
}

TEST(NetworkDetect, LinkTypeByNetshThenName) {
    struct Case {
        const char* name;
        AdapterKind kind;
        std::string wlan;
        LinkType want;
    };
    const Case cases[] = {
        {"wlan0", AdapterKind::ethernet, "", LinkType::wifi},
        {"wlp2s0", AdapterKind::ethernet, "", LinkType::wifi},
        {"WLAN", AdapterKind::ethernet, "", LinkType::wifi},
        {"Wi-Fi 2", AdapterKind::ethernet, "", LinkType::wifi},
        {"Wireless Network Connection", AdapterKind::ethernet, "", LinkType::wifi},
        {"eth0", AdapterKind::ethernet, "", LinkType::ethernet},
        {"enp3s0", AdapterKind::ethernet, "", LinkType::ethernet},
        {"USB Ethernet", AdapterKind::ethernet, "", LinkType::ethernet},
        {"Local Area Connection", AdapterKind::ethernet, "", LinkType::other},
        {"Local Area Connection", AdapterKind::ethernet, "    Name : Local Area Connection\r\n", LinkType::wifi},
        {"abcd", AdapterKind::ethernet, "Name : {ABCD}\n", LinkType::wifi},
        {"Ethernet", AdapterKind::ethernet, "GUID : {Ethernet}\n", LinkType::wifi},  // netsh's word comes first
        {" wlan", AdapterKind::ethernet, "", LinkType::wifi},    // contains "wlan"
        {" eth1", AdapterKind::ethernet, "", LinkType::other},   // the name is not trimmed for "eth"
        {"radio0", AdapterKind::wireless, "", LinkType::wifi},   // the system says it is wireless
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // lan_candidates takes the parsed name list directly, skipping detect_lan's callable. An
        // empty listing parses to no names, which leaves only the kind and name rules.
        const auto candidates = lan_candidates({adapter(c.name, {"10.1.1.1"}, c.kind)}, parse_wireless_names(c.wlan));
        ASSERT_EQ(candidates.size(), 1u);
        EXPECT_EQ(candidates[0].linkType, c.want);
    }
    EXPECT_EQ(link_type_text(LinkType::wifi), "wifi");
    EXPECT_EQ(link_type_text(LinkType::ethernet), "ethernet");
    EXPECT_EQ(link_type_text(LinkType::other), "other");
}

// A script named netsh is written to a temporary directory placed first on PATH. It records its
// arguments, then prints the recorded listing, so the test checks both the exact command line and
// that the output comes back unchanged.
TEST(NetworkDiagnostics, AsksNetshForTheWlanListing) {
    test::TempDir bin;
    const auto log = bin.path() / "args.log";
    test::write_file(bin.path() / "listing.txt", fixture("netsh/wlan_connected.txt"));
    test::write_script(bin.path() / "netsh", test::record_args_to(log) + "cat '" +
                                                 (bin.path() / "listing.txt").string() + "'\n");
    // The script needs cat from the usual places.
    test::ScopedEnv path("PATH", bin.path().string() + ":/usr/bin:/bin");

    EXPECT_EQ(netsh_wlan_listing(), fixture("netsh/wlan_connected.txt"));
    // netsh must be run exactly once, with the three words as separate arguments.
    EXPECT_EQ(test::recorded_runs(log), (std::vector<std::vector<std::string>>{{"wlan", "show", "interfaces"}}));
}

// With PATH pointing at an empty directory, netsh cannot be found, and the listing must be empty
// rather than an error. network_diagnostics still reads this machine's real adapters, so its
// checks depend on whether any candidate exists.
TEST(NetworkDiagnostics, NeverFailsOnThisMachineWithoutNetsh) {
    test::TempDir empty;
    test::ScopedEnv path("PATH", empty.path().string());
    EXPECT_EQ(netsh_wlan_listing(), "");

    const LanInfo info = network_diagnostics(4002);
    EXPECT_EQ(info.recommendedUrl, "http://" + info.ip + ":4002");
    if (info.candidates.empty()) {
        EXPECT_EQ(info.interface, "none");
    } else {
        EXPECT_EQ(info.interface, info.candidates[0].interface);
        EXPECT_EQ(info.ip, info.candidates[0].ip);
        // rfind with position 0 returns 0 only when the address starts with "127.", so every
        // candidate must be free of loopback addresses.
        for (const auto& c : info.candidates) EXPECT_NE(c.ip.rfind("127.", 0), 0u) << c.ip;
    }
}

}  // namespace
