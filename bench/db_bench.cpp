// What the Db handle costs over SQLite itself: write round trips through the writer
// thread and reads through the pool, beside the same statements on a bare connection
// with the same settings in one loop. A write through the writer answers once the log is
// synced, so its bare twin syncs the log after each insert too. Prints each pair's ratio.
#include <filesystem>
#include <iostream>
#include <map>

#include <benchmark/benchmark.h>

#include "db/db.hpp"
#include "db/records.hpp"
#include "lib/log.hpp"
#include "lib/uuid.hpp"

using namespace quorvex;

namespace {

const char* insert_sql = "INSERT INTO AnswerJournal (sessionId, seq, payload, applied, createdAt) "
                         "VALUES (?1, ?2, '[]', 0, '2024-05-01T08:00:00+00:00')";
const char* select_sql = "SELECT * FROM OfflineExamSession WHERE id = ?1";

struct Fixture {
    std::filesystem::path dir = std::filesystem::temp_directory_path() / ("quorvex-bench-" + new_uuid_v4());
    std::string path;
    Db db;

    Fixture() {
        std::filesystem::create_directories(dir);
        path = (dir / "exam.db").string();
        log::set_level(spdlog::level::warn);
        db = *lock_and_open_db(path, 4);
        auto conn = *sql::Connection::open(path);
        (void)conn.exec(
            "INSERT INTO OfflineExam (id, name, startDate, endDate, duration, totalMark) "
            "VALUES ('e1', 'Maths', '2024-05-01', '2024-05-01', 60, 10);"
            "INSERT INTO OfflineExamSession (id, examId, studentId, timeStarted, timeLeft, lastSavedAt, status, "
            "answers, createdAt, updatedAt) VALUES ('s1', 'e1', 'st1', '2024-05-01T08:00:00+00:00', 3600, "
            "'2024-05-01T08:00:00+00:00', 'in_progress', '[{\"questionId\":\"q1\",\"answer\":\"2\"}]', "
            "'2024-05-01T08:00:00+00:00', '2024-05-01T08:00:00+00:00')");
    }
    ~Fixture() {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

Result<void> insert_one(sql::Connection& c, std::int64_t seq) {
    auto st = c.prepare(insert_sql);
    if (!st) return fail(st.error());
    st->bind_all("s1", seq);
    return st->run();
}

Result<ExamSession> read_one(sql::Connection& c) {
    auto st = c.prepare(select_sql);
    if (!st) return fail(st.error());
    st->bind(1, "s1");
    auto row = st->step();
    if (!row) return fail(row.error());
    return session_from_row(st->row());
}

void BM_DbWrite(benchmark::State& state) {
    auto& f = fixture();
    block_on([&]() -> asio::awaitable<int> {
        std::int64_t seq = 0;
        for (auto _ : state) {
            auto r = co_await f.db.write([s = ++seq](sql::Connection& c) { return insert_one(c, s); });
            if (!r) state.SkipWithError(r.error().message().c_str());
        }
        co_return 0;
    }());
}

void BM_BareWrite(benchmark::State& state) {
    auto& f = fixture();
    auto conn = *sql::Connection::open(f.path);
    (void)configure_connection(conn, false);
    std::int64_t seq = 0;
    for (auto _ : state)
        if (auto r = insert_one(conn, ++seq); !r) state.SkipWithError(r.error().message().c_str());
}

void BM_BareWriteSynced(benchmark::State& state) {
    auto& f = fixture();
    auto conn = *sql::Connection::open(f.path);
    (void)configure_connection(conn, false);
    std::int64_t seq = 0;
    for (auto _ : state) {
        if (auto r = insert_one(conn, ++seq); !r) state.SkipWithError(r.error().message().c_str());
        if (auto r = conn.sync_log(); !r) state.SkipWithError(r.error().message().c_str());
    }
}

void BM_DbRead(benchmark::State& state) {
    auto& f = fixture();
    block_on([&]() -> asio::awaitable<int> {
        for (auto _ : state) {
            auto r = co_await f.db.read(read_one);
            if (!r) state.SkipWithError(r.error().message().c_str());
        }
        co_return 0;
    }());
}

void BM_BareRead(benchmark::State& state) {
    auto& f = fixture();
    auto conn = *sql::Connection::open(f.path);
    (void)configure_connection(conn, true);
    for (auto _ : state)
        if (auto r = read_one(conn); !r) state.SkipWithError(r.error().message().c_str());
}

BENCHMARK(BM_DbWrite)->UseRealTime();
BENCHMARK(BM_BareWrite)->UseRealTime();
BENCHMARK(BM_BareWriteSynced)->UseRealTime();
BENCHMARK(BM_DbRead)->UseRealTime();
BENCHMARK(BM_BareRead)->UseRealTime();

// Keeps each benchmark's time per operation so the ratios can be printed after the table.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& r : runs)
            if (r.run_type == Run::RT_Iteration && !r.error_occurred)
                per_op[r.benchmark_name()] = r.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> per_op;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    auto ratio = [&](const char* db, const char* bare, const char* what) {
        auto a = reporter.per_op.find(db), b = reporter.per_op.find(bare);
        if (a == reporter.per_op.end() || b == reporter.per_op.end() || b->second == 0) return;
        std::cout << what << ": Db " << a->second << " vs bare " << b->second << " per op (same unit), ratio "
                  << a->second / b->second << "x\n";
    };
    ratio("BM_DbWrite/real_time", "BM_BareWriteSynced/real_time", "write round trip (synced)");
    ratio("BM_DbWrite/real_time", "BM_BareWrite/real_time", "write round trip against an insert without sync");
    ratio("BM_DbRead/real_time", "BM_BareRead/real_time", "session row read");
    benchmark::Shutdown();
}
