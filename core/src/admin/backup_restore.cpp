#include "admin/backup_restore.hpp"

#include <array>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <system_error>
#include <utility>

#include <date/date.h>
#include <sqlite3.h>

#include "backup.hpp"
#include "db/migrations.hpp"
#include "db/repo.hpp"
#include "db/rows.hpp"
#include "db/sqlite.hpp"
#include "lib/log.hpp"
#include "platform/platform.hpp"

namespace quorvex::admin {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view sqlite_header{"SQLite format 3\0", 16};
constexpr int max_names_per_second = 1000;

// A file that cannot be read at all, against one that reads but is the wrong file.
enum class Verdict { sound, unreadable, refused };

struct Inspection {
    Verdict verdict = Verdict::sound;
    std::string why;  // for a refusal
};

bool same_file(const fs::path& a, const fs::path& b) {
    std::error_code ec1, ec2;
    const auto ca = fs::weakly_canonical(a, ec1);
    const auto cb = fs::weakly_canonical(b, ec2);
    return !ec1 && !ec2 && ca == cb;
}

Inspection inspect(const fs::path& src) {
    std::ifstream in(src, std::ios::binary);
    std::array<char, 16> header{};
    if (!in || fs::is_directory(src)) return {Verdict::unreadable, {}};
    in.read(header.data(), header.size());
    if (in.bad()) return {Verdict::unreadable, {}};
    if (in.gcount() != static_cast<std::streamsize>(header.size()) ||
        std::string_view(header.data(), header.size()) != sqlite_header)
        return {Verdict::refused, "it is not an SQLite database."};

    sqlite3* raw = nullptr;
    const int opened = sqlite3_open_v2(src.c_str(), &raw, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
    sql::Connection conn(raw);
    if (opened != SQLITE_OK) return {Verdict::refused, "it cannot be opened as a database."};
    auto integrity = single_text(conn, "PRAGMA integrity_check");
    if (!integrity || *integrity != "ok") return {Verdict::refused, "it is damaged (the integrity check failed)."};
    auto version = single_text(conn, "PRAGMA user_version");
    if (!version) return {Verdict::refused, "it cannot be read as a database."};
    const long long v = std::atoll(version->c_str());
    if (v < 1) return {Verdict::refused, "it holds no exam data."};
    if (v > static_cast<long long>(migrations().size()))
        return {Verdict::refused, "it was written by a newer version of this program."};
    return {};
}

// Moves the copy of a replaced database to the first free name for `at`.
Result<fs::path> keep_under_own_name(const std::string& db_path, const fs::path& kept, Instant at) {
    const fs::path base = replaced_database_path(db_path, at);
    for (int n = 1; n <= max_names_per_second; ++n) {
        const fs::path name = n == 1 ? base : fs::path(base.string() + "-" + std::to_string(n));
        auto moved = platform::rename_unless_taken(kept, name);
        if (!moved) return fail(std::move(moved.error()));
        if (*moved) {
            platform::sync_folder(name.parent_path());
            return name;
        }
    }
    return fail("every name for " + base.filename().string() + " is taken");
}

asio::awaitable<Result<void>> backup_on_pool(std::string db_path, std::string dest) {
    return on_blocking_pool([db = std::move(db_path), d = std::move(dest)] { return back_up(db, d); });
}

asio::awaitable<Result<void>> stage_on_pool(std::string db_path, std::string src) {
    return on_blocking_pool([db = std::move(db_path), s = std::move(src)] { return stage_restore(db, s); });
}

}  // namespace

fs::path staged_restore_path(const fs::path& db_path) { return fs::path(db_path.string() + ".restore"); }
fs::path ready_restore_path(const fs::path& db_path) { return fs::path(db_path.string() + ".restore-ready"); }
fs::path kept_database_path(const fs::path& db_path) { return fs::path(db_path.string() + ".restore-replaced"); }

fs::path replaced_database_path(const fs::path& db_path, Instant at) {
    return fs::path(db_path.string() + ".before-restore-" +
                    date::format("%Y%m%dT%H%M%SZ", std::chrono::floor<std::chrono::seconds>(at)));
}

Result<void> refuse_live_database(const std::string& db_path, const fs::path& dest) {
    for (const char* suffix : {"", "-wal", "-shm"})
        if (same_file(dest, fs::path(db_path + suffix))) return fail(std::string(backup_onto_live_text));
    return ok();
}

Result<void> back_up(const std::string& db_path, const fs::path& dest) {
    if (db_path.empty()) return fail(std::string(backup_copy_text));  // SQLite would open a blank database
    if (auto refused = refuse_live_database(db_path, dest); !refused) return refused;
    if (!copy_database_to(db_path, dest)) return fail(std::string(backup_copy_text));
    return ok();
}

Result<void> stage_restore(const std::string& db_path, const fs::path& src) {
    if (db_path.empty()) return fail(std::string(restore_copy_text));
    const Inspection found = inspect(src);
    if (found.verdict == Verdict::unreadable) return fail(std::string(restore_copy_text));
    if (found.verdict == Verdict::refused) return fail(std::string(restore_refused_prefix) + found.why);
    // A copy through SQLite rather than of the bytes: whole and consistent even when the
    // chosen file has a write-ahead log of its own.
    if (!copy_database_to(src.string(), staged_restore_path(db_path))) return fail(std::string(restore_copy_text));
    return ok();
}

void take_in_staged_restore(const std::string& db_path, Instant at) {
    auto logger = log::get("quorvex_core::backup");
    const fs::path staged = staged_restore_path(db_path);
    const fs::path ready = ready_restore_path(db_path);
    const fs::path kept = kept_database_path(db_path);
    std::error_code ec;

    // First the database about to be replaced is copied whole (its log included); only then
    // does the staged copy become the one to swap in. Until the swap the database is still
    // the live one, so copying it again over the working copy loses nothing.
    if (fs::exists(staged, ec)) {
        if (fs::exists(db_path, ec)) {
            if (auto copied = copy_database_to(db_path, kept); !copied) {
                logger->error("restore postponed: the current database could not be kept: {}", copied.error().full());
                return;
            }
        }
        fs::rename(staged, ready, ec);
        if (ec) {
            logger->error("restore postponed: {}", ec.message());
            return;
        }
    }
    if (!fs::exists(ready, ec)) return;

    // The copy takes a name of its own before the swap: the working name is reused by the
    // next restore, and an earlier restore's copy must never be written over.
    if (fs::exists(kept, ec)) {
        auto named = keep_under_own_name(db_path, kept, at);
        if (!named) {
            logger->error("restore postponed: the replaced database could not be kept: {}", named.error().full());
            return;
        }
        logger->info("the database being replaced is kept as {}", named->string());
    }

    // The old log must never be applied to the restored file.
    for (const char* suffix : {"-wal", "-shm"}) fs::remove(fs::path(db_path + suffix), ec);
    fs::rename(ready, db_path, ec);
    if (ec) {
        logger->error("restore failed: {}", ec.message());
        return;
    }
    logger->info("database restored from a backup");
}

asio::awaitable<CommandResult> backup_now(std::shared_ptr<Shell> shell, std::string dest) {
    auto op = backup_on_pool(shell->db_path(), std::move(dest));
    auto done = co_await std::move(op);
    if (!done) co_return fail(std::move(done.error()));
    co_return JsonAnswer::null();
}

asio::awaitable<CommandResult> restore_backup(std::shared_ptr<Shell> shell, std::string src) {
    auto op = stage_on_pool(shell->db_path(), std::move(src));
    auto staged = co_await std::move(op);
    if (!staged) co_return fail(std::move(staged.error()));
    if (!shell->restart_application()) co_return fail(std::string(restart_failed_text));
    co_return JsonAnswer::null();
}

}  // namespace quorvex::admin
