/*
 * Measures and frees the disk the exam data uses. File work, which sizes the database and its
 * snapshot folder or removes snapshots, runs on the blocking pool from the shell's database path
 * and needs no host. Row work, which counts uploaded sessions or deletes them or deletes one
 * session, runs as a read or write job on the host's database. A deletion never touches the
 * journal of a session still in progress. After a delete succeeds, the host's countdown for each
 * deleted session is cleared.
 */
#include "admin/storage.hpp"

#include <filesystem>
#include <system_error>
#include <utility>
#include <vector>

#include "backup.hpp"
#include "db/repo.hpp"
#include "db/rows.hpp"
#include "state.hpp"

namespace quorvex::admin {
namespace fs = std::filesystem;

namespace {

// Counts synced sessions whatever their status, so the figure can be larger than what
// delete_uploaded_sessions removes, since that also needs a handed-in status.
constexpr std::string_view count_synced_sql = "SELECT COUNT(*) FROM OfflineExamSession WHERE syncState = 'synced'";

// Only what is both handed in and uploaded: a session put back in progress after its upload
// is being sat again, and its journal is its safety net.
constexpr std::string_view delete_synced_journal_sql =
    "DELETE FROM AnswerJournal WHERE sessionId IN\n"
    "                     (SELECT id FROM OfflineExamSession WHERE syncState = 'synced'\n"
    "                         AND status IN ('submitted', 'auto_submitted'))";
// RETURNING hands back the id of each deleted row, so the caller clears the countdowns of exactly
// those sessions.
constexpr std::string_view delete_synced_sessions_sql =
    "DELETE FROM OfflineExamSession WHERE syncState = 'synced' AND status IN ('submitted', 'auto_submitted')\n"
    "RETURNING id";

// The journal of a session still being sat is its only safety net: it stays.
constexpr std::string_view delete_session_journal_sql =
    "DELETE FROM AnswerJournal WHERE sessionId = ?1\n"
    "  AND NOT EXISTS (SELECT 1 FROM OfflineExamSession WHERE id = ?1 AND status = 'in_progress')";
// An in-progress session and an unknown id both delete nothing, which leaves 0 changes.
constexpr std::string_view delete_session_sql =
    "DELETE FROM OfflineExamSession WHERE id = ?1 AND status != 'in_progress'";

// Each figure stays 0 for whatever cannot be read.
struct FileFigures {
    std::uint64_t dbBytes = 0;
    std::uint64_t snapshotCount = 0;
    std::uint64_t snapshotBytes = 0;
};

// The snapshot entries of the folder in listing order; none when it cannot be listed.
std::vector<fs::directory_entry> list_snapshots(const fs::path& db_path) {
    std::vector<fs::directory_entry> found;
    std::error_code ec;
    fs::directory_iterator it(snapshots_dir(db_path), ec);
    if (ec) return found;
    // An entry that cannot be read ends the listing (the iterator becomes end).
    for (; it != fs::directory_iterator(); it.increment(ec))
        if (is_snapshot_file(*it)) found.push_back(*it);
    return found;
}

// For example, three snapshots where one size cannot be read give snapshotCount 3, while
// snapshotBytes sums only the other two.
FileFigures measure_files(const std::string& db_path) {
    FileFigures figures;
    std::error_code ec;
    const auto db_size = fs::file_size(db_path, ec);
    if (!ec) figures.dbBytes = db_size;
    for (const auto& entry : list_snapshots(db_path)) {
        ++figures.snapshotCount;
        const auto size = entry.file_size(ec);
        if (!ec) figures.snapshotBytes += size;
    }
    return figures;
}

// The count is of entries found, not removed: two snapshot files and one folder named like a
// snapshot answer 3, and only the two files go. A file that fails to delete is still counted.
std::uint64_t remove_snapshots(const std::string& db_path) {
    const auto found = list_snapshots(db_path);
    for (const auto& entry : found) {
        std::error_code ec;
        // Files only: a folder named like a snapshot stays, even an empty one, though it counts.
        if (fs::is_directory(entry.symlink_status(ec))) continue;
        fs::remove(entry.path(), ec);
    }
    return found.size();
}

asio::awaitable<Result<std::int64_t>> read_synced_count(const Db& db) {
    return db.read([](sql::Connection& c) { return count_synced_sessions(c); });
}

asio::awaitable<Result<std::vector<std::string>>> write_delete_uploaded(const Db& db) {
    return db.write([](sql::Connection& c) { return delete_uploaded_rows(c); });
}

asio::awaitable<Result<std::int64_t>> write_delete_session(const Db& db, std::string session_id) {
    return db.write([id = std::move(session_id)](sql::Connection& c) { return delete_session_rows(c, id); });
}

// Binds ?1 only when an id is given, so it serves both the parameterless bulk statement and the
// per-session ones.
Result<void> run_statement(sql::Connection& conn, std::string_view text, const std::string* session_id = nullptr) {
    auto stmt = conn.prepare(text);
    if (!stmt) return fail(std::move(stmt.error()));
    if (session_id) stmt->bind(1, *session_id);
    return stmt->run();
}

}  // namespace

Result<std::int64_t> count_synced_sessions(sql::Connection& conn) {
    auto stmt = conn.prepare(count_synced_sql);
    if (!stmt) return fail(std::move(stmt.error()));
    return single_count(*stmt);
}

// The journal rows go first because their subquery picks sessions by the same condition; if the
// sessions were deleted first, the subquery would find none and their journal rows would stay
// behind.
Result<std::vector<std::string>> delete_uploaded_rows(sql::Connection& conn) {
    if (auto r = run_statement(conn, delete_synced_journal_sql); !r) return fail(std::move(r.error()));
    auto stmt = conn.prepare(delete_synced_sessions_sql);
    if (!stmt) return fail(std::move(stmt.error()));
    return all_rows(*stmt, [](const sql::Row& row) { return row.text("id"); });
}

// The journal statement's NOT EXISTS sees the session row while it still exists, so the journal of
// an in-progress session is kept and the session is then kept as well.
Result<std::int64_t> delete_session_rows(sql::Connection& conn, const std::string& session_id) {
    if (auto r = run_statement(conn, delete_session_journal_sql, &session_id); !r) return fail(std::move(r.error()));
    if (auto r = run_statement(conn, delete_session_sql, &session_id); !r) return fail(std::move(r.error()));
    // changes() reports the most recent statement, the session delete, so the answer is 0 or 1 and
    // never counts journal rows.
    return conn.changes();
}

asio::awaitable<CommandResult> storage_info(std::shared_ptr<Shell> shell) {
    // The files are measured before the host is asked for, so a missing host fails the command
    // only after the measuring is done.
    auto measure_op =
        on_blocking_pool([path = shell->db_path()]() -> Result<FileFigures> { return measure_files(path); });
    auto files = co_await std::move(measure_op);
    if (!files) co_return fail(std::move(files.error()));

    auto host = shell->host_handle();
    if (!host) co_return fail(std::move(host.error()));
    auto count_op = read_synced_count((*host)->db);
    auto uploaded = co_await std::move(count_op);
    if (!uploaded) co_return fail(std::move(uploaded.error()));

    JsonWriter w;
    w.begin_object();
    w.key("dbBytes").unsigned_integer(files->dbBytes);
    w.key("snapshotCount").unsigned_integer(files->snapshotCount);
    w.key("snapshotBytes").unsigned_integer(files->snapshotBytes);
    w.key("uploadedSessions").integer(*uploaded);
    w.end_object();
    co_return JsonAnswer::written(w.take());
}

asio::awaitable<CommandResult> delete_all_snapshots(std::shared_ptr<Shell> shell) {
    auto remove_op =
        on_blocking_pool([path = shell->db_path()]() -> Result<std::uint64_t> { return remove_snapshots(path); });
    auto removed = co_await std::move(remove_op);
    if (!removed) co_return fail(std::move(removed.error()));
    JsonWriter w;
    // The answer is a bare number, not an object.
    w.unsigned_integer(*removed);
    co_return JsonAnswer::written(w.take());
}

asio::awaitable<CommandResult> delete_uploaded_sessions(std::shared_ptr<Shell> shell) {
    auto host = shell->host_handle();
    if (!host) co_return fail(std::move(host.error()));
    auto delete_op = write_delete_uploaded((*host)->db);
    auto deleted = co_await std::move(delete_op);
    if (!deleted) co_return fail(std::move(deleted.error()));
    // Countdowns are cleared only after the delete has succeeded, and only for the ids it
    // returned.
    for (const std::string& id : *deleted) (*host)->clear_session_timer(id);
    JsonWriter w;
    w.unsigned_integer(deleted->size());
    co_return JsonAnswer::written(w.take());
}

asio::awaitable<CommandResult> delete_session(std::shared_ptr<Shell> shell, std::string session_id) {
    auto host = shell->host_handle();
    if (!host) co_return fail(std::move(host.error()));
    // A copy of the id is passed, because the id is needed again to clear the countdown.
    auto delete_op = write_delete_session((*host)->db, session_id);
    auto deleted = co_await std::move(delete_op);
    if (!deleted) co_return fail(std::move(deleted.error()));
    // Nothing can start a timer for it again; left, it would wake the timekeeper for good.
    if (*deleted > 0) (*host)->clear_session_timer(session_id);
    co_return JsonAnswer::null();
}

}  // namespace quorvex::admin
