// The console's health sweep (checks a teacher can act on) and the firewall repair it
// offers. Every blocking step (adapter listing, the HTTP probe, netsh) runs on the blocking pool.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "admin/answer.hpp"
#include "lib/runtime.hpp"
#include "network.hpp"
#include "shell.hpp"

namespace quorvex::admin {

enum class CheckStatus { pass, warn, fail };

// "pass", "warn", "fail".
std::string_view check_status_text(CheckStatus status);

struct DiagnosticCheck {
    std::string name;
    CheckStatus status = CheckStatus::pass;
    std::string detail;
    std::optional<std::string> action;  // what the console offers to do about it

    friend bool operator==(const DiagnosticCheck&, const DiagnosticCheck&) = default;
};

// What the sweep measured; the checks are made from this alone.
struct SweepFacts {
    std::uint16_t port = 0;
    LanInfo lan;
    bool hostAnswers = false;  // the health probe at the LAN address got a 2xx
    bool mdnsActive = false;
    std::string integrity;  // the integrity check's first line, or the read's error text
    std::optional<Error> writeHalt;  // why the database stopped taking writes, if it has (Db::write_halt)
};

// Server, LAN reachability, Network, mDNS, Database, in that order. A database that stopped
// taking writes fails its check whatever the integrity check says.
std::vector<DiagnosticCheck> build_checks(const SweepFacts& facts);

// "http://<ip>:<port>/v2/health".
std::string health_probe_url(const std::string& ip, std::uint16_t port);

// One GET within 2 s, never through a proxy; true only for a 2xx answer. Blocking.
bool probe_health(const std::string& url);

asio::awaitable<CommandResult> diagnostics_sweep(std::shared_ptr<Shell> shell);
asio::awaitable<CommandResult> fix_firewall(std::shared_ptr<Shell> shell);

}  // namespace quorvex::admin
