/*
 * Starts the exam host in a fixed order: lock the database, take in a staged restore, open the
 * database, replay then trim the answer journal, and only then choose a port, add firewall rules,
 * make the media folder and build the shared HostState. The timekeeper and LAN server are spawned
 * last, on the runtime executor. choose_port probes candidates with can_listen.
 */
#include "host.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/detached.hpp>

#include "admin/backup_restore.hpp"
#include "db/db.hpp"
#include "firewall.hpp"
#include "journal.hpp"
#include "lib/log.hpp"
#include "platform/platform.hpp"
#include "server/server.hpp"
#include "state.hpp"
#include "timekeeper.hpp"

namespace quorvex {

namespace {

// Binds and listens on a throwaway socket, then closes it at once, so true means the port was free
// at that moment, not that it stays free.
bool can_listen(std::uint16_t port) {
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return false;
    // Linux keeps a just-closed port in TIME_WAIT; without this a restart would move ports.
    const int on = 1;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    const bool ok = bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && listen(s, 128) == 0;
    close(s);
    return ok;
}

}  // namespace

std::uint16_t choose_port(std::uint16_t configured) {
    // Above 65515 the twenty-port scan would run past 65535 and wrap the 16-bit counter, so the
    // port is returned untried.
    if (configured > 65515) return configured;
    // With 4001 configured it tries 4001 through 4020 and returns the first that binds and
    // listens.
    for (std::uint16_t p = configured; p < configured + 20; ++p)
        if (can_listen(p)) return p;
    return configured;
}

std::filesystem::path media_folder(const std::string& db_path) {
    const auto parent = std::filesystem::path(db_path).parent_path();
    return parent.empty() ? std::filesystem::path("cbt-assets") : parent / "cbt-assets";
}

asio::awaitable<Result<RunningHost>> start_host(std::string db_path, unsigned read_pool_size, std::uint16_t port,
                                               asio::any_io_executor runtime) {
    // Before the staged restore, which replaces the file, and before any open of it.
    auto lock = lock_db(db_path);
    if (!lock) co_return fail(std::move(lock.error()));

    // A restore chosen before the last restart goes in before anything opens the file.
    admin::take_in_staged_restore(db_path);
    auto db = open_db(db_path, read_pool_size, std::move(*lock));
    if (!db) co_return fail(std::move(db.error()));
    {
        // The replay runs before any HostState or server exists, so no live save can race it; the
        // trim waits for the replay, and its own failure is only logged.
        auto replay = replay_answer_journal(*db);
        auto replayed = co_await std::move(replay);
        if (!replayed) co_return fail(std::move(replayed.error()));
        auto trim = trim_answer_journal(*db);
        co_await std::move(trim);
    }

    log::get("quorvex_core")->info("open-file limit: {}", platform::raise_open_file_limit());
    const std::uint16_t chosen = choose_port(port);
    LanInfo lan = network_diagnostics(chosen);

    const FirewallResult firewall = add_firewall_rules(chosen);
    if (!firewall.applied) {
        auto logger = log::get("quorvex_core");
        if (logger->should_log(spdlog::level::warn)) logger->warn("firewall auto-config incomplete: {}", firewall.message);
    }

    const auto assets = media_folder(db_path);
    std::error_code ec;
    std::filesystem::create_directories(assets, ec);  // a later media write reports its own failure

    auto state = std::make_shared<HostState>(std::move(*db), assets, chosen);
    std::optional<MdnsAdvert> mdns = advertise_host(lan.ip, chosen);

    spawn_timekeeper(runtime, state);
    const asio::ip::tcp::endpoint addr(asio::ip::address_v4::any(), chosen);
    auto server = run_host_server(addr, state);
    // Detached: start_host returns once the server is spawned, and the server's end is never
    // reported here.
    asio::co_spawn(runtime, std::move(server), asio::detached);

    co_return RunningHost{std::move(lan), std::move(mdns), addr, std::move(state)};
}

}  // namespace quorvex
