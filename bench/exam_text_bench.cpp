// An exam of 100 questions holding ~400 KB of text, as the view sends it: read from the store
// and written whole for each reply (the road before the shared text), and sent as a piece of
// the text built once; and the exam part of a shuffled start's reply, assembled from that
// text. "held" is what one reply holds of its own: 1,000 students' replies hold 1,000 times it.
#include <algorithm>
#include <filesystem>
#include <memory>
#include <numeric>
#include <stdexcept>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "db/json_forms.hpp"
#include "db/repo.hpp"
#include "exam_text.hpp"
#include "lib/log.hpp"
#include "lib/uuid.hpp"
#include "server/routes/handlers.hpp"
#include "state.hpp"

using namespace quorvex;

namespace {

constexpr int question_count = 100;
constexpr std::size_t question_bytes = 4000;

struct Hall {
    std::filesystem::path dir = std::filesystem::temp_directory_path() / ("quorvex-bench-" + new_uuid_v4());
    std::shared_ptr<HostState> state;
    HttpRequest view;

    Hall() {
        log::set_level(spdlog::level::warn);
        std::filesystem::create_directories(dir);
        auto db = lock_and_open_db((dir / "exam.db").string(), 2);
        if (!db) throw std::runtime_error(db.error().full());
        auto seeded = block_on(db->write([](sql::Connection& c) -> Result<void> {
            std::string sql =
                "INSERT INTO OfflineExam (id, name, startDate, endDate, duration, totalMark, shuffleCBTQuestions) "
                "VALUES ('e', 'Rich text', '2000-01-01', '2999-12-31', 60, 100, 1);";
            const std::string text(question_bytes, 'x');
            for (int k = 0; k < question_count; ++k)
                sql += "INSERT INTO OfflineExamQuestion (id, questionId, question, type, options, mark, examId) "
                       "VALUES ('q" + std::to_string(k) + "', 'b" + std::to_string(k) + "', '<p>" + text +
                       "</p>', 'objective', '[{\"label\":\"a\",\"correct\":true},{\"label\":\"b\"}]', 1, 'e');";
            return c.exec(sql);
        }));
        if (!seeded) throw std::runtime_error(seeded.error().full());
        state = std::make_shared<HostState>(std::move(*db), dir / "cbt-assets", 0);
        view.method = "GET";
        view.headers = {{"authorization", "Bearer " + state->issue_session_token("st1")}};
    }
    ~Hall() {
        state.reset();
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
};

Hall& hall() {
    static Hall h;
    return h;
}

void BM_ViewReadAndWrittenEachTime(benchmark::State& s) {
    Hall& h = hall();
    std::size_t held = 0;
    for (auto _ : s) {
        auto loaded = block_on(load_exam(h.state->db, "e"));
        Exam exam = std::move(**loaded);
        strip_answer_key(exam);
        const std::string text = exam_to_json(exam);
        held = text.capacity();
        benchmark::DoNotOptimize(text.data());
    }
    s.counters["held"] = static_cast<double>(held);
}

void BM_ViewOfTheSharedText(benchmark::State& s) {
    Hall& h = hall();
    std::size_t held = 0, size = 0;
    for (auto _ : s) {
        const HttpResponse r = block_on(get_student_exam(h.state, h.view, "e"));
        held = r.pieces->own_bytes();
        size = r.pieces->size();
        benchmark::DoNotOptimize(r.pieces->piece(0).data());
    }
    s.counters["held"] = static_cast<double>(held);
    s.counters["sent"] = static_cast<double>(size);
}

// The exam within a start's reply, its questions in a session's order.
void BM_ShuffledStartPieces(benchmark::State& s) {
    Hall& h = hall();
    auto loaded = block_on(h.state->examTexts.get(h.state->db, "e"));
    const std::shared_ptr<const ExamText> text = *loaded;
    std::vector<std::size_t> order(text->questions.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::reverse(order.begin(), order.end());
    std::size_t held = 0;
    for (auto _ : s) {
        PiecedBody body;
        body.add_own(R"({"sessionId":"00000000-0000-4000-8000-000000000000","exam":)");
        add_exam_text(body, text, order);
        body.add_own(R"(,"hostTime":"2026-01-01T00:00:00.000Z","remainingSecs":3600.0,"answers":[],"isResume":false})");
        held = body.own_bytes();
        benchmark::DoNotOptimize(body.piece(0).data());
    }
    s.counters["held"] = static_cast<double>(held);
}

BENCHMARK(BM_ViewReadAndWrittenEachTime)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ViewOfTheSharedText)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ShuffledStartPieces)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
