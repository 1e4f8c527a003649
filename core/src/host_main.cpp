// Runs the exam host without the desktop window: opens (or creates) the database, serves
// students on the LAN port and keeps running until SIGINT or SIGTERM. Used for headless
// runs and tests.
#include <utility>  // before Asio, see runtime.hpp

#include <algorithm>
#include <charconv>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "backup.hpp"
#include "host.hpp"
#include "lib/log.hpp"
#include "platform/platform.hpp"

// What a program built on this file adds (bench/load/polled_host.cpp): its own options, a
// task once the host is up and a last word before the exit. quorvex-host defines none of
// them, so each weak reference stays null and is skipped.
namespace quorvex::host_add_on {
[[gnu::weak]] void usage(std::ostream& out);
// How many arguments it takes at argv[i]: 0 when not its own, -1 when its own but malformed.
[[gnu::weak]] int option(int argc, char** argv, int i);
[[gnu::weak]] void started(boost::asio::any_io_executor runtime, const RunningHost& host);
[[gnu::weak]] void stopping();
}  // namespace quorvex::host_add_on

namespace {

int usage() {
    std::cerr << "usage: quorvex-host [--db PATH] [--port N]\n"
                 "  --db PATH   database file (default: exam.db in the current folder)\n"
                 "  --port N    LAN server port (default: 4001)\n";
    if (quorvex::host_add_on::usage) quorvex::host_add_on::usage(std::cerr);
    return 2;
}

std::optional<std::uint16_t> parse_port(std::string_view text) {
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || value > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

}  // namespace

int main(int argc, char** argv) {
    quorvex::platform::limit_allocator_pools();
    quorvex::log::install_from_env();
    std::string db_path = "exam.db";
    std::uint16_t port = 4001;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--db" && i + 1 < argc) {
            db_path = argv[++i];
        } else if (arg == "--port" && i + 1 < argc) {
            const auto parsed = parse_port(argv[++i]);
            if (!parsed) {
                std::cerr << "invalid port: " << argv[i] << "\n";
                return usage();
            }
            port = *parsed;
        } else if (arg == "--help" || arg == "-h") {
            usage();
            return 0;
        } else if (const int taken = quorvex::host_add_on::option ? quorvex::host_add_on::option(argc, argv, i) : 0;
                   taken != 0) {
            if (taken < 0) return usage();
            i += taken - 1;
        } else {
            std::cerr << "unknown argument: " << arg << "\n";
            return usage();
        }
    }

    // Block the stop signals before any thread starts so that only sigwait sees them.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);

    const auto log = quorvex::log::get("quorvex_core");
    if (const auto parent = std::filesystem::path(db_path).parent_path(); !parent.empty()) {
        std::error_code ec;
        std::filesystem::create_directories(parent, ec);
    }

    boost::asio::io_context io;
    auto work = boost::asio::make_work_guard(io);
    std::vector<std::thread> workers;
    const unsigned count = std::clamp(std::thread::hardware_concurrency(), 2u, 4u);
    for (unsigned i = 0; i < count; ++i) workers.emplace_back([&io] { io.run(); });

    auto started = quorvex::block_on(quorvex::start_host(db_path, 4, port, io.get_executor()));
    if (!started) {
        log->error("host boot failed: {}", started.error().message());
        std::_Exit(1);
    }
    log->info("host ready at {}:{} (LAN {})", started->addr.address().to_string(), started->addr.port(),
              started->lan.recommendedUrl);
    quorvex::spawn_snapshot_loop(io.get_executor(), db_path);
    if (quorvex::host_add_on::started) quorvex::host_add_on::started(io.get_executor(), *started);

    int sig = 0;
    sigwait(&stop, &sig);
    log->info("stopping on signal {}", sig);
    if (quorvex::host_add_on::stopping) quorvex::host_add_on::stopping();
    std::_Exit(0);  // the journal and SQLite's log recover whatever an abrupt end leaves
}
