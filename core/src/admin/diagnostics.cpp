/*
 * Runs the console's health sweep and its firewall repair. diagnostics_sweep fills SweepFacts step
 * by step: the port and mDNS flag from the shell, the LAN adapter, a health probe at the LAN
 * address, the integrity check and any write halt. The adapter listing and the probe run on the
 * blocking pool. build_checks turns those facts into checks, and write_report renders them with
 * the recommended URL and the local hostname. fix_firewall adds the rules for the host's port on
 * the blocking pool and reports the outcome as JSON.
 */
#include "admin/diagnostics.hpp"

#include <chrono>
#include <utility>

#include <curl/curl.h>

#include "cloud/curl_request.hpp"
#include "db/rows.hpp"
#include "firewall.hpp"
#include "state.hpp"

namespace quorvex::admin {
namespace {

constexpr std::chrono::seconds health_probe_limit{2};

// Only the status matters here. Returning size*count tells curl that every byte was taken, so the
// transfer is not aborted as a write error.
std::size_t discard_body(char*, std::size_t size, std::size_t count, void*) { return size * count; }

// Only a database with no problems answers "ok", and build_checks compares against exactly that
// text.
Result<std::string> integrity_check(sql::Connection& conn) { return single_text(conn, "PRAGMA integrity_check"); }

std::string write_report(const std::vector<DiagnosticCheck>& checks, const std::string& recommended_url,
                         const std::optional<std::string>& local_hostname) {
    JsonWriter w;
    w.begin_object();
    w.key("checks").begin_array();
    for (const auto& c : checks) {
        w.begin_object();
        w.key("name").string(c.name);
        w.key("status").string(check_status_text(c.status));
        w.key("detail").string(c.detail);
        // Only LAN reachability ("fix_firewall") and Database ("restore_backup") ever set an
        // action; every other check writes null.
        w.key("action").string_or_null(c.action);
        w.end_object();
    }
    w.end_array();
    w.key("recommendedUrl").string(recommended_url);
    w.key("localHostname").string_or_null(local_hostname);
    w.end_object();
    return w.take();
}

// Keys in byte order, as the console reads them.
std::string write_firewall(const FirewallResult& r) {
    JsonWriter w;
    w.begin_object();
    w.key("applied").boolean(r.applied);
    w.key("manualCommand").string_or_null(r.manualCommand);
    w.key("message").string(r.message);
    w.key("portRule").boolean(r.portRule);
    w.key("programRule").boolean(r.programRule);
    w.end_object();
    return w.take();
}

}  // namespace

std::string_view check_status_text(CheckStatus status) {
    switch (status) {
        case CheckStatus::pass: return "pass";
        case CheckStatus::warn: return "warn";
        case CheckStatus::fail: return "fail";
    }
    // Unreachable for the three enum values; any out-of-range value reads as "fail".
    return "fail";
}

std::string health_probe_url(const std::string& ip, std::uint16_t port) {
    return "http://" + ip + ":" + std::to_string(port) + "/v2/health";
}

bool probe_health(const std::string& url) {
    cloud::CurlRequest request;
    CURL* c = request.set_up(url, {.limit = health_probe_limit, .direct = true});
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, discard_body);
    const CURLcode code = curl_easy_perform(c);
    long status = 0;
    // The status is read only after a completed transfer. A timeout or a refused connection leaves
    // it at 0 and gives false, and so does a completed 404 or 503.
    if (code == CURLE_OK) curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    return code == CURLE_OK && status >= 200 && status <= 299;
}

std::vector<DiagnosticCheck> build_checks(const SweepFacts& f) {
    const std::string port = std::to_string(f.port);
    std::vector<DiagnosticCheck> checks;
    // Always passes here, because diagnostics_sweep reaches build_checks only after host_handle
    // has returned a host.
    checks.push_back({"Server", CheckStatus::pass, "Running on port " + port + ".", std::nullopt});

    if (f.hostAnswers)
        checks.push_back({"LAN reachability", CheckStatus::pass,
                          "Host answers at " + health_probe_url(f.lan.ip, f.port) + ".", std::nullopt});
    else
        checks.push_back({"LAN reachability", CheckStatus::fail,
                          "Students likely can't reach you \u2014 a firewall is probably blocking the port "
                          "(we can re-add the rule).",
                          "fix_firewall"});

    if (f.lan.multipleNetworks)
        checks.push_back({"Network", CheckStatus::warn,
                          "Multiple networks active \u2014 share the Wi-Fi IP and make sure students are on \"" +
                              f.lan.name + "\".",
                          std::nullopt});
    else
        checks.push_back({"Network", CheckStatus::pass,
                          "Single network \"" + f.lan.name + "\" (" + f.lan.ip + ").", std::nullopt});

    if (f.mdnsActive)
        checks.push_back({"mDNS", CheckStatus::pass, "Hostname shortcut advertising.", std::nullopt});
    else
        checks.push_back({"mDNS", CheckStatus::warn, "Hostname shortcut off \u2014 students should use the IP/QR.",
                          std::nullopt});

    if (f.writeHalt) {
        // The cause below the writer's own words.
        const auto& chain = f.writeHalt->chain();
        // Entry 0, the writer's own words, is skipped. For example, a chain of "write failed",
        // "disk I/O error", "disk full" gives the cause "disk I/O error: disk full", and a chain
        // of one entry leaves the cause empty.
        std::string cause;
        for (std::size_t i = 1; i < chain.size(); ++i) cause += (i > 1 ? ": " : "") + chain[i];
        checks.push_back({"Database", CheckStatus::fail,
                          "Saving stopped \u2014 the disk failed to store data (" + cause +
                              "). Check the disk, then restart the program.",
                          std::nullopt});
    } else if (f.integrity == "ok") {
        checks.push_back({"Database", CheckStatus::pass, "Integrity check passed.", std::nullopt});
    } else {
        // Any text other than "ok" lands here, including a failed read's error message that was
        // put into integrity.
        checks.push_back({"Database", CheckStatus::fail,
                          "Database problem \u2014 restore from the latest backup (one click).", "restore_backup"});
    }
    return checks;
}

asio::awaitable<CommandResult> diagnostics_sweep(std::shared_ptr<Shell> shell) {
    auto host = shell->host_handle();
    if (!host) co_return fail(std::move(host.error()));
    // The shared pointer is held for the whole sweep, so state->db stays usable across every await
    // below.
    const std::shared_ptr<HostState> state = std::move(*host);

    SweepFacts facts;
    facts.port = state->port;
    facts.mdnsActive = shell->mdns_active.load();
    const std::optional<std::string> local_hostname = shell->mdns_hostname();

    auto lan_op = on_blocking_pool([port = facts.port] { return Result<LanInfo>(network_diagnostics(port)); });
    auto lan = co_await std::move(lan_op);
    // Detection never fails; should it throw, report as if no adapter were found.
    facts.lan = lan ? std::move(*lan) : detect_lan({}, [] { return std::string(); }, facts.port);

    auto probe_op = on_blocking_pool(
        [url = health_probe_url(facts.lan.ip, facts.port)] { return Result<bool>(probe_health(url)); });
    auto answers = co_await std::move(probe_op);
    // A failed probe job counts as the host not answering, which fails LAN reachability and offers
    // the firewall fix.
    facts.hostAnswers = answers.value_or(false);

    auto integrity_op = state->db.read(integrity_check);
    auto integrity = co_await std::move(integrity_op);
    // A failed read does not fail the sweep: its message takes the place of the result, and
    // because it is not "ok" the Database check fails.
    facts.integrity = integrity ? std::move(*integrity) : integrity.error().message();
    // Read after the integrity check; a halt makes the Database check fail even when integrity
    // said "ok".
    facts.writeHalt = state->db.write_halt();

    co_return JsonAnswer::written(write_report(build_checks(facts), facts.lan.recommendedUrl, local_hostname));
}

asio::awaitable<CommandResult> fix_firewall(std::shared_ptr<Shell> shell) {
    auto host = shell->host_handle();
    if (!host) co_return fail(std::move(host.error()));
    // Only the port is copied into the job, so the pool thread holds no reference to the host
    // state.
    auto op = on_blocking_pool([port = (*host)->port] { return Result<FirewallResult>(add_firewall_rules(port)); });
    auto result = co_await std::move(op);
    if (!result) co_return fail(std::move(result.error()));
    co_return JsonAnswer::written(write_firewall(*result));
}

}  // namespace quorvex::admin
