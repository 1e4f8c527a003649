// A thin RAII layer over the SQLite C API: connection, prepared statement, row view and
// transaction. Failures carry SQLite's own message; column reads carry the texts the
// row mappers report ("Invalid column type Real at index: 4, name: duration").
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <sqlite3.h>

#include "lib/error.hpp"

namespace quorvex::sql {

inline constexpr std::string_view no_rows_text = "Query returned no rows";

class Statement;

class Connection {
public:
    Connection();
    explicit Connection(sqlite3* db);
    Connection(Connection&& o) noexcept;
    Connection& operator=(Connection&& o) noexcept;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection();

    // Opens read-write, creating the file, URI names allowed, no per-connection mutex,
    // extended result codes on.
    static Result<Connection> open(const std::string& path);

    // Runs a batch of statements one after another.
    Result<void> exec(std::string_view batch);
    Result<Statement> prepare(std::string_view sql);
    // For statements run on every save: kept prepared on this connection and handed out
    // again, reset, once the returned statement goes. While it is out, the same text gets
    // a fresh statement, so nesting stays correct.
    Result<Statement> prepare_cached(std::string_view sql);
    Result<void> busy_timeout(int ms);

    // Changes whenever a commit changes the main database (this connection's or another's).
    std::uint32_t data_version() const;
    // Flushes the write-ahead log to disk, so every commit made so far survives a power cut,
    // as a commit with synchronous=FULL would. Nothing to do without a log. A failure
    // carries the operating system's text.
    Result<void> sync_log();

    // Turns off SQLite's own checkpoint at the end of a commit, whose outcome nobody sees:
    // the owner calls checkpoint() itself once log_frames() has grown large enough.
    void own_checkpoints();
    // Frames in the log after this connection's last commit (0 when checkpoints are not owned).
    int log_frames() const;
    // A PASSIVE checkpoint: syncs the log, copies it into the database file and syncs that
    // (never waiting for readers). Busy is not a failure: the next call tries again.
    Result<void> checkpoint();
    // Copies every frame of the log into the database file, syncs that file, empties the log
    // and syncs it (a TRUNCATE checkpoint, waiting for readers up to the busy timeout). False
    // when another connection kept the log in use that long; fails unless all of it happened.
    Result<bool> checkpoint_all();
    // On close, leave the log for the next open to recover rather than checkpoint it.
    void keep_log_on_close();

    std::int64_t last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }
    std::int64_t changes() const { return sqlite3_changes64(db_); }
    sqlite3* handle() const { return db_; }
    explicit operator bool() const { return db_ != nullptr; }

    // The current failure of this connection as an error value.
    Error last_error() const;

private:
    struct Cache;
    void close();
    sqlite3* db_ = nullptr;
    std::unique_ptr<Cache> cache_;
    std::unique_ptr<int> log_frames_;  // set by the log hook; boxed so a move keeps its address
};

class Row;

class Statement {
public:
    Statement() = default;
    Statement(sqlite3_stmt* stmt, sqlite3* db) : stmt_(stmt), db_(db) {}
    Statement(Statement&& o) noexcept
        : stmt_(std::exchange(o.stmt_, nullptr)), db_(std::exchange(o.db_, nullptr)),
          lent_(std::exchange(o.lent_, nullptr)) {}
    Statement& operator=(Statement&& o) noexcept {
        if (this != &o) {
            release();
            stmt_ = std::exchange(o.stmt_, nullptr);
            db_ = std::exchange(o.db_, nullptr);
            lent_ = std::exchange(o.lent_, nullptr);
        }
        return *this;
    }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    ~Statement() { release(); }

    // Binds ?index (counted from 1).
    Statement& bind(int index, std::string_view text);
    Statement& bind(int index, const std::string& text) { return bind(index, std::string_view(text)); }
    Statement& bind(int index, const char* text) { return bind(index, std::string_view(text)); }
    Statement& bind(int index, std::int64_t value);
    Statement& bind(int index, int value) { return bind(index, static_cast<std::int64_t>(value)); }
    Statement& bind(int index, double value);
    Statement& bind(int index, bool value) { return bind(index, static_cast<std::int64_t>(value ? 1 : 0)); }
    Statement& bind(int index, std::nullopt_t);
    template <class T>
    Statement& bind(int index, const std::optional<T>& value) {
        return value ? bind(index, *value) : bind(index, std::nullopt);
    }
    // Binds ?1, ?2, ... in order.
    template <class... Args>
    Statement& bind_all(const Args&... args) {
        int i = 0;
        (bind(++i, args), ...);
        return *this;
    }

    // Steps once: true when a row is ready, false when done.
    Result<bool> step();
    // Steps to the end, for statements that return no rows.
    Result<void> run();
    void reset() { sqlite3_reset(stmt_); }

    Row row() const;
    int column_count() const { return sqlite3_column_count(stmt_); }
    sqlite3_stmt* handle() const { return stmt_; }

private:
    friend class Row;
    friend class Connection;
    // Finalizes an owned statement; a lent one is reset and handed back to its cache.
    void release();
    sqlite3_stmt* stmt_ = nullptr;
    sqlite3* db_ = nullptr;
    bool* lent_ = nullptr;  // the cache's "out" flag when this statement is borrowed
};

// The current row of a statement, with typed reads of its columns by name
// (names compared without regard to ASCII letter case).
class Row {
public:
    explicit Row(const Statement& stmt) : stmt_(stmt.stmt_) {}

    Result<int> index(std::string_view name) const;

    Result<std::string> text(std::string_view name) const;
    Result<std::optional<std::string>> optional_text(std::string_view name) const;
    Result<std::int64_t> integer(std::string_view name) const;
    Result<std::optional<std::int64_t>> optional_integer(std::string_view name) const;
    Result<bool> boolean(std::string_view name) const;
    Result<double> real(std::string_view name) const;
    Result<std::optional<double>> optional_real(std::string_view name) const;

private:
    Error type_error(int index) const;
    Result<std::string> text_at(int index) const;
    sqlite3_stmt* stmt_;
};

inline Row Statement::row() const { return Row(*this); }

// BEGIN on construction, ROLLBACK unless commit() succeeded.
class Transaction {
public:
    static Result<Transaction> begin(Connection& conn, bool immediate = true);
    Transaction(Transaction&& o) noexcept : conn_(std::exchange(o.conn_, nullptr)) {}
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    Transaction& operator=(Transaction&&) = delete;
    ~Transaction();

    Result<void> commit();

private:
    explicit Transaction(Connection& conn) : conn_(&conn) {}
    Connection* conn_;
};

}  // namespace quorvex::sql
