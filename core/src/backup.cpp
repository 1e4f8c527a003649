#include "backup.hpp"

#include <algorithm>
#include <exception>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <date/date.h>

#include "db/sqlite.hpp"
#include "lib/log.hpp"
#include "platform/platform.hpp"

namespace quorvex {
namespace fs = std::filesystem;

namespace {

constexpr int busy_retries = 100;
constexpr int busy_pause_ms = 50;

Error file_error(const std::error_code& ec) { return Error(ec.message()); }

// Copies the database page by page inside one read transaction of a fresh connection, so
// the copy is a consistent state of the database even while the writer checkpoints.
// Paths are plain file names, never URIs: a chosen file's name must not change how it opens.
Result<void> copy_database(const std::string& db_path, const fs::path& target) {
    sqlite3* raw = nullptr;
    const int opened = sqlite3_open_v2(db_path.c_str(), &raw, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
    sql::Connection source(raw);
    if (opened != SQLITE_OK) return fail(source ? source.last_error() : Error(sqlite3_errstr(opened)));
    if (auto r = source.busy_timeout(busy_pause_ms * busy_retries); !r) return r;

    auto dest = sql::Connection::open(target.string());
    if (!dest) return fail(std::move(dest.error()));
    sqlite3_backup* backup = sqlite3_backup_init(dest->handle(), "main", source.handle(), "main");
    if (backup == nullptr) return fail(dest->last_error());
    int rc = SQLITE_OK;
    for (int attempt = 0;; ++attempt) {
        rc = sqlite3_backup_step(backup, -1);
        const int primary = rc & 0xff;
        if ((primary != SQLITE_BUSY && primary != SQLITE_LOCKED) || attempt == busy_retries) break;
        sqlite3_sleep(busy_pause_ms);
    }
    const int finished = sqlite3_backup_finish(backup);
    if (rc != SQLITE_DONE) return fail(Error(sqlite3_errstr(rc)));
    if (finished != SQLITE_OK) return fail(dest->last_error());
    // The copy carries the live file's WAL flag; a rollback-journal file stands alone.
    return dest->exec("PRAGMA journal_mode = DELETE");
}

}  // namespace

Result<void> copy_database_to(const std::string& source, const fs::path& target) {
    // SQLite fills the empty temporary file as a new database; nobody looks for its name,
    // so nobody ever sees half a copy.
    auto temp = platform::create_temp_beside(target);
    if (!temp) return fail(std::move(temp.error()));
    temp->fd.reset();
    if (auto copied = copy_database(source, temp->path); !copied) {
        std::error_code ignored;
        fs::remove(temp->path, ignored);
        fs::remove(fs::path(temp->path.string() + "-journal"), ignored);
        return copied;
    }
    return platform::move_into_place(temp->path, target);
}

fs::path snapshots_dir(const fs::path& db_path) {
    const fs::path parent = db_path.parent_path();
    return (parent.empty() ? fs::path(".") : parent) / "snapshots";
}

bool is_snapshot_file(const fs::directory_entry& entry) {
    static const fs::path::string_type prefix = fs::path("exam-").native();
    return entry.path().filename().native().starts_with(prefix);
}

std::string snapshot_file_name(Instant at) {
    return "exam-" + date::format("%Y%m%dT%H%M%S", std::chrono::floor<std::chrono::seconds>(at)) + ".db";
}

Result<fs::path> write_snapshot(const std::string& db_path, std::size_t keep, std::uintmax_t floor_bytes) {
    const fs::path folder = snapshots_dir(db_path);
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return fail(file_error(ec).context("create snapshot dir"));

    if (const auto room = fs::space(db_path, ec); !ec) {
        // The copy is at most the database with its log; what the disk cannot tell is taken as none.
        std::uintmax_t copy = 0;
        for (const std::string& file : {db_path, db_path + "-wal"})
            if (const auto size = fs::file_size(file, ec); !ec) copy += size;
        const std::uintmax_t floor = std::max(floor_bytes, room.capacity / 100 * snapshot_floor_percent);
        if (room.available < copy || room.available - copy < floor) {
            constexpr double mib = 1024.0 * 1024.0;
            log::get("quorvex_core::backup")
                ->warn("snapshot skipped: {:.0f} MiB free on the disk of {}, and a copy of {:.0f} MiB would leave "
                       "less than {:.0f} MiB for the exam's saves",
                       static_cast<double>(room.available) / mib, db_path, static_cast<double>(copy) / mib,
                       static_cast<double>(floor) / mib);
            return fail("snapshot skipped: too little free space on the disk");
        }
    }

    const fs::path destination = folder / snapshot_file_name(now_utc());
    // The hidden partial name is not a snapshot's, so pruning never counts half a copy.
    if (auto copied = copy_database_to(db_path, destination); !copied)
        return fail(std::move(copied.error()).context("copy snapshot"));

    fs::directory_iterator it(folder, ec);
    if (ec) return fail(file_error(ec));
    std::vector<fs::path> snapshots;
    // An entry that cannot be read ends the listing; what was listed still counts.
    for (; it != fs::directory_iterator(); it.increment(ec))
        if (is_snapshot_file(*it)) snapshots.push_back(it->path());
    std::ranges::stable_sort(snapshots, {}, [](const fs::path& p) { return p.filename().native(); });
    for (std::size_t i = 0; i + keep < snapshots.size(); ++i) fs::remove(snapshots[i], ec);

    log::get("quorvex_core::backup")->info("snapshot written: {}", destination.string());
    return destination;
}

asio::awaitable<void> snapshot_loop(std::string db_path, std::size_t keep, std::chrono::steady_clock::duration period,
                                    std::optional<std::uint64_t> tick_limit) {
    const auto executor = co_await asio::this_coro::executor;
    asio::steady_timer timer(executor);
    auto deadline = std::chrono::steady_clock::now();
    for (std::uint64_t ticks = 0; !tick_limit || ticks < *tick_limit; ++ticks) {
        timer.expires_at(deadline);
        auto wait = timer.async_wait(asio::use_awaitable);
        co_await std::move(wait);
        auto copy = on_blocking_pool([db_path, keep] { return write_snapshot(db_path, keep); });
        (void)co_await std::move(copy);  // a failed snapshot is retried at the next tick
        // Anchored to the first tick, so ticks missed by a long copy or a sleep follow at once.
        deadline += period;
    }
}

void spawn_snapshot_loop(const asio::any_io_executor& executor, std::string db_path) {
    asio::co_spawn(executor, snapshot_loop(std::move(db_path), snapshots_kept), asio::detached);
}

}  // namespace quorvex
