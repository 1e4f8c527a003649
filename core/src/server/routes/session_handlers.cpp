#include <cstdlib>
#include <memory>
#include <optional>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "db/repo.hpp"
#include "lib/json_writer.hpp"
#include "save.hpp"
#include "server/routes/api.hpp"
#include "server/routes/handlers.hpp"
#include "state.hpp"

namespace quorvex {
namespace {

ApiError already_submitted() { return ApiError{"You have already submitted this exam.", 409}; }

// The batch is within its bound but would take the session past it: only answers to
// questions the exam does not have can do that.
ApiError session_full(std::size_t bound) {
    return ApiError::bad_request(
        fmt::format("Too many answers for this exam: a session holds at most {}; answers to questions the exam "
                    "does not have are not kept.",
                    bound));
}

// A batch refused by one of the session's bounds.
HttpResponse past_bound(PastBound bound, std::size_t answer_count_bound) {
    switch (bound) {
        case PastBound::count: return session_full(answer_count_bound).response();
        case PastBound::answer: return answer_too_long().response();
        case PastBound::session: return answers_too_long().response();
    }
    std::abort();
}

// Who may write the session, settled once before the body is read: the token, the answer
// bound it was bound with when it owns the session, and its student, whose write share pays.
// The body's own refusals still come first; a caller that owns nothing gets its answers
// checked, never kept.
struct Caller {
    std::optional<std::string> token;
    std::optional<std::size_t> bound;
    std::optional<std::string> student;  // when it owns the session

    Caller(const HostState& state, const HttpRequest& request, const std::string& session_id)
        : token(session_token_from_headers(request.headers)),
          bound(token ? state.owned_answer_bound(*token, session_id) : std::nullopt),
          student(bound ? state.student_by_token(*token) : std::nullopt) {}

    // Only the session the token was bound to by the exam start may be written through it.
    std::optional<HttpResponse> refusal() const {
        if (!token) return ApiError::unauthorized("Missing session token").response();
        if (!bound) return ApiError::unauthorized("Token does not own this session").response();
        return std::nullopt;
    }
};

}  // namespace

asio::awaitable<HttpResponse> autosave_answers(SharedState state, const HttpRequest& request, std::string session_id) {
    const Caller caller(*state, request, session_id);
    // An owner past its share is turned away before the body is parsed: for a 2 MiB batch the
    // parse is most of what a refusal costs. The writer's look still decides the rest.
    if (caller.student && !state->writeShare.open(*caller.student)) co_return ApiError::busy().response();
    auto body = read_save_answers_body(request, caller.bound);
    if (auto* refused = std::get_if<HttpResponse>(&body)) co_return std::move(*refused);
    SaveAnswersReq req = std::get<SaveAnswersReq>(std::move(body));
    if (auto refused = caller.refusal()) co_return std::move(*refused);

    // Whether the time is up is judged on the writer as the save is written, so an extension
    // or a reset that came before it counts; a save that finds it up submits the session.
    // One that asks to hand in ends the countdown as a submission does, time left or not.
    const SessionStatus requested = req.autoSubmit ? SessionStatus::auto_submitted : SessionStatus::in_progress;
    auto look = std::make_shared<AutosaveLook>();
    auto held = std::make_shared<std::optional<AutoSubmitClaim>>();
    auto save = save_answers(*state, session_id, std::move(req.answers), req.warningCount, requested,
                             [state, session_id, look, held](SessionStatus asked,
                                                             const ExamSession*) -> std::optional<SessionStatus> {
                                 *look = state->look_for_autosave(session_id);
                                 if (look->timeUp) {
                                     *held = look->timeUp;
                                     return SessionStatus::auto_submitted;
                                 }
                                 if (asked == SessionStatus::auto_submitted)
                                     *held = state->hold_for_submission(session_id);
                                 return asked;
                             },
                             caller.student);
    auto saved = co_await std::move(save);
    if (*held) state->end_auto_submission(session_id, **held, ends_session(saved));
    if (!saved) co_return ApiError::internal(saved.error()).response();
    if (saved->pastShare) co_return ApiError::busy().response();
    if (saved->alreadySubmitted) co_return already_submitted().response();
    if (saved->overBound) co_return past_bound(*saved->overBound, *caller.bound);

    JsonWriter w;
    w.begin_object();
    w.key("ok").boolean(true);
    w.key("answered").unsigned_integer(saved->answered);
    w.key("remainingSecs").real(look->remaining);
    w.key("timeUp").boolean(look->timeUp.has_value());
    w.end_object();
    co_return HttpResponse::json(200, w.take());
}

asio::awaitable<HttpResponse> submit_session(SharedState state, const HttpRequest& request, std::string session_id) {
    const Caller caller(*state, request, session_id);
    // As for an autosave: an owner past its share is turned away before the parse.
    if (caller.student && !state->writeShare.open(*caller.student)) co_return ApiError::busy().response();
    auto body = read_submit_body(request, caller.bound);
    if (auto* refused = std::get_if<HttpResponse>(&body)) co_return std::move(*refused);
    SubmitReq req = std::get<SubmitReq>(std::move(body));
    if (auto refused = caller.refusal()) co_return std::move(*refused);

    // A repeated submit changes nothing in the save and answers from the store as the first did.
    // The countdown ends with the submission.
    auto held = std::make_shared<std::optional<AutoSubmitClaim>>();
    auto save = save_answers(*state, session_id, std::move(req.answers), req.warningCount, SessionStatus::submitted,
                             [state, session_id, held](SessionStatus asked,
                                                       const ExamSession*) -> std::optional<SessionStatus> {
                                 *held = state->hold_for_submission(session_id);
                                 return asked;
                             },
                             caller.student);
    auto saved = co_await std::move(save);
    if (*held) state->end_auto_submission(session_id, **held, ends_session(saved));
    if (!saved) co_return ApiError::internal(saved.error()).response();
    if (saved->pastShare) co_return ApiError::busy().response();
    if (saved->overBound) co_return past_bound(*saved->overBound, *caller.bound);

    auto reload = load_session(state->db, session_id);
    auto session = co_await std::move(reload);
    if (!session) co_return ApiError::internal(session.error()).response();
    if (!*session) co_return ApiError::bad_request("Session not found").response();

    auto load = load_exam(state->db, (*session)->examId);
    auto exam = co_await std::move(load);
    if (!exam) co_return ApiError::internal(exam.error()).response();
    if (!*exam) co_return ApiError::bad_request("Exam not found").response();

    state->monitor.touch((*session)->studentId, presence_submitted);

    const ExamSession& s = **session;
    const Exam& e = **exam;
    JsonWriter w;
    w.begin_object();
    w.key("status").string(to_text(s.status));
    w.key("score");
    if (e.showScoreOnSubmission)
        w.real(s.totalScore.value_or(0.0));
    else
        w.null();
    w.key("totalMark").real(e.totalMark);
    w.key("showCorrections").boolean(e.showCorrections);
    w.end_object();
    co_return HttpResponse::json(200, w.take());
}

}  // namespace quorvex
