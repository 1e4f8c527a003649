/*
 * Turns SQLite's C calls into Result-returning connection, statement, row and transaction
 * operations. A connection owns its handle, a lazily made cache of persistent prepared statements
 * and a boxed frame counter fed by a WAL hook. A cached statement is lent out with a pointer to
 * its cache flag and is given back by reset rather than finalize. Row reads find a column by
 * case-insensitive name, check its storage type and turn any mismatch into a formatted error.
 * Checkpoints and log syncs reach the VFS file handles directly, so their failures can carry the
 * operating system's text.
 */
#include "db/sqlite.hpp"

#include <cerrno>
#include <functional>
#include <string>
#include <system_error>
#include <unordered_map>

#include <fmt/format.h>

#include "lib/text.hpp"

namespace quorvex::sql {
namespace {

const char* type_name(int type) {
    switch (type) {
        case SQLITE_NULL: return "Null";
        case SQLITE_INTEGER: return "Integer";
        case SQLITE_FLOAT: return "Real";
        case SQLITE_TEXT: return "Text";
        default: return "Blob";
    }
}

// Prefers the connection's own message; with no handle, or one whose last code is SQLITE_OK, the
// generic text for rc is used.
Error error_of(sqlite3* db, int rc) {
    if (db != nullptr && sqlite3_errcode(db) != SQLITE_OK) return Error(sqlite3_errmsg(db));
    return Error(sqlite3_errstr(rc));
}

// SQLite's text for a failed file operation, over the operating system's when there is one.
Error io_error(int rc, int os_errno) {
    // With no errno recorded the error is SQLite's text alone; otherwise it is the system message
    // for errno, with SQLite's text as context.
    if (os_errno == 0) return Error(sqlite3_errstr(rc));
    return Error(std::error_code(os_errno, std::generic_category()).message()).context(sqlite3_errstr(rc));
}

// WAL hook: SQLite calls it after each commit with n, the frames now in the log; it overwrites the
// boxed counter rather than adding, and answering SQLITE_OK leaves the commit successful.
int count_log_frames(void* frames, sqlite3*, const char*, int n) {
    *static_cast<int*>(frames) = n;
    return SQLITE_OK;
}

}  // namespace

Result<Connection> Connection::open(const std::string& path) {
    // c_str would cut the path at an embedded NUL and name a different file, so such a path is
    // refused.
    if (path.find('\0') != std::string::npos) return fail("nul byte in path: " + path);
    sqlite3* db = nullptr;
    const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX |
                      SQLITE_OPEN_EXRESCODE;
    const int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
    if (rc != SQLITE_OK) {
        // sqlite3_open_v2 may hand back a handle even on failure; its message is taken before it
        // is closed, and closing a null handle does nothing.
        Error e = error_of(db, rc);
        sqlite3_close_v2(db);
        return fail(std::move(e));
    }
    // With extended codes on, later checks mask rc with 0xff to get the primary code.
    sqlite3_extended_result_codes(db, 1);
    return Connection(db);
}

struct Connection::Cache {
    // out is true while the statement is lent; a second request for the same text then gets an
    // owned, uncached statement.
    struct Entry {
        sqlite3_stmt* stmt = nullptr;
        bool out = false;
    };
    // Looked up by the caller's text without making a string of it each time.
    struct Hash {
        using is_transparent = void;
        std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
    };
    // Node-based, so an entry's flag stays put while a statement holds its address.
    std::unordered_map<std::string, Entry, Hash, std::equal_to<>> entries;
};

Connection::Connection() = default;
Connection::Connection(sqlite3* db) : db_(db) {}
// The cache and counter move as boxes, so the counter address registered with the WAL hook stays
// valid in the new owner.
Connection::Connection(Connection&& o) noexcept
    : db_(std::exchange(o.db_, nullptr)), cache_(std::move(o.cache_)), log_frames_(std::move(o.log_frames_)) {}
Connection& Connection::operator=(Connection&& o) noexcept {
    if (this != &o) {
        // This connection's own handle and cached statements are closed before it takes over the
        // other's.
        close();
        db_ = std::exchange(o.db_, nullptr);
        cache_ = std::move(o.cache_);
        log_frames_ = std::move(o.log_frames_);
    }
    return *this;
}
Connection::~Connection() { close(); }

void Connection::close() {
    if (cache_) {
        // Cached statements are finalized first; otherwise close_v2 would leave the handle open
        // until they were.
        for (auto& [text, entry] : cache_->entries) sqlite3_finalize(entry.stmt);
        cache_.reset();
    }
    if (db_ != nullptr) sqlite3_close_v2(db_);
    db_ = nullptr;
}

Error Connection::last_error() const { return Error(sqlite3_errmsg(db_)); }

Result<void> Connection::exec(std::string_view batch) {
    // Copied so the batch is NUL-terminated, as sqlite3_exec needs.
    const std::string text(batch);
    char* message = nullptr;
    const int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &message);
    if (rc != SQLITE_OK) {
        // The message sqlite3_exec allocated is copied and then freed; when it gave none, the
        // code's generic text is used.
        Error e(message != nullptr ? std::string(message) : std::string(sqlite3_errstr(rc)));
        sqlite3_free(message);
        return fail(std::move(e));
    }
    return ok();
}

Result<Statement> Connection::prepare(std::string_view sql) {
    sqlite3_stmt* stmt = nullptr;
    // Passing the size lets an unterminated view be prepared; only the first statement in the text
    // is compiled and the tail is ignored.
    const int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
    if (rc != SQLITE_OK) return fail(error_of(db_, rc));
    return Statement(stmt, db_);
}

Result<Statement> Connection::prepare_cached(std::string_view sql) {
    if (!cache_) cache_ = std::make_unique<Cache>();
    auto it = cache_->entries.find(sql);
    if (it == cache_->entries.end()) {
        sqlite3_stmt* stmt = nullptr;
        const int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT,
                                          &stmt, nullptr);
        if (rc != SQLITE_OK) return fail(error_of(db_, rc));
        // Only a successful prepare is stored, so a failing text is prepared again on every call.
        it = cache_->entries.emplace(std::string(sql), Cache::Entry{stmt, false}).first;
    }
    Cache::Entry& entry = it->second;
    // Example: nested calls with one text; the first gets the cached statement and sets out, the
    // second gets an owned one that is finalized when dropped.
    if (entry.out) return prepare(sql);
    entry.out = true;
    Statement lent(entry.stmt, db_);
    // The statement's release clears this flag, handing the cached statement back for the next
    // caller.
    lent.lent_ = &entry.out;
    return lent;
}

void Statement::release() {
    // A moved-from or already released statement does nothing.
    if (stmt_ == nullptr) return;
    if (lent_ != nullptr) {
        // Reset ends any read it left open; the bindings go so no text is held.
        sqlite3_reset(stmt_);
        sqlite3_clear_bindings(stmt_);
        *lent_ = false;
    } else {
        // An owned statement, including one prepared because the cached copy was out, is
        // finalized.
        sqlite3_finalize(stmt_);
    }
    stmt_ = nullptr;
    lent_ = nullptr;
}

Result<void> Connection::busy_timeout(int ms) {
    const int rc = sqlite3_busy_timeout(db_, ms);
    if (rc != SQLITE_OK) return fail(error_of(db_, rc));
    return ok();
}

std::uint32_t Connection::data_version() const {
    unsigned int version = 0;
    sqlite3_file_control(db_, "main", SQLITE_FCNTL_DATA_VERSION, &version);
    return version;
}

Result<void> Connection::sync_log() {
    // In WAL mode the journal pointer is the log file; its xSync is the call a FULL commit
    // makes (and, the first time, it syncs the folder that holds a new log).
    sqlite3_file* log = nullptr;
    if (const int rc = sqlite3_file_control(db_, "main", SQLITE_FCNTL_JOURNAL_POINTER, &log); rc != SQLITE_OK)
        return fail(Error(sqlite3_errstr(rc)));
    // A journal that is not open, or has no methods, has nothing to flush.
    if (log == nullptr || log->pMethods == nullptr) return ok();
    // Cleared so an errno left by an earlier call is not reported as this sync's cause.
    errno = 0;
    if (const int rc = log->pMethods->xSync(log, SQLITE_SYNC_NORMAL); rc != SQLITE_OK)
        return fail(io_error(rc, errno));
    return ok();
}

void Connection::own_checkpoints() {
    // A hook of our own replaces the one behind wal_autocheckpoint.
    if (!log_frames_) log_frames_ = std::make_unique<int>(0);
    sqlite3_wal_hook(db_, count_log_frames, log_frames_.get());
}

int Connection::log_frames() const { return log_frames_ ? *log_frames_ : 0; }

Result<void> Connection::checkpoint() {
    const int rc = sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    // The counter is left as it was, so log_frames() still reports the large log and prompts
    // another try.
    if (rc == SQLITE_BUSY) return ok();
    // Only an I/O error, found by masking to the primary code, carries a system errno worth
    // reporting.
    if (rc != SQLITE_OK) return fail(io_error(rc, (rc & 0xff) == SQLITE_IOERR ? sqlite3_system_errno(db_) : 0));
    // Reset only on success; the hook writes the real count again at the next commit.
    if (log_frames_) *log_frames_ = 0;
    return ok();
}

Result<bool> Connection::checkpoint_all() {
    // -1 marks a count SQLite did not fill in.
    int in_log = -1, copied = -1;
    const int rc = sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_TRUNCATE, &in_log, &copied);
    // Masking makes every extended busy code count as busy, answered false instead of failing.
    if ((rc & 0xff) == SQLITE_BUSY) return false;
    if (rc != SQLITE_OK) return fail(io_error(rc, (rc & 0xff) == SQLITE_IOERR ? sqlite3_system_errno(db_) : 0));
    // Example: in_log 120 and copied 90 fail with "(90 of 120 frames)".
    if (in_log != copied) return fail(Error("the log was not copied whole (" + std::to_string(copied) + " of " +
                                            std::to_string(in_log) + " frames)"));
    if (log_frames_) *log_frames_ = 0;
    // SQLite syncs the database file only when the checkpoint copied something; pages a
    // failed sync left unwritten may sit in it all the same, so it is synced here too.
    sqlite3_file* file = nullptr;
    if (const int r = sqlite3_file_control(db_, "main", SQLITE_FCNTL_FILE_POINTER, &file); r != SQLITE_OK)
        return fail(Error(sqlite3_errstr(r)));
    if (file != nullptr && file->pMethods != nullptr) {
        errno = 0;
        if (const int r = file->pMethods->xSync(file, SQLITE_SYNC_NORMAL); r != SQLITE_OK)
            return fail(io_error(r, errno));
    }
    // SQLite truncates the log without syncing it; until then the disk may still hold its frames.
    if (auto r = sync_log(); !r) return fail(std::move(r.error()));
    return true;
}

void Connection::keep_log_on_close() { sqlite3_db_config(db_, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr); }

Statement& Statement::bind(int index, std::string_view text) {
    // SQLITE_TRANSIENT makes SQLite copy the bytes at once, so the view need not outlive the call;
    // the 64-bit length avoids an int limit.
    sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    return *this;
}

Statement& Statement::bind(int index, std::int64_t value) {
    sqlite3_bind_int64(stmt_, index, value);
    return *this;
}

Statement& Statement::bind(int index, double value) {
    sqlite3_bind_double(stmt_, index, value);
    return *this;
}

Statement& Statement::bind(int index, std::nullopt_t) {
    sqlite3_bind_null(stmt_, index);
    return *this;
}

Result<bool> Statement::step() {
    // Any code other than ROW or DONE, busy included, becomes an error carrying the connection's
    // message.
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    return fail(error_of(db_, rc));
}

Result<void> Statement::run() {
    // Rows the statement yields are stepped past and discarded until DONE.
    for (;;) {
        auto r = step();
        if (!r) return fail(std::move(r.error()));
        if (!*r) return ok();
    }
}

Result<int> Row::index(std::string_view name) const {
    const int n = sqlite3_column_count(stmt_);
    // A linear search on every read, first match winning; "Count(*)" finds a column named
    // "count(*)".
    for (int i = 0; i < n; ++i) {
        const char* col = sqlite3_column_name(stmt_, i);
        if (col != nullptr && iequals_ascii(col, name)) return i;
    }
    return fail(fmt::format("Invalid column name: {}", name));
}

Error Row::type_error(int index) const {
    return Error(fmt::format("Invalid column type {} at index: {}, name: {}",
                             type_name(sqlite3_column_type(stmt_, index)), index,
                             sqlite3_column_name(stmt_, index)));
}

Result<std::string> Row::text_at(int i) const {
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, i));
    // The length comes from column_bytes, read after column_text, so embedded NUL bytes are kept
    // and a NULL column yields "".
    std::string value(p != nullptr ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(stmt_, i)));
    std::size_t bad = 0;
    // Invalid UTF-8 fails with the offset of the first bad byte; a bad byte after two good ones
    // reports index 2.
    if (!is_valid_utf8(value, &bad))
        return fail(fmt::format("Conversion error from type Text at index: {}, invalid utf-8 sequence from index {}",
                                i, bad));
    return value;
}

Result<std::string> Row::text(std::string_view name) const {
    auto i = index(name);
    if (!i) return fail(std::move(i.error()));
    // Only TEXT storage is accepted; an integer or NULL column is a type error, never converted.
    if (sqlite3_column_type(stmt_, *i) != SQLITE_TEXT) return fail(type_error(*i));
    return text_at(*i);
}

Result<std::optional<std::string>> Row::optional_text(std::string_view name) const {
    auto i = index(name);
    if (!i) return fail(std::move(i.error()));
    const int type = sqlite3_column_type(stmt_, *i);
    // NULL answers an empty optional; any other non-text type still fails.
    if (type == SQLITE_NULL) return std::optional<std::string>{};
    if (type != SQLITE_TEXT) return fail(type_error(*i));
    auto t = text_at(*i);
    if (!t) return fail(std::move(t.error()));
    return std::optional<std::string>{std::move(*t)};
}

Result<std::int64_t> Row::integer(std::string_view name) const {
    auto i = index(name);
    if (!i) return fail(std::move(i.error()));
    if (sqlite3_column_type(stmt_, *i) != SQLITE_INTEGER) return fail(type_error(*i));
    return static_cast<std::int64_t>(sqlite3_column_int64(stmt_, *i));
}

Result<std::optional<std::int64_t>> Row::optional_integer(std::string_view name) const {
    auto i = index(name);
    if (!i) return fail(std::move(i.error()));
    const int type = sqlite3_column_type(stmt_, *i);
    if (type == SQLITE_NULL) return std::optional<std::int64_t>{};
    if (type != SQLITE_INTEGER) return fail(type_error(*i));
    return std::optional<std::int64_t>{sqlite3_column_int64(stmt_, *i)};
}

Result<bool> Row::boolean(std::string_view name) const {
    auto v = integer(name);
    if (!v) return fail(std::move(v.error()));
    // Any nonzero integer is true; a REAL column fails, since integer() takes only INTEGER
    // storage.
    return *v != 0;
}

Result<double> Row::real(std::string_view name) const {
    auto i = index(name);
    if (!i) return fail(std::move(i.error()));
    const int type = sqlite3_column_type(stmt_, *i);
    if (type == SQLITE_FLOAT) return sqlite3_column_double(stmt_, *i);
    // An INTEGER column widens to double, so a whole number stored without a fraction still reads;
    // text fails.
    if (type == SQLITE_INTEGER) return static_cast<double>(sqlite3_column_int64(stmt_, *i));
    return fail(type_error(*i));
}

Result<std::optional<double>> Row::optional_real(std::string_view name) const {
    auto i = index(name);
    if (!i) return fail(std::move(i.error()));
    if (sqlite3_column_type(stmt_, *i) == SQLITE_NULL) return std::optional<double>{};
    // real() looks the column up by name a second time after the NULL check.
    auto v = real(name);
    if (!v) return fail(std::move(v.error()));
    return std::optional<double>{*v};
}

Result<Transaction> Transaction::begin(Connection& conn, bool immediate) {
    // IMMEDIATE takes the write lock at BEGIN, so a busy conflict shows up here rather than at the
    // first write.
    if (auto r = conn.exec(immediate ? "BEGIN IMMEDIATE" : "BEGIN"); !r) return fail(std::move(r.error()));
    return Transaction(conn);
}

Transaction::~Transaction() {
    // ROLLBACK's outcome is discarded, since a destructor has nowhere to report it.
    if (conn_ != nullptr) (void)conn_->exec("ROLLBACK");
}

Result<void> Transaction::commit() {
    auto r = conn_->exec("COMMIT");
    // After a failed COMMIT conn_ stays set, so the destructor still rolls back.
    if (r) conn_ = nullptr;
    return r;
}

}  // namespace quorvex::sql
