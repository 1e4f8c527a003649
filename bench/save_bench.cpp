// What one save costs the writer as its batch grows: the merge alone over batches of
// made-up question ids (what a hostile autosave sent before the bound refused it), and a
// whole save of a 2 MiB batch through the save routine (journal row, merge, grading, session
// update and the sync before the answer).
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "db/db.hpp"
#include "db/records.hpp"
#include "grading.hpp"
#include "lib/log.hpp"
#include "lib/uuid.hpp"
#include "save.hpp"
#include "state.hpp"

using namespace quorvex;

namespace {

constexpr int exam_questions = 10;

Answer answer(std::string key, std::string text) { return Answer{std::move(key), std::move(text), {}, {}, {}}; }

Exam ten_question_exam() {
    Exam e;
    e.totalMark = exam_questions;
    for (int k = 1; k <= exam_questions; ++k) {
        Question q;
        q.id = "q" + std::to_string(k);
        q.questionId = "bank-" + std::to_string(k);
        q.type = QuestionType::objective;
        q.options = {Option_{"a", true, {}}, Option_{"b", false, {}}};
        e.questions.push_back(std::move(q));
    }
    return e;
}

// The merge of a batch of `n` answers, each to a question the exam does not have, into a
// session holding as many: the batch the attacker sent.
void BM_MergeMadeUpAnswers(benchmark::State& state) {
    const Exam exam = ten_question_exam();
    const auto n = static_cast<std::size_t>(state.range(0));
    std::vector<Answer> stored, batch;
    for (std::size_t i = 0; i < n; ++i) {
        stored.push_back(answer("old-" + std::to_string(i), ""));
        batch.push_back(answer("x" + std::to_string(i), ""));
    }
    for (auto _ : state) {
        state.PauseTiming();  // the copies are the bench's own, not the save's
        std::vector<Answer> merged = stored;
        std::vector<Answer> incoming = batch;
        state.ResumeTiming();
        merge_answers(merged, std::move(incoming), exam);
        benchmark::DoNotOptimize(merged.data());
    }
    state.SetComplexityN(static_cast<benchmark::IterationCount>(n));
}

// A host over a temp database with one exam of ten questions and one session.
struct Hall {
    std::filesystem::path dir = std::filesystem::temp_directory_path() / ("quorvex-bench-" + new_uuid_v4());
    std::shared_ptr<HostState> state;

    Hall() {
        log::set_level(spdlog::level::warn);
        std::filesystem::create_directories(dir);
        auto db = lock_and_open_db((dir / "exam.db").string(), 2);
        if (!db) throw std::runtime_error(db.error().full());
        auto seeded = block_on(db->write([](sql::Connection& c) -> Result<void> {
            std::string sql =
                "INSERT INTO OfflineExam (id, name, startDate, endDate, duration, totalMark) "
                "VALUES ('e1', 'Maths', '2024-05-01', '2024-05-01', 600, 10);"
                "INSERT INTO OfflineExamSession (id, examId, studentId, timeStarted, timeLeft, lastSavedAt, status, "
                "answers, createdAt, updatedAt) VALUES ('s1', 'e1', 'st1', '2024-05-01T08:00:00+00:00', 3600, "
                "'2024-05-01T08:00:00+00:00', 'in_progress', '[]', '2024-05-01T08:00:00+00:00', "
                "'2024-05-01T08:00:00+00:00');";
            for (int k = 1; k <= exam_questions; ++k)
                sql += "INSERT INTO OfflineExamQuestion (id, questionId, question, type, options, mark, examId) "
                       "VALUES ('q" + std::to_string(k) + "', 'bank-" + std::to_string(k) +
                       "', 'Pick', 'objective', '[{\"label\":\"a\",\"correct\":true},{\"label\":\"b\",\"correct\":false}]', "
                       "NULL, 'e1');";
            return c.exec(sql);
        }));
        if (!seeded) throw std::runtime_error(seeded.error().full());
        state = std::make_shared<HostState>(*db, dir / "cbt-assets", 0);
        state->set_session_timer("s1", 3600);
    }
    ~Hall() {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
};

// CPU seconds the writer thread has used so far (its name is "cbt-sqlite-writ" in /proc).
double writer_cpu_secs() {
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        if (name != "cbt-sqlite-writ") continue;
        std::ifstream stat(task.path() / "stat");
        std::string line;
        std::getline(stat, line);
        std::istringstream fields(line.substr(line.rfind(')') + 2));
        std::string field;
        unsigned long long utime = 0, stime = 0;
        for (int i = 3; i <= 15 && fields >> field; ++i) {
            if (i == 14) utime = std::stoull(field);
            if (i == 15) stime = std::stoull(field);
        }
        return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
    }
    return 0;
}

// One save of a batch of about 2 MiB, as large as a body may be: every question of the
// exam answered with 200 KiB of text. Time is the caller's wait, sync included; the
// counter is the writer thread's own CPU per save.
void BM_SaveTwoMebibyteBatch(benchmark::State& state) {
    static Hall hall;
    std::vector<Answer> batch;
    for (int k = 1; k <= exam_questions; ++k) batch.push_back(answer("q" + std::to_string(k), std::string(200 * 1024, 'a')));
    const double writer_before = writer_cpu_secs();
    for (auto _ : state) {
        auto saved = block_on(save_answers(*hall.state, "s1", batch, std::nullopt, SessionStatus::in_progress));
        if (!saved || saved->answered != exam_questions) state.SkipWithError("save failed");
    }
    state.counters["writer_cpu_ms"] = benchmark::Counter(
        (writer_cpu_secs() - writer_before) * 1000 / static_cast<double>(state.iterations()));
}

}  // namespace

BENCHMARK(BM_MergeMadeUpAnswers)->Arg(1'000)->Arg(10'000)->Arg(100'000)->Arg(190'000)->Complexity()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SaveTwoMebibyteBatch)->UseRealTime()->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
