#include "db/db.hpp"

#include <pthread.h>

#include <system_error>
#include <thread>

#include "db/migrations.hpp"
#include "db/rows.hpp"
#include "lib/log.hpp"
#include "platform/platform.hpp"

namespace quorvex {

sql::Connection checkout_reader(ReaderPool& pool) {
    std::unique_lock lock(pool.mutex_);
    pool.available_.wait(lock, [&] { return !pool.connections_.empty(); });
    sql::Connection conn = std::move(pool.connections_.back());
    pool.connections_.pop_back();
    return conn;
}

void checkin_reader(ReaderPool& pool, sql::Connection connection) {
    {
        std::lock_guard lock(pool.mutex_);
        pool.connections_.push_back(std::move(connection));
    }
    pool.available_.notify_one();
}

bool WriterChannel::send(WriterJob job) {
    {
        std::lock_guard lock(mutex_);
        if (!receiver_alive_) return false;
        if (queue_.size() < capacity_)
            queue_.push_back(std::move(job));
        else
            parked_.push_back(std::move(job));
    }
    ready_.notify_one();
    return true;
}

WriterJob WriterChannel::pop_locked() {
    WriterJob job = std::move(queue_.front());
    queue_.pop_front();
    if (!parked_.empty()) {
        queue_.push_back(std::move(parked_.front()));
        parked_.pop_front();
    }
    return job;
}

std::optional<WriterJob> WriterChannel::receive() {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [&] { return !queue_.empty() || senders_ == 0; });
    if (queue_.empty()) return std::nullopt;
    return pop_locked();
}

std::optional<WriterJob> WriterChannel::try_receive() {
    std::lock_guard lock(mutex_);
    if (queue_.empty()) return std::nullopt;
    return pop_locked();
}

void WriterChannel::add_sender() {
    std::lock_guard lock(mutex_);
    ++senders_;
}

void WriterChannel::drop_sender() {
    {
        std::lock_guard lock(mutex_);
        --senders_;
    }
    ready_.notify_all();
}

void WriterChannel::drop_receiver() {
    std::deque<WriterJob> dropped, dropped_parked;
    {
        std::lock_guard lock(mutex_);
        receiver_alive_ = false;
        dropped.swap(queue_);
        dropped_parked.swap(parked_);
    }
    // Destroying the jobs outside the lock answers their callers "writer dropped reply".
}

std::size_t WriterChannel::queued() const {
    std::lock_guard lock(mutex_);
    return queue_.size();
}

std::size_t WriterChannel::parked() const {
    std::lock_guard lock(mutex_);
    return parked_.size();
}

void WriterHalt::set(Error failure) {
    std::lock_guard lock(mutex_);
    if (!failure_) failure_ = std::move(failure);
}

std::optional<Error> WriterHalt::get() const {
    std::lock_guard lock(mutex_);
    return failure_;
}

void db_writer_thread(sql::Connection connection, std::shared_ptr<WriterChannel> channel,
                      std::shared_ptr<WriterHalt> halt) {
    // Group commit: the replies of jobs that changed the database wait here while the jobs
    // queued behind them run; one sync of the log then covers the whole group. A sync in
    // WAL mode makes every earlier commit durable, so later NORMAL commits need none of their own.
    connection.own_checkpoints();
    std::vector<WriterReply> unsynced;
    std::optional<Error> stopped;
    // After a failed sync Linux reports the error once and drops the pages' dirty state: a
    // later sync succeeds without the lost frames, and recovery ends at the first of them,
    // taking every later commit along. So nothing more is acknowledged, and the log is left
    // for the next start to recover instead of being copied into the database on close.
    const auto stop = [&](Error failure) {
        Error e = std::move(failure).context(std::string(writes_stopped_text));
        log::get("quorvex_core::db")->error("{}", e.full());
        connection.keep_log_on_close();
        halt->set(e);
        stopped = std::move(e);
    };
    const auto checkpoint_if_due = [&] {
        if (stopped || !unsynced.empty() || connection.log_frames() < checkpoint_frames) return;
        if (auto r = connection.checkpoint(); !r) stop(std::move(r.error()).context("checkpoint"));
    };
    const auto sync_and_reply = [&] {
        Result<void> synced = connection.sync_log();
        if (!synced) {
            stop(std::move(synced.error()).context("sync of the log"));
            synced = fail(*stopped);
        }
        for (WriterReply& reply : unsynced) reply(synced);
        unsynced.clear();
        checkpoint_if_due();
    };
    for (;;) {
        std::optional<WriterJob> job = unsynced.empty() ? channel->receive() : channel->try_receive();
        if (!job) {
            if (unsynced.empty()) break;  // every sender gone and nothing queued
            sync_and_reply();
            continue;
        }
        if (stopped) {
            if (job->refuse) job->refuse(*stopped);
            continue;
        }
        const std::uint32_t version = connection.data_version();
        WriterReply reply = job->run(connection);
        if (!reply) continue;  // the job threw; its caller hears "writer dropped reply"
        if (job->durability == Durability::synced && connection.data_version() != version) {
            unsynced.push_back(std::move(reply));
            if (unsynced.size() >= writer_sync_group) sync_and_reply();
        } else {
            reply(ok());  // nothing new to make durable, or the caller does not wait for it
            checkpoint_if_due();
        }
    }
    channel->drop_receiver();
    // The connection closes as it goes out of scope.
}

Result<void> configure_connection(sql::Connection& connection, bool read_only) {
    if (auto r = connection.busy_timeout(busy_timeout_ms); !r) return r;
    // Where WAL cannot work (a file system without shared memory) SQLite quietly keeps
    // another mode, in which syncing the log makes nothing durable.
    auto mode = single_text(connection, "PRAGMA journal_mode = WAL");
    if (!mode) return fail(std::move(mode.error()));
    if (*mode != "wal")
        return fail("the database cannot use write-ahead logging here (journal mode \"" + *mode +
                    "\"); keep it in a folder on a local disk");
    static constexpr const char* pragmas[] = {
        "PRAGMA synchronous = NORMAL",
        "PRAGMA foreign_keys = ON",
        "PRAGMA temp_store = MEMORY",
    };
    for (const char* p : pragmas)
        if (auto r = connection.exec(p); !r) return r;
    if (read_only)
        if (auto r = connection.exec("PRAGMA query_only = ON"); !r) return r;
    return ok();
}

std::filesystem::path db_lock_path(const std::string& db_path) { return db_path + ".lock"; }

Result<Fd> lock_db(const std::string& db_path) {
    const std::filesystem::path lock_path = db_lock_path(db_path);
    auto lock = platform::try_lock_file(lock_path);
    if (!lock) {
        // The window shows only the outermost text, so the cause goes in it.
        std::string text = "cannot lock " + lock_path.string() + " (" + lock.error().full() + ")";
        return fail(std::move(lock.error()).context(std::move(text)));
    }
    if (!*lock) return fail(std::string(db_in_use_text) + " (lock held on " + lock_path.string() + ")");
    return std::move(**lock);
}

Result<Db> lock_and_open_db(const std::string& path, unsigned read_pool_size) {
    auto lock = lock_db(path);
    if (!lock) return fail(std::move(lock.error()));
    return open_db(path, read_pool_size, std::move(*lock));
}

void close_db(Db db) {
    const std::shared_future<void> closed = db.closed_;
    db = Db();
    if (closed.valid()) closed.wait();
}

Result<Db> open_db(const std::string& path, unsigned read_pool_size, Fd lock) {
    auto hold = std::make_shared<DbFileHold>(std::move(lock));
    std::shared_future<void> closed = hold->released.get_future().share();
    auto writer_conn = sql::Connection::open(path);
    if (!writer_conn) return fail(std::move(writer_conn.error()).context("open " + path));
    if (auto r = configure_connection(*writer_conn, false); !r) return fail(std::move(r.error()));
    if (auto r = run_migrations(*writer_conn); !r) return fail(std::move(r.error()));
    // After a failed sync Linux may still hold frames of the log that never reached the
    // disk, readable as if they had: new frames behind them would be lost with them at a
    // power cut. So the log is settled into the database file before anything is written.
    auto settled = writer_conn->checkpoint_all();
    if (!settled) {
        std::string text = std::string(settle_failed_text) + " (" + settled.error().full() + ")";
        return fail(std::move(settled.error()).context(std::move(text)));
    }
    if (!*settled) return fail(std::string(settle_busy_text));

    auto channel = std::make_shared<WriterChannel>(writer_queue_capacity);
    auto sender = std::make_shared<detail::WriterSender>(channel);
    auto halt = std::make_shared<WriterHalt>();
    try {
        // The hold goes with the thread's callable, once the connection has closed.
        std::thread thread([hold, conn = std::move(*writer_conn), channel, halt]() mutable {
            // Linux keeps 15 bytes of a thread name: "cbt-sqlite-writer" shows as "cbt-sqlite-writ".
            pthread_setname_np(pthread_self(), "cbt-sqlite-writ");
            db_writer_thread(std::move(conn), std::move(channel), std::move(halt));
        });
        thread.detach();
    } catch (const std::system_error& e) {
        return fail(Error(e.what()).context("spawn writer thread"));
    }

    const unsigned n = read_pool_size == 0 ? 1 : read_pool_size;
    std::vector<sql::Connection> readers;
    readers.reserve(n);
    for (unsigned i = 0; i < n; ++i) {
        auto conn = sql::Connection::open(path);
        if (!conn) return fail(std::move(conn.error()).context("open read conn"));
        if (auto r = configure_connection(*conn, true); !r) return fail(std::move(r.error()));
        readers.push_back(std::move(*conn));
    }

    Db db;
    db.path_ = path;
    db.writer_ = std::move(sender);
    db.readers_ = std::make_shared<ReaderPool>(std::move(readers), std::move(hold));
    db.halt_ = std::move(halt);
    db.closed_ = std::move(closed);
    return db;
}

}  // namespace quorvex
