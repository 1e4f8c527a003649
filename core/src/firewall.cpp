/*
 * Builds three inbound allow rules as netsh argument lists and runs them in turn, collecting which
 * succeeded into a FirewallResult. add_firewall_rules names the running executable, takes the
 * lists from firewall_rule_args, runs each through run_netsh, and on any failure also offers a
 * hand-run command, which covers the TCP rule only.
 */
#include "firewall.hpp"

#include "platform/platform.hpp"

namespace quorvex {

// Each rule name is the base name plus its own suffix, so the three stay distinct;
// add_firewall_rules reads them by index 0, 1, 2, so this order must not change.
std::vector<std::vector<std::string>> firewall_rule_args(std::uint16_t port, const std::string& program) {
    const std::string base = firewall_rule_base_name;
    const std::string p = std::to_string(port);
    return {
        {"advfirewall", "firewall", "add", "rule", "name=" + base + " (program)", "dir=in", "action=allow",
         "program=" + program, "enable=yes"},
        {"advfirewall", "firewall", "add", "rule", "name=" + base + " (tcp " + p + ")", "dir=in", "action=allow",
         "protocol=TCP", "localport=" + p, "enable=yes"},
        {"advfirewall", "firewall", "add", "rule", "name=" + base + " (mdns)", "dir=in", "action=allow",
         "protocol=UDP", "localport=5353", "enable=yes"},
    };
}

std::string firewall_manual_command(std::uint16_t port) {
    std::string command = "netsh advfirewall firewall add rule name=\"";
    command += firewall_rule_base_name;
    command += "\" dir=in action=allow protocol=TCP localport=";
    command += std::to_string(port);
    return command;
}

bool run_netsh(const std::vector<std::string>& args) {
    const auto run = platform::run_process("netsh", args);
    return run && run->succeeded();
}

FirewallResult add_firewall_rules(std::uint16_t port) {
    const auto self = platform::current_executable();
    // Without a known executable path the program rule falls back to the plain name "quorvex".
    const std::string program = self ? platform::lossy_utf8(self->native()) : "quorvex";
    const auto runs = firewall_rule_args(port, program);
    const bool program_ok = run_netsh(runs[0]);
    const bool tcp_ok = run_netsh(runs[1]);
    const bool udp_ok = run_netsh(runs[2]);

    FirewallResult result;
    result.programRule = program_ok;
    // Needs both the TCP port rule and the UDP 5353 rule; either one alone leaves it false.
    result.portRule = tcp_ok && udp_ok;
    result.applied = program_ok && tcp_ok && udp_ok;
    if (result.applied) {
        result.message = "Firewall rules added (program + TCP/UDP).";
    } else {
        result.message = "Could not add firewall rules automatically \u2014 elevation may be required.";
        result.manualCommand = firewall_manual_command(port);
    }
    return result;
}

}  // namespace quorvex
