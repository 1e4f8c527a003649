// One call of each command the admin console polls, through the real body, a Shell and a
// HostState, over a hall of 1,000 students each with a session of the exam (as the load
// driver's hall has once every student has started). Beside it, the submissions statement
// alone on a bare read connection, so the hop to the pool and the JSON can be told apart.
#include <utility>  // before Asio, see runtime.hpp

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "admin/hall_stats.hpp"
#include "admin/submissions.hpp"
#include "db/db.hpp"
#include "db/json_forms.hpp"
#include "db/records.hpp"
#include "lib/log.hpp"
#include "lib/timestamp.hpp"
#include "lib/uuid.hpp"
#include "shell.hpp"
#include "state.hpp"

using namespace quorvex;

namespace {

constexpr int students = 1000;
constexpr int questions = 10;
const std::string exam_id = "e-load";

template <class... Args>
Result<void> run_sql(sql::Connection& c, std::string_view text, const Args&... args) {
    auto st = c.prepare(text);
    if (!st) return fail(std::move(st.error()));
    st->bind_all(args...);
    return st->run();
}

// The rows the host itself would hold mid-exam: every session saved with a graded list of
// ten answers, one in ten already submitted.
Result<void> seed(sql::Connection& c) {
    auto tx = sql::Transaction::begin(c);
    if (!tx) return fail(std::move(tx.error()));
    const Instant now = now_utc();
    const std::string stamp = format_rfc3339(now);
    const std::string from = stamp.substr(0, 10);
    const std::string to = format_rfc3339(now + std::chrono::days(30)).substr(0, 10);
    if (auto r = run_sql(c,
                         "INSERT INTO OfflineExam (id, name, startDate, endDate, duration, totalMark, hasPin, "
                         "questionCount) VALUES (?1, 'Load', ?2, ?3, 600, ?4, 0, ?4)",
                         exam_id, from, to, static_cast<std::int64_t>(questions));
        !r)
        return r;
    std::vector<Answer> graded;
    for (int k = 0; k < questions; ++k) {
        char q[16];
        std::snprintf(q, sizeof q, "q%02d", k + 1);
        graded.push_back({q, "1", true, 1.0, {}});
    }
    const std::string answers = answers_to_json(graded);
    for (int i = 0; i < students; ++i) {
        char name[24];
        std::snprintf(name, sizeof name, "load%05d", i);
        const std::string sid = std::string("st-") + name;
        if (auto r = run_sql(c,
                             "INSERT INTO Student (id, username, firstName, lastName, isPublic, approved) "
                             "VALUES (?1, ?2, 'Load', ?2, 0, 1)",
                             sid, std::string(name));
            !r)
            return r;
        const std::string status = i % 10 == 0 ? "submitted" : "in_progress";
        if (auto r = run_sql(c,
                             "INSERT INTO OfflineExamSession (id, examId, studentId, timeStarted, timeLeft, "
                             "lastSavedAt, status, answers, totalScore, createdAt, updatedAt) "
                             "VALUES (?1, ?2, ?3, ?4, 30000, ?4, ?5, ?6, 10, ?4, ?4)",
                             new_uuid_v4(), exam_id, sid, stamp, status, answers);
            !r)
            return r;
    }
    return tx->commit();
}

struct Hall {
    std::filesystem::path dir = std::filesystem::temp_directory_path() / ("quorvex-bench-" + new_uuid_v4());
    std::string path;
    std::shared_ptr<Shell> shell = std::make_shared<Shell>("http://127.0.0.1");

    Hall() {
        log::set_level(spdlog::level::warn);
        std::filesystem::create_directories(dir);
        path = (dir / "exam.db").string();
        auto db = lock_and_open_db(path, 4);
        if (!db) throw std::runtime_error(db.error().full());
        if (auto r = block_on(db->write(seed)); !r) throw std::runtime_error(r.error().full());
        RunningHost host;
        host.state = std::make_shared<HostState>(*db, dir / "cbt-assets", 4001);
        shell->store_host(std::move(host));
    }
    ~Hall() {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
};

Hall& hall() {
    static Hall h;
    return h;
}

template <class Call>
void run_body(benchmark::State& state, Call call) {
    auto& h = hall();
    block_on([&]() -> asio::awaitable<int> {
        for (auto _ : state) {
            auto op = call(h.shell);
            auto answer = co_await std::move(op);
            if (!answer) state.SkipWithError(answer.error().message().c_str());
            benchmark::DoNotOptimize(answer);
        }
        co_return 0;
    }());
}

void BM_ExamSubmissions(benchmark::State& state) {
    run_body(state, [](std::shared_ptr<Shell> s) { return admin::exam_submissions(std::move(s), exam_id); });
}

void BM_HallStats(benchmark::State& state) {
    run_body(state, [](std::shared_ptr<Shell> s) { return admin::hall_stats(std::move(s), std::nullopt); });
}

void BM_ExamRosterQueryBare(benchmark::State& state) {
    auto& h = hall();
    auto conn = *sql::Connection::open(h.path);
    (void)configure_connection(conn, true);
    for (auto _ : state) {
        auto rows = admin::exam_roster_query(conn, exam_id);
        if (!rows) state.SkipWithError(rows.error().message().c_str());
        benchmark::DoNotOptimize(rows);
    }
}

BENCHMARK(BM_ExamSubmissions)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_HallStats)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ExamRosterQueryBare)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
