/*
 * Serves the student-facing HTTP routes: a health probe, the hall's status, sign-in by username
 * and public sign-up. Every route reads the hall's flags from the shared host state. Sign-in and
 * sign-up then reach the database only through the two helpers above them, which hand back the
 * Db's awaitable. Sign-in refuses unknown or unapproved public students, then returns a session
 * token both in the JSON body and as a cookie. Sign-up trims and checks the names, gives the
 * student a fresh UUID, stores the record and answers only that it is pending.
 */
#include <algorithm>
#include <chrono>
#include <variant>

#include <fmt/format.h>

#include "db/json_forms.hpp"
#include "db/repo.hpp"
#include "lib/json_writer.hpp"
#include "lib/text.hpp"
#include "lib/timestamp.hpp"
#include "lib/uuid.hpp"
#include "server/routes/api.hpp"
#include "server/routes/handlers.hpp"
#include "state.hpp"

namespace quorvex {
namespace {

constexpr std::string_view host_version = "2.1.2";

// Plain functions handing back the awaitable, so no lambda sits inside a coroutine frame.
asio::awaitable<Result<std::optional<Student>>> read_student_by_username(const Db& db, std::string username) {
    // The username is moved into the lambda, so the query owns its copy once this function has
    // returned and the awaitable runs later.
    return db.read([name = std::move(username)](sql::Connection& c) { return student_by_username_query(c, name); });
}

asio::awaitable<Result<void>> write_public_student(const Db& db, NewPublicStudent student) {
    return db.write([s = std::move(student)](sql::Connection& c) { return insert_public_student(c, s); });
}

}  // namespace

asio::awaitable<HttpResponse> health_check(SharedState state) {
    const HallState hall = state->hall();
    const std::string host_time = format_rfc3339(now_utc());
    const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(MonoClock::now() - state->startedAt);
    JsonWriter w;
    w.begin_object();
    w.key("hallId").string(hall.hallId);
    w.key("hostTime").string(host_time);
    w.key("ok").boolean(true);
    // A negative count would wrap when cast to unsigned, so it is clamped to 0 first.
    w.key("uptimeSecs").unsigned_integer(static_cast<std::uint64_t>(std::max<std::int64_t>(elapsed.count(), 0)));
    w.key("version").string(host_version);
    w.end_object();
    co_return HttpResponse::json(200, w.take());
}

asio::awaitable<HttpResponse> hall_status(SharedState state) {
    const HallState hall = state->hall();
    JsonWriter w;
    w.begin_object();
    w.key("hallId").string(hall.hallId);
    // The message key is always written, with null when the hall has no message.
    w.key("message");
    if (hall.message)
        w.string(*hall.message);
    else
        w.null();
    w.key("open").boolean(hall.open);
    w.key("publicSignup").boolean(hall.publicSignup);
    w.end_object();
    co_return HttpResponse::json(200, w.take());
}

asio::awaitable<HttpResponse> identify_student(SharedState state, const HttpRequest& request) {
    auto body = read_identify_body(request);
    // A body that fails to parse comes back as a ready response and is returned unchanged.
    if (auto* refused = std::get_if<HttpResponse>(&body)) co_return std::move(*refused);
    const IdentifyReq req = std::get<IdentifyReq>(std::move(body));

    // The body is parsed before this check, so a malformed request gets its parse error even while
    // the hall is locked.
    if (!state->hall().open) co_return ApiError{"Hall is locked", 403}.response();

    // The roster's usernames are matched exactly: no trimming, no case folding.
    auto read = read_student_by_username(state->db, req.username);
    auto found = co_await std::move(read);
    // A failed read is an internal error, while an empty optional means the username is unknown.
    if (!found) co_return ApiError::internal(found.error()).response();
    if (!*found) co_return ApiError::unauthorized("Unknown username").response();
    const Student& student = **found;
    if (student.isPublic && !student.approved)
        co_return ApiError{"Your sign-up is pending invigilator approval", 403}.response();

    // A token is issued only after every check above has passed.
    const std::string token = state->issue_session_token(student.id);
    JsonWriter w;
    w.begin_object();
    w.key("token").string(token);
    w.key("student");
    write_student(w, student);
    w.end_object();
    HttpResponse r = HttpResponse::json(200, w.take());
    // Lasts as long as the browser's session; the token lasts the host's run.
    r.set_header("set-cookie", fmt::format("{}={}; Path=/; HttpOnly; SameSite=Strict", token_cookie, token));
    co_return r;
}

asio::awaitable<HttpResponse> student_signup(SharedState state, const HttpRequest& request) {
    auto body = read_signup_body(request);
    if (auto* refused = std::get_if<HttpResponse>(&body)) co_return std::move(*refused);
    const SignupReq req = std::get<SignupReq>(std::move(body));

    if (!state->hall().publicSignup) co_return ApiError{"Public sign-up is not open for this hall", 403}.response();

    NewPublicStudent student;
    // Names are trimmed before the emptiness check, so a name of only spaces, such as "  ",
    // becomes empty and is refused as a bad request.
    student.username = std::string(trim_white_space(req.username));
    student.firstName = std::string(trim_white_space(req.firstName));
    if (student.username.empty() || student.firstName.empty())
        co_return ApiError::bad_request("Username and first name are required").response();
    student.id = new_uuid_v4();
    student.lastName = std::string(trim_white_space(req.lastName));
    // The email is stored as sent, without trimming.
    student.email = req.email;

    auto insert = write_public_student(state->db, std::move(student));
    auto stored = co_await std::move(insert);
    // Whatever went wrong, the student is told to pick another name; the cause is not theirs to see.
    if (!stored) co_return ApiError{"That username is already taken — choose another", 409}.response();

    JsonWriter w;
    w.begin_object();
    w.key("ok").boolean(true);
    // identify_student refuses a public student who is not yet approved.
    w.key("pending").boolean(true);
    w.end_object();
    co_return HttpResponse::json(200, w.take());
}

}  // namespace quorvex
