#include <atomic>
#include <future>
#include <latch>
#include <thread>
#include <vector>

#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>

#include "db/db.hpp"
#include "test_support.hpp"
#include "writer_hold.hpp"

using namespace quorvex;

namespace {

// A runtime like the host's: an io_context on its own thread, kept alive by a work guard.
class DbTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto db = open_db(dir.file("exam.db"), 1);
        ASSERT_TRUE(db) << db.error().full();
        this->db = std::move(*db);
        runner = std::thread([this] { io.run(); });
    }
    void TearDown() override {
        guard.reset();
        runner.join();
    }

    // Runs a coroutine on the io_context and waits for its value.
    template <class T>
    T run(asio::awaitable<T> task) {
        std::promise<T> done;
        asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T v) {
            if (e) done.set_exception(e);
            else done.set_value(std::move(v));
        });
        return done.get_future().get();
    }

    Result<std::int64_t> count(const std::string& sql) {
        return run(db.read([sql](sql::Connection& c) -> Result<std::int64_t> {
            auto st = c.prepare(sql);
            if (!st) return fail(st.error());
            auto row = st->step();
            if (!row) return fail(row.error());
            return sqlite3_column_int64(st->handle(), 0);
        }));
    }

    test::TempDir dir;
    Db db;
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
    std::thread runner;
};

auto exec_job(std::string sql) {
    return [sql = std::move(sql)](sql::Connection& c) -> Result<void> { return c.exec(sql); };
}

}  // namespace

TEST_F(DbTest, OpenCreatesAMigratedFileWithItsSettings) {
    EXPECT_TRUE(std::filesystem::exists(dir.file("exam.db")));
    EXPECT_EQ(count("PRAGMA user_version"), 14);
    auto settings = run(db.read([](sql::Connection& c) -> Result<std::string> {
        std::string out;
        for (const char* p : {"PRAGMA journal_mode", "PRAGMA synchronous", "PRAGMA foreign_keys",
                              "PRAGMA temp_store", "PRAGMA query_only"}) {
            auto st = c.prepare(p);
            if (!st) return fail(st.error());
            if (auto r = st->step(); !r) return fail(r.error());
            out += reinterpret_cast<const char*>(sqlite3_column_text(st->handle(), 0));
            out += ' ';
        }
        return out;
    }));
    // WAL, NORMAL (1), foreign keys on, MEMORY (2), query-only on the read side.
    EXPECT_EQ(settings, "wal 1 1 2 1 ");
    EXPECT_EQ(db.readers().idle(), 1u);  // a pool size of 0 or 1 gives one reader
}

TEST(DbOpenTest, ReportsThePathItCouldNotOpen) {
    test::TempDir dir;
    const std::string path = dir.file("missing-folder/exam.db");
    auto db = open_db(path, 4);
    ASSERT_FALSE(db);
    EXPECT_EQ(db.error().message(), "open " + path);
    EXPECT_EQ(db.error().chain().back(), "unable to open database file");

    auto zero = open_db(dir.file("zero.db"), 0);
    ASSERT_TRUE(zero);
    EXPECT_EQ(zero->readers().idle(), 1u);
}

TEST(DbOpenTest, RefusesToStartWithoutWriteAheadLogging) {
    // The dot-file locking VFS has no shared memory, so SQLite keeps the rollback journal.
    test::TempDir dir;
    auto db = open_db("file:" + dir.file("exam.db") + "?vfs=unix-dotfile", 1);
    ASSERT_FALSE(db);
    EXPECT_EQ(db.error().full(),
              "the database cannot use write-ahead logging here (journal mode \"delete\"); keep it in a folder on "
              "a local disk");
}

// Another program keeping the log in use (here a reader left in its transaction) is no
// failing disk: the start says the database is in use, not to move it to another disk.
TEST(DbOpenTest, ALogKeptInUseByAnotherProgramIsNamedAsSuch) {
    test::TempDir dir;
    const std::string path = dir.file("exam.db");
    auto first = open_db(path, 1);
    ASSERT_TRUE(first) << first.error().full();
    ASSERT_TRUE(block_on(first->write(exec_job("INSERT INTO Subject (id, name) VALUES ('s', 'Maths')"))));
    auto reader = sql::Connection::open(path);
    ASSERT_TRUE(reader);
    ASSERT_TRUE(reader->exec("BEGIN; SELECT count(*) FROM Subject"));

    auto second = open_db(path, 1);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().full(), settle_busy_text);
}

TEST_F(DbTest, TheWriterCheckpointsTheLogItself) {
    // SQLite's own checkpoint inside a commit is off; without the writer's, the log would
    // hold every write below.
    ASSERT_TRUE(run(db.write(exec_job("CREATE TABLE pad (b BLOB)"))));
    for (int i = 0; i < 8; ++i) ASSERT_TRUE(run(db.write(exec_job("INSERT INTO pad VALUES (zeroblob(2000000))"))));
    const auto log_size = std::filesystem::file_size(dir.file("exam.db-wal"));
    EXPECT_LT(log_size, 4 * 2000000u);  // at most the frames of the writes since a checkpoint
    EXPECT_FALSE(db.write_halt());
}

TEST_F(DbTest, ReadConnectionsRefuseWrites) {
    auto r = run(db.read(exec_job("INSERT INTO Subject (id, name) VALUES ('s', 'Maths')")));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "attempt to write a readonly database");
    EXPECT_EQ(count("SELECT count(*) FROM Subject"), 0);
}

TEST_F(DbTest, ReadErrorsComeBackWithoutContext) {
    auto bad = run(db.read([](sql::Connection& c) -> Result<int> {
        auto st = c.prepare("SELECT nope FROM Subject");
        if (!st) return fail(st.error());
        return 1;
    }));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().full(), "no such column: nope");

    auto thrown = run(db.read([](sql::Connection&) -> Result<int> { throw std::runtime_error("boom"); }));
    ASSERT_FALSE(thrown);
    EXPECT_EQ(thrown.error().message(), "read task join error: boom");
    EXPECT_EQ(db.readers().idle(), 1u);  // the connection came back all the same
}

TEST_F(DbTest, SecondReadWaitsForTheOnlyConnection) {
    test::Gate first_started, release;
    std::atomic<int> order{0};
    auto first = std::async(std::launch::async, [&] {
        return run(db.read([&, until = release.opened()](sql::Connection& c) -> Result<sqlite3*> {
            first_started.open();
            until.wait();
            order = order * 10 + 1;
            return c.handle();
        }));
    });
    std::future<Result<sqlite3*>> second;
    const auto let_go = test::on_exit([&] { release.open(); });
    ASSERT_EQ(first_started.opened().wait_for(test::wait_limit), std::future_status::ready);
    second = std::async(std::launch::async, [&] {
        return run(db.read([&](sql::Connection& c) -> Result<sqlite3*> {
            order = order * 10 + 2;
            return c.handle();
        }));
    });
    EXPECT_EQ(second.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    release.open();
    const auto a = first.get(), b = second.get();
    ASSERT_TRUE(a && b);
    EXPECT_EQ(*a, *b);
    EXPECT_EQ(order, 12);
}

TEST(ReaderPoolTest, LendsTheMostRecentlyReturnedConnection) {
    std::vector<sql::Connection> conns;
    for (int i = 0; i < 2; ++i) conns.push_back(*sql::Connection::open(":memory:"));
    ReaderPool pool(std::move(conns));
    sql::Connection a = checkout_reader(pool);
    sql::Connection b = checkout_reader(pool);
    sqlite3* const b_handle = b.handle();
    checkin_reader(pool, std::move(a));
    checkin_reader(pool, std::move(b));
    EXPECT_EQ(checkout_reader(pool).handle(), b_handle);
}

TEST_F(DbTest, WritesRunInArrivalOrderAndFailuresDoNotStopTheWriter) {
    ASSERT_TRUE(run(db.write(exec_job("CREATE TABLE log (n INTEGER)"))));
    std::vector<std::future<Result<void>>> pending;
    for (int i = 0; i < 20; ++i) {
        pending.push_back(std::async(std::launch::async, [this, i] {
            return run(db.write(exec_job("INSERT INTO log VALUES (" + std::to_string(i) + ")")));
        }));
        pending.back().wait();  // arrival order is the order they were sent in
    }
    auto failed = run(db.write(exec_job("INSERT INTO Nope VALUES (1)")));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().full(), "no such table: Nope");
    auto after = run(db.write([](sql::Connection& c) -> Result<std::int64_t> {
        if (auto r = c.exec("INSERT INTO log VALUES (20)"); !r) return fail(r.error());
        return c.last_insert_rowid();
    }));
    ASSERT_TRUE(after);
    EXPECT_EQ(*after, 21);
    EXPECT_EQ(count("SELECT group_concat(n) = '0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20' "
                    "FROM (SELECT n FROM log ORDER BY rowid)"),
              1);
}

TEST_F(DbTest, FullQueueParksSendersAndKeepsTheirOrder) {
    ASSERT_TRUE(run(db.write(exec_job("CREATE TABLE log (n INTEGER)"))));
    const int extra = static_cast<int>(writer_queue_capacity) + 3;
    std::atomic<int> sent{0}, done{0};
    test::WriterHold hold(db);
    // However the test ends, the writes sent are answered before the counts they keep go.
    const auto let_go = test::on_exit([&] {
        hold.release();
        while (done != sent) std::this_thread::yield();
    });
    ASSERT_TRUE(hold.holding());

    for (int i = 0; i < extra; ++i) {
        ++sent;
        asio::co_spawn(io, [&, i]() -> asio::awaitable<void> {
            auto r = co_await db.write(exec_job("INSERT INTO log VALUES (" + std::to_string(i) + ")"));
            EXPECT_TRUE(r);
            ++done;
        }, asio::detached);
    }
    ASSERT_TRUE(test::eventually([&] { return db.queued_writes() + db.parked_writes() == std::size_t(extra); }));
    EXPECT_EQ(db.queued_writes(), writer_queue_capacity);
    EXPECT_EQ(db.parked_writes(), 3u);

    hold.release();
    ASSERT_TRUE(test::eventually([&] { return done == extra; }));
    EXPECT_EQ(count("SELECT count(*) FROM (SELECT n, row_number() OVER (ORDER BY rowid) - 1 AS k FROM log) WHERE n = k"),
              extra);
}

TEST_F(DbTest, AWriteNobodyWaitsForIsStillApplied) {
    std::latch release(1);
    asio::co_spawn(io, db.write([&](sql::Connection&) -> Result<void> {
        release.wait();
        return ok();
    }), asio::detached);
    asio::co_spawn(io, db.write(exec_job("INSERT INTO Subject (id, name) VALUES ('s1', 'Maths')")), asio::detached);
    release.count_down();
    // A later write is applied after it, so its reply means the detached one ran too.
    ASSERT_TRUE(run(db.write(exec_job("SELECT 1"))));
    EXPECT_EQ(count("SELECT count(*) FROM Subject WHERE id = 's1'"), 1);
}

TEST_F(DbTest, AJobThatThrowsAnswersDroppedReply) {
    auto r = run(db.write([](sql::Connection&) -> Result<int> { throw std::runtime_error("bad job"); }));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "writer dropped reply");
    EXPECT_TRUE(run(db.write(exec_job("SELECT 1"))));
}

TEST(WriterChannelTest, WriterThreadEndsWhenEverySenderIsGone) {
    auto channel = std::make_shared<WriterChannel>(4);
    auto sender = std::make_shared<detail::WriterSender>(channel);
    std::atomic<int> ran{0};
    std::thread writer(db_writer_thread, *sql::Connection::open(":memory:"), channel, std::make_shared<WriterHalt>());
    ASSERT_TRUE(channel->send({[&](sql::Connection&) -> WriterReply {
                                   ++ran;
                                   return {};
                               },
                               Durability::synced, {}}));
    sender.reset();  // the last sending end: the thread drains the queue and ends
    writer.join();
    EXPECT_EQ(ran, 1);
    EXPECT_FALSE(channel->send({[&](sql::Connection&) -> WriterReply {
                                    ++ran;
                                    return {};
                                },
                                Durability::synced, {}}));  // receiver gone
    EXPECT_EQ(ran, 1);
}

TEST(CachedStatementTest, ComesBackResetAndStaysIndependentWhileOut) {
    auto conn = *sql::Connection::open(":memory:");
    ASSERT_TRUE(conn.exec("CREATE TABLE t (n INTEGER); INSERT INTO t VALUES (1), (2), (3);"));
    constexpr std::string_view text = "SELECT n FROM t WHERE n >= ?1 ORDER BY n";
    auto first_n = [](sql::Statement& st) {
        EXPECT_EQ(st.step(), Result<bool>(true));
        return *st.row().integer("n");
    };
    sqlite3_stmt* kept = nullptr;
    {
        auto st = *conn.prepare_cached(text);
        kept = st.handle();
        st.bind(1, std::int64_t{2});
        EXPECT_EQ(first_n(st), 2);
        // The same text while the kept one is out mid-read: a statement of its own.
        auto nested = *conn.prepare_cached(text);
        EXPECT_NE(nested.handle(), kept);
        nested.bind(1, std::int64_t{3});
        EXPECT_EQ(first_n(nested), 3);
        EXPECT_EQ(first_n(st), 3);  // the outer read carries on where it was
    }
    // Handed back reset with no bindings left: an unbound ?1 is NULL, so no row matches.
    auto again = *conn.prepare_cached(text);
    EXPECT_EQ(again.handle(), kept);
    EXPECT_EQ(again.step(), Result<bool>(false));
    again.reset();
    again.bind(1, std::int64_t{1});
    EXPECT_EQ(first_n(again), 1);

    // A text SQLite refuses is not kept: the error comes back each time.
    for (int i = 0; i < 2; ++i) EXPECT_FALSE(conn.prepare_cached("SELECT nope FROM nowhere"));
}
