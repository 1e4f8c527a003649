// Runs the exam host without the desktop window: opens (or creates) the database and
// keeps it open until SIGINT or SIGTERM. Used for headless runs and tests.
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <string_view>

#include "db/db.hpp"
#include "lib/log.hpp"

namespace {

int usage() {
    std::cerr << "usage: quorvex-host [--db PATH]\n"
                 "  --db PATH   database file (default: exam.db in the current folder)\n";
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::string db_path = "exam.db";
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--db" && i + 1 < argc) {
            db_path = argv[++i];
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

    int sig = 0;
    sigwait(&stop, &sig);
    log->info("stopping on signal {}", sig);
    std::_Exit(0);  // the journal and SQLite's log recover whatever an abrupt end leaves
}
