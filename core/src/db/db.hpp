// Db: the one handle to "exam.db". One write connection owned by the thread
// "cbt-sqlite-writer", which runs write jobs one at a time in arrival order from a
// bounded queue of 1024; a pool of read connections lent, most recently returned first,
// to reads on the blocking pool. Copies share the same handle; the writer thread ends
// once every copy is gone and its queue is drained.
// A write that changed the database answers only once its commits are on disk: commits
// run with synchronous=NORMAL, and the writer syncs the log once for the group of jobs
// that ran while others waited, then sends their replies. The writer also runs the
// checkpoints, after a group's sync. Once a sync fails (the group's or a checkpoint's)
// the disk may have dropped bytes that later syncs will not bring back, so the writer
// stops: every later job is refused unrun until the host restarts and recovers the log.
#pragma once

#include <utility>  // before Asio, see runtime.hpp

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <boost/asio/async_result.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/post.hpp>

#include "db/sqlite.hpp"
#include "lib/fd.hpp"
#include "lib/runtime.hpp"

namespace quorvex {

inline constexpr std::size_t writer_queue_capacity = 1024;
// Most replies one sync covers, so a queue that never empties still gets its replies.
inline constexpr std::size_t writer_sync_group = 64;
inline constexpr int busy_timeout_ms = 10000;
// The log length at which the writer checkpoints (SQLite's own default).
inline constexpr int checkpoint_frames = 1000;

inline constexpr std::string_view writes_stopped_text =
    "saving stopped: the disk failed to store data; the host must be restarted";
// The start's first write: what the log holds goes into the database file and onto the
// disk before anything is acknowledged, so nothing a failed sync left only in the
// system's cache can take later saves down with it at a power cut.
inline constexpr std::string_view settle_failed_text =
    "the disk failed to store the database at start-up; move exam.db with its exam.db-wal to a healthy disk, or "
    "restore a snapshot";
// Another program kept the log in use through the busy timeout: nothing is wrong with the disk.
inline constexpr std::string_view settle_busy_text =
    "another program is using exam.db, so the start could not settle its log; close that program and start again";

// What a handle holds until its last connection has closed: the database's lock, and the
// signal that it is released.
struct DbFileHold {
    Fd lock;
    std::promise<void> released;
    explicit DbFileHold(Fd held) : lock(std::move(held)) {}
    ~DbFileHold() {
        lock.reset();
        released.set_value();
    }
};

class ReaderPool {
public:
    explicit ReaderPool(std::vector<sql::Connection> connections, std::shared_ptr<DbFileHold> hold = nullptr)
        : hold_(std::move(hold)), connections_(std::move(connections)) {}

    std::size_t idle() const {
        std::lock_guard lock(mutex_);
        return connections_.size();
    }

private:
    friend sql::Connection checkout_reader(ReaderPool& pool);
    friend void checkin_reader(ReaderPool& pool, sql::Connection connection);

    std::shared_ptr<DbFileHold> hold_;  // first, so it goes after the connections
    mutable std::mutex mutex_;
    std::condition_variable available_;
    std::vector<sql::Connection> connections_;
};

// Waits as long as it takes for an idle connection; takes the most recently returned.
sql::Connection checkout_reader(ReaderPool& pool);
void checkin_reader(ReaderPool& pool, sql::Connection connection);

// When a write answers: once its commits are on disk (the rule), or as soon as they are
// made, for values a power cut may take back because they are written again soon anyway.
enum class Durability { synced, committed };

// Sends a job's reply; given the outcome of the sync it waited for (ok when it waited for none).
using WriterReply = std::move_only_function<void(const Result<void>& synced)>;

// A job for the writer thread, run at most once with the write connection. It hands back
// its reply unsent (empty when the job threw: the caller hears "writer dropped reply").
// A job the stopped writer will not run is answered through `refuse` instead.
struct WriterJob {
    std::move_only_function<WriterReply(sql::Connection&)> run;
    Durability durability = Durability::synced;
    std::move_only_function<void(const Error&)> refuse;
};

// Why the writer stopped, once it has: set by the writer thread, read by anyone.
class WriterHalt {
public:
    void set(Error failure);
    std::optional<Error> get() const;

private:
    mutable std::mutex mutex_;
    std::optional<Error> failure_;
};

// The writer's bounded queue. Senders beyond its capacity are parked in arrival order
// (they are suspended awaiting their reply anyway) and move in as places free up.
class WriterChannel {
public:
    explicit WriterChannel(std::size_t capacity) : capacity_(capacity) {}

    // False when the receiving end is gone; the job is then dropped unrun.
    bool send(WriterJob job);
    // Blocks for the next job; empty once every sender is gone and nothing is queued.
    std::optional<WriterJob> receive();
    // The next job if one is queued; never waits.
    std::optional<WriterJob> try_receive();

    void add_sender();
    void drop_sender();
    void drop_receiver();

    std::size_t queued() const;
    std::size_t parked() const;

private:
    WriterJob pop_locked();

    mutable std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<WriterJob> queue_;
    std::deque<WriterJob> parked_;
    std::size_t capacity_;
    std::size_t senders_ = 0;
    bool receiver_alive_ = true;
};

void db_writer_thread(sql::Connection connection, std::shared_ptr<WriterChannel> channel,
                      std::shared_ptr<WriterHalt> halt);

Result<void> configure_connection(sql::Connection& connection, bool read_only);

namespace detail {

// The sending end; the last one to go closes the channel.
struct WriterSender {
    explicit WriterSender(std::shared_ptr<WriterChannel> ch) : channel(std::move(ch)) { channel->add_sender(); }
    ~WriterSender() { channel->drop_sender(); }
    WriterSender(const WriterSender&) = delete;
    WriterSender& operator=(const WriterSender&) = delete;
    std::shared_ptr<WriterChannel> channel;
};

// One-shot reply: hands the result to the waiting coroutine on its own executor.
// Dropped without a value, it answers "writer dropped reply".
template <class R, class Handler>
class Reply {
public:
    explicit Reply(Handler h) : handler_(std::move(h)) {}
    Reply(const Reply&) = delete;
    Reply& operator=(const Reply&) = delete;
    ~Reply() {
        if (handler_) complete(R(std::unexpected(Error("writer dropped reply"))));
    }
    void complete(R result) {
        auto h = std::move(*handler_);
        handler_.reset();
        post_completion(std::move(h), std::move(result));
    }

private:
    std::optional<Handler> handler_;
};

template <class F>
using JobResult = std::invoke_result_t<F&, sql::Connection&>;

}  // namespace detail

class Db {
public:
    const std::string& path() const { return path_; }

    // Runs `query` (Connection& -> Result<T>) on a lent read connection on the blocking pool.
    template <class F>
    asio::awaitable<detail::JobResult<F>> read(F query) const {
        using R = detail::JobResult<F>;
        // Not a coroutine itself: async_initiate hands back the awaitable, which keeps the
        // pool alive through its captured copy.
        return asio::async_initiate<const asio::use_awaitable_t<>, void(R)>(
            [pool = readers_](auto handler, F q) {
                asio::post(blocking_pool(), [pool, q = std::move(q), h = std::move(handler)]() mutable {
                    R result = run_read<R>(*pool, q);
                    post_completion(std::move(h), std::move(result));
                });
            },
            asio::use_awaitable, std::move(query));
    }

    // Hands `job` (Connection& -> Result<T>) to the writer thread and awaits its result,
    // which comes once the job's commits are on disk (see Durability). A failed sync turns
    // a success into the writer's stop (see write_halt). Once sent, the job runs even if the
    // caller stops waiting, unless the writer has stopped.
    template <class F>
    asio::awaitable<detail::JobResult<F>> write(F job, Durability durability = Durability::synced) const {
        using R = detail::JobResult<F>;
        return asio::async_initiate<const asio::use_awaitable_t<>, void(R)>(
            [channel = writer_->channel, durability](auto handler, F j) {
                using Handler = decltype(handler);
                auto reply = std::make_shared<detail::Reply<R, Handler>>(std::move(handler));
                auto run = [reply, j = std::move(j)](sql::Connection& c) mutable -> WriterReply {
                    std::optional<R> result;
                    try {
                        result.emplace(j(c));
                    } catch (...) {
                        return {};  // the reply is dropped: "writer dropped reply"
                    }
                    return [reply, r = std::move(*result)](const Result<void>& synced) mutable {
                        if (r && !synced) r = R(std::unexpected(synced.error()));
                        reply->complete(std::move(r));
                    };
                };
                auto refuse = [reply](const Error& stopped) { reply->complete(R(std::unexpected(stopped))); };
                if (!channel->send(WriterJob{std::move(run), durability, std::move(refuse)}))
                    reply->complete(R(std::unexpected(Error("writer task is gone"))));
            },
            asio::use_awaitable, std::move(job));
    }

    // Queue depth, for tests and benchmarks.
    std::size_t queued_writes() const { return writer_->channel->queued(); }
    std::size_t parked_writes() const { return writer_->channel->parked(); }
    const ReaderPool& readers() const { return *readers_; }
    // Why the writer stopped taking writes (writes_stopped_text over the failure), if it has.
    std::optional<Error> write_halt() const { return halt_->get(); }

private:
    friend Result<Db> open_db(const std::string& path, unsigned read_pool_size, Fd lock);
    friend void close_db(Db db);

    template <class R, class F>
    static R run_read(ReaderPool& pool, F& query) {
        sql::Connection conn = checkout_reader(pool);
        std::optional<R> result;
        std::string failure;
        try {
            result.emplace(query(conn));
        } catch (const std::exception& e) {
            failure = e.what();
        } catch (...) {
            failure = "unknown failure";
        }
        checkin_reader(pool, std::move(conn));
        if (!result) return R(std::unexpected(Error("read task join error: " + failure)));
        return std::move(*result);
    }

    std::string path_;
    std::shared_ptr<detail::WriterSender> writer_;
    std::shared_ptr<ReaderPool> readers_;
    std::shared_ptr<WriterHalt> halt_;
    std::shared_future<void> closed_;
};

// Only one program writes exam.db: each holds an exclusive lock on the file beside it named
// as the database with ".lock" added, from before it opens the database until its last
// connection has closed.
std::filesystem::path db_lock_path(const std::string& db_path);
// Found held, the lock is refused with this text, its path following in parentheses; the
// caller neither waits nor touches the database.
inline constexpr std::string_view db_in_use_text = "exam.db is in use by another Quorvex program";
Result<Fd> lock_db(const std::string& db_path);

// Opens the write connection, brings the schema up to date, starts the writer thread and
// opens `read_pool_size` read connections (at least one). `lock` (from lock_db) is held
// until the handle's last connection has closed.
Result<Db> open_db(const std::string& path, unsigned read_pool_size, Fd lock = Fd());

// lock_db, then open_db with the lock: how a program other than the host opens exam.db.
Result<Db> lock_and_open_db(const std::string& path, unsigned read_pool_size);

// Drops `db`, which must be the handle's last copy, and waits until its queued writes have
// run, its connections are closed and its lock is released.
void close_db(Db db);

}  // namespace quorvex
