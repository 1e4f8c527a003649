#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <expected>
#include <numeric>
#include <string_view>
#include <utility>

#include "db/json_forms.hpp"
#include "db/repo.hpp"
#include "exam_text.hpp"
#include "lib/json_writer.hpp"
#include "lib/text.hpp"
#include "lib/timestamp.hpp"
#include "lib/uuid.hpp"
#include "server/routes/api.hpp"
#include "server/routes/handlers.hpp"
#include "save.hpp"
#include "state.hpp"

namespace quorvex {
namespace {

struct Caller {
    std::string token;
    std::string studentId;
};

// The request's token and its student, or the refusal to send.
std::expected<Caller, HttpResponse> caller_of(const HostState& state, const HttpRequest& request) {
    auto token = session_token_from_headers(request.headers);
    if (!token) return std::unexpected(ApiError::unauthorized("Missing session token").response());
    auto student = state.student_by_token(*token);
    if (!student) return std::unexpected(ApiError::unauthorized("Invalid session token").response());
    return Caller{std::move(*token), std::move(*student)};
}

asio::awaitable<Result<std::vector<Exam>>> read_exams_for_student(const Db& db, std::string student_id) {
    return db.read([id = std::move(student_id)](sql::Connection& c) { return exams_for_student_query(c, id); });
}

struct Started {
    std::string sessionId;
    SessionStatus status = SessionStatus::not_started;
    double remaining = 0;  // on its countdown; 0 for a submitted session, which gets none
};

// The countdown is settled on the writer, right after the row is found or made: a
// submission or a reset stored later finds the timer and ends or replaces it, and one stored
// earlier is seen here, so a submitted attempt never gets a countdown again. A live
// countdown is never reset by a second start; without one (first start, or after a restart)
// an in-progress session resumes from what it had left, capped at the exam's length and the
// extra time an administrator gave it. The writer reads no answers for it.
asio::awaitable<Result<Started>> start_session(SharedState state, NewSession fresh, double duration_secs) {
    const Db& db = state->db;
    return db.write([state = std::move(state), s = std::move(fresh),
                     duration_secs](sql::Connection& c) -> Result<Started> {
        auto row = create_or_resume_session(c, s);
        if (!row) return fail(std::move(row.error()));
        Started started{std::move(row->id), row->status, 0};
        if (is_submitted(started.status)) return started;
        if (auto live = state->session_remaining_secs(started.sessionId)) {
            started.remaining = *live;
            return started;
        }
        // After any run of extensions, cuts and resets, the row holds at most the length plus
        // extraTime: an extension adds what it changed of the time left to both, and a reset
        // sets extraTime to its time left less the length. So a resume after a restart gives
        // what the row holds, within the session bound; the cap only cuts a row no command wrote.
        const double cap = std::min(duration_secs + std::max(row->extraTime, 0.0), max_session_secs);
        double remaining = started.status == SessionStatus::in_progress ? std::min(row->timeLeft, cap) : duration_secs;
        if (!(remaining > 0)) remaining = 0;
        state->set_session_timer(started.sessionId, remaining);
        started.remaining = remaining;
        return started;
    });
}

// The session's saved answers as the start sends them back (no marks). The stored text is
// read on the read pool and let go of the connection at once; it is parsed and written out on
// the blocking pool, so a long list costs no read connection, io thread or writer time.
struct ResumedAnswers {
    std::string json;  // the answer list
    bool any = false;
};

ResumedAnswers resumed_answers(std::optional<std::string> text) {
    // Unreadable, or gone since the start found it: nothing to resume from.
    std::vector<Answer> answers;
    if (text)
        if (auto list = answers_from_json(*text)) answers = std::move(*list);
    text.reset();
    for (auto& a : answers) {
        a.isCorrect.reset();
        a.score.reset();
    }
    JsonWriter w;
    write_answers(w, answers);
    return ResumedAnswers{w.take(), !answers.empty()};
}

asio::awaitable<Result<ResumedAnswers>> read_resumed_answers(const Db& db, std::string session_id) {
    auto read = db.read([id = std::move(session_id)](sql::Connection& c) { return session_answers_text_query(c, id); });
    auto text = co_await std::move(read);
    if (!text) co_return fail(std::move(text.error()));
    auto written = on_blocking_pool(
        [t = std::move(*text)]() mutable -> Result<ResumedAnswers> { return resumed_answers(std::move(t)); });
    co_return co_await std::move(written);
}

bool pin_matches(const std::optional<std::string>& given, const std::optional<std::string>& stored) {
    // No PIN counts as empty; the views must not outlive the texts they trim.
    const std::string given_text = given.value_or(std::string());
    const std::string stored_text = stored.value_or(std::string());
    const std::string_view g = trim_white_space(given_text);
    return !g.empty() && g == trim_white_space(stored_text);
}

// now + the whole seconds of `secs`; nothing when the sum leaves the clock's range.
std::optional<std::string> end_time(Instant now, double secs) {
    if (!(secs >= 0)) return std::nullopt;
    const auto end = add_whole_seconds(now, secs);
    if (!end) return std::nullopt;
    return format_rfc3339(*end);
}

// A per-session order (of the questions' stored indices) that every start of the session
// repeats: Fisher-Yates driven by xorshift64 seeded with the FNV-1a hash of the session id.
void shuffle_questions(std::vector<std::size_t>& questions, std::string_view session_id) {
    std::uint64_t x = 14695981039346656037ull;
    for (const unsigned char byte : session_id) {
        x ^= byte;
        x *= 1099511628211ull;
    }
    for (std::size_t i = questions.size(); i >= 2; --i) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        const std::size_t j = static_cast<std::size_t>(x % i);
        std::swap(questions[i - 1], questions[j]);
    }
}

HttpResponse json_pieces(PiecedBody body) {
    HttpResponse r = HttpResponse::json(200, {});
    r.pieces = std::move(body);
    return r;
}

}  // namespace

asio::awaitable<HttpResponse> list_student_exams(SharedState state, const HttpRequest& request) {
    auto caller = caller_of(*state, request);
    if (!caller) co_return std::move(caller.error());

    auto read = read_exams_for_student(state->db, caller->studentId);
    auto exams = co_await std::move(read);
    if (!exams) co_return ApiError::internal(exams.error()).response();

    JsonWriter w;
    w.begin_array();
    for (auto& exam : *exams) {
        strip_answer_key(exam);
        write_exam_json(w, exam);
    }
    w.end_array();
    co_return HttpResponse::json(200, w.take());
}

asio::awaitable<HttpResponse> get_student_exam(SharedState state, const HttpRequest& request, std::string exam_id) {
    auto caller = caller_of(*state, request);
    if (!caller) co_return std::move(caller.error());

    auto load = state->examTexts.get(state->db, std::move(exam_id));
    auto loaded = co_await std::move(load);
    if (!loaded) co_return ApiError::internal(loaded.error()).response();
    if (!*loaded) co_return ApiError::bad_request("Exam not found").response();

    PiecedBody body;
    body.add_shared((*loaded)->text, *loaded);
    co_return json_pieces(std::move(body));
}

asio::awaitable<HttpResponse> start_exam(SharedState state, const HttpRequest& request, std::string exam_id) {
    auto caller = caller_of(*state, request);
    if (!caller) co_return std::move(caller.error());
    const StartReq req = read_start_body(request);

    if (!state->hall().open) co_return ApiError{"Hall is locked", 403}.response();

    auto load = state->examTexts.get(state->db, std::move(exam_id));
    auto loaded = co_await std::move(load);
    if (!loaded) co_return ApiError::internal(loaded.error()).response();
    if (!*loaded) co_return ApiError::bad_request("Exam not found").response();
    const std::shared_ptr<const ExamText> exam = std::move(*loaded);
    if (!exam->enabled) co_return ApiError::bad_request("This exam is disabled").response();
    if (exam->hasPin && !pin_matches(req.pin, exam->pin)) co_return ApiError{"Incorrect exam PIN", 403}.response();

    const Instant now = now_utc();
    const std::string host_time = format_rfc3339(now);
    const double duration_secs = session_length_secs(exam->duration);
    NewSession fresh;
    fresh.id = new_uuid_v4();
    fresh.examId = exam->id;
    fresh.studentId = caller->studentId;
    fresh.timeStarted = host_time;
    fresh.timeLeft = duration_secs;
    fresh.expectedEndTime = end_time(now, duration_secs);
    fresh.lastSavedAt = host_time;
    fresh.status = SessionStatus::in_progress;

    auto create = start_session(state, std::move(fresh), duration_secs);
    auto created = co_await std::move(create);
    if (!created) co_return ApiError::internal(created.error()).response();
    if (is_submitted(created->status))
        co_return ApiError{"You have already submitted this exam.", 409}.response();
    const std::string& session_id = created->sessionId;

    state->bind_token_session(caller->token, session_id, answer_bound(exam->questions.size()));
    const double remaining = created->remaining;

    std::vector<std::size_t> order(exam->questions.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    if (exam->shuffleCBTQuestions) shuffle_questions(order, session_id);
    state->monitor.touch(caller->studentId, presence_in_progress);

    auto read = read_resumed_answers(state->db, session_id);
    auto answers = co_await std::move(read);
    if (!answers) co_return ApiError::internal(answers.error()).response();

    // The reply's own bytes around the exam, which goes as pieces of its shared text.
    JsonWriter w;
    w.begin_object();
    w.key("sessionId").string(session_id);
    w.key("exam");
    const std::size_t exam_at = w.text().size();
    w.written("");  // the exam's place: its pieces go there
    w.key("hostTime").string(host_time);
    w.key("remainingSecs").real(remaining);
    w.key("answers").written(answers->json);
    w.key("isResume").boolean(answers->any);
    w.end_object();
    const std::string_view own = w.text();

    PiecedBody body;
    body.add_own(own.substr(0, exam_at));
    add_exam_text(body, exam, order);
    body.add_own(own.substr(exam_at));
    co_return json_pieces(std::move(body));
}

}  // namespace quorvex
