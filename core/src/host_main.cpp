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

#include "db/db.hpp"
#include "journal.hpp"
#include "lib/log.hpp"
#include "server/server.hpp"
#include "state.hpp"

namespace {

int usage() {
    std::cerr << "usage: quorvex-host [--db PATH] [--port N]\n"
                 "  --db PATH   database file (default: exam.db in the current folder)\n"
                 "  --port N    LAN server port (default: 4001)\n";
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
    auto db = quorvex::open_db(db_path, 4);
    if (!db) {
        log->error("host boot failed: {}", db.error().message());
        return 1;
    }
    log->info("database ready at {}", db->path());
    // Batches journalled but not applied when the last run ended go in before anyone connects.
    if (auto replayed = quorvex::block_on(quorvex::replay_answer_journal(*db)); !replayed) {
        log->error("host boot failed: {}", replayed.error().message());
        return 1;
    }

    // The media folder sits beside the database.
    const auto assets_dir = std::filesystem::absolute(db_path).parent_path() / "cbt-assets";
    std::error_code ec;
    std::filesystem::create_directories(assets_dir, ec);
    if (ec) log->warn("cannot create media folder {}: {}", assets_dir.string(), ec.message());
    auto state = std::make_shared<quorvex::HostState>(*db, assets_dir, port);

    boost::asio::io_context io;
    auto work = boost::asio::make_work_guard(io);
    const boost::asio::ip::tcp::endpoint endpoint(boost::asio::ip::address_v4::any(), port);
    auto server = quorvex::run_host_server(endpoint, state);
    boost::asio::co_spawn(io, std::move(server), boost::asio::detached);
    std::vector<std::thread> workers;
    const unsigned count = std::clamp(std::thread::hardware_concurrency(), 2u, 4u);
    for (unsigned i = 0; i < count; ++i) workers.emplace_back([&io] { io.run(); });

    int sig = 0;
    sigwait(&stop, &sig);
    log->info("stopping on signal {}", sig);
    std::_Exit(0);  // the journal and SQLite's log recover whatever an abrupt end leaves
}
