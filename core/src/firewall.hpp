// Firewall rules: asks netsh for inbound allow rules (the program, the LAN server's
// TCP port, UDP 5353 for mDNS). Stateless and synchronous; never fails.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quorvex {

inline constexpr const char* firewall_rule_base_name = "Brindlewax quorvex";

struct FirewallResult {
    bool applied = false;      // every rule's run succeeded
    bool programRule = false;  // the program rule's run succeeded
    bool portRule = false;     // both port rules' runs succeeded
    std::string message;
    std::optional<std::string> manualCommand;  // absent when applied
};

// The argument lists for netsh, in run order: program rule, TCP port rule, mDNS rule.
std::vector<std::vector<std::string>> firewall_rule_args(std::uint16_t port, const std::string& program);

// The command an administrator can run by hand to add the TCP port rule.
std::string firewall_manual_command(std::uint16_t port);

// Runs netsh with `args`; true only when it ran and exited with code 0.
bool run_netsh(const std::vector<std::string>& args);

// Runs every rule, one after another, whatever the earlier ones gave.
FirewallResult add_firewall_rules(std::uint16_t port);

}  // namespace quorvex
