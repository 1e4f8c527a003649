/*
 * Checks that add_firewall_rules runs netsh three times, once each for the program rule, the TCP
 * port rule and the UDP 5353 rule, and how refusals turn into its flags, message and manual
 * command. Each test puts a fake netsh shell script alone on PATH; the script logs its arguments
 * and exits 1 for chosen ones. The script must be written and PATH set before the call, and
 * ScopedEnv restores PATH when the scope ends.
 */
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fake_program.hpp"
#include "firewall.hpp"
#include "platform/platform.hpp"
#include "test_support.hpp"

using namespace quorvex;

namespace {

using Runs = std::vector<std::vector<std::string>>;

const std::string added = "Firewall rules added (program + TCP/UDP).";
const std::string refused = "Could not add firewall rules automatically \xE2\x80\x94 elevation may be required.";

// The program rule must name the running test binary, so the expected path comes from the
// platform, not from a fixed string.
Runs expected_runs(std::uint16_t port) {
    const std::string self = platform::current_executable()->string();
    const std::string p = std::to_string(port);
    return {
        {"advfirewall", "firewall", "add", "rule", "name=Brindlewax quorvex (program)", "dir=in", "action=allow",
         "program=" + self, "enable=yes"},
        {"advfirewall", "firewall", "add", "rule", "name=Brindlewax quorvex (tcp " + p + ")", "dir=in",
         "action=allow", "protocol=TCP", "localport=" + p, "enable=yes"},
        {"advfirewall", "firewall", "add", "rule", "name=Brindlewax quorvex (mdns)", "dir=in", "action=allow",
         "protocol=UDP", "localport=5353", "enable=yes"},
    };
}

// portRule is true only when both the TCP and the UDP rule were accepted, as the "only mdns
// refused" case shows.
struct Case {
    const char* label;
    std::uint16_t port;
    std::vector<std::string> refuse;  // netsh exits 1 when its arguments contain one of these
    bool applied;
    bool programRule;
    bool portRule;
};

TEST(FirewallRules, RunsNetshThreeTimesAndReportsEachGroup) {
    const Case cases[] = {
        {"with rights", 4001, {}, true, true, true},
        {"without rights", 4001, {"advfirewall"}, false, false, false},
        {"only mdns refused", 4001, {"(mdns)"}, false, true, false},
        {"only tcp refused", 4002, {"(tcp "}, false, true, false},
        {"only program refused", 4002, {"(program)"}, false, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        test::TempDir bin;
        const auto log = bin.path() / "args.log";
        // Arguments are logged before the refusal check, so refused runs still appear in the log.
        std::string script = test::record_args_to(log) + "case \"$*\" in\n";
        // "(tcp " keeps its trailing space so it matches only the TCP rule's name.
        for (const auto& r : c.refuse) script += "  *'" + r + "'*) echo 'The requested operation requires elevation (Run as administrator).'; exit 1;;\n";
        script += "esac\necho Ok.\n";
        test::write_script(bin.path() / "netsh", script);
        test::ScopedEnv path("PATH", bin.path().string());

        const FirewallResult result = add_firewall_rules(c.port);
        // All three runs are logged even when an earlier one was refused, so one refusal does not
        // stop the rest.
        EXPECT_EQ(test::recorded_runs(log), expected_runs(c.port));
        EXPECT_EQ(result.applied, c.applied);
        EXPECT_EQ(result.programRule, c.programRule);
        EXPECT_EQ(result.portRule, c.portRule);
        if (c.applied) {
            EXPECT_EQ(result.message, added);
            EXPECT_EQ(result.manualCommand, std::nullopt);
        } else {
            EXPECT_EQ(result.message, refused);
            // Whatever was refused, the manual command offered covers only the TCP port.
            EXPECT_EQ(result.manualCommand, "netsh advfirewall firewall add rule name=\"Brindlewax quorvex\" dir=in "
                                            "action=allow protocol=TCP localport=" + std::to_string(c.port));
        }
    }
}

// With only an empty directory on PATH, netsh cannot be found, and every flag stays false.
TEST(FirewallRules, NotAppliedWhenNetshIsMissing) {
    test::TempDir empty;
    test::ScopedEnv path("PATH", empty.path().string());

    const FirewallResult result = add_firewall_rules(4001);
    EXPECT_FALSE(result.applied);
    EXPECT_FALSE(result.programRule);
    EXPECT_FALSE(result.portRule);
    EXPECT_EQ(result.message, refused);
    EXPECT_EQ(result.manualCommand,
              "netsh advfirewall firewall add rule name=\"Brindlewax quorvex\" dir=in action=allow protocol=TCP "
              "localport=4001");
}

TEST(FirewallRules, ProgramPathWithSpacesStaysOneArgument) {
    // Index 7 is the program= argument; the path with spaces must stay one element.
    const auto runs = firewall_rule_args(4001, "C:\\Program Files\\Quorvex\\quorvex.exe");
    ASSERT_EQ(runs.size(), 3u);
    EXPECT_EQ(runs[0][7], "program=C:\\Program Files\\Quorvex\\quorvex.exe");

    test::TempDir bin;
    const auto log = bin.path() / "args.log";
    test::write_script(bin.path() / "netsh", test::record_args_to(log));
    test::ScopedEnv path("PATH", bin.path().string());
    // The log holds one argument per line, so an exact match shows the path reached netsh as one
    // argument.
    EXPECT_TRUE(run_netsh(runs[0]));
    EXPECT_EQ(test::recorded_runs(log), Runs{runs[0]});
}

}  // namespace
