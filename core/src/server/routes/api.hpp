// The student API's error value and request bodies, and the JSON body reader that refuses
// a body before its handler runs (415, 413, 400, 422 with plain-text messages).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "db/records.hpp"
#include "lib/error.hpp"
#include "server/http.hpp"

namespace quorvex {

inline constexpr std::size_t max_body_bytes = 2 * 1024 * 1024;

// The cookie the sign-in sets, holding its token: the page's every request carries it, its
// pictures too, so what they hold of the host is paid by their student. It proves who pays
// and authorises nothing: a save, a start or a view still asks for the token in its header.
inline constexpr std::string_view token_cookie = "cbt_token";

struct ApiError {
    std::string message;
    std::uint16_t status = 500;

    static ApiError internal(const Error& error);  // 500 with the outermost message
    static ApiError unauthorized(std::string message);
    static ApiError bad_request(std::string message);
    // 503 "The exam host is busy. Try again in a moment.": room ran out for now; the
    // student application keeps what it sent and sends it again.
    static ApiError busy();

    // status with {"error": message}
    HttpResponse response() const;
};

struct IdentifyReq {
    std::string username;
    std::optional<std::string> pin;
};

struct SignupReq {
    std::string username;
    std::string firstName;
    std::string lastName;
    std::optional<std::string> email;
};

struct StartReq {
    std::optional<std::string> pin;
};

struct SaveAnswersReq {
    std::vector<Answer> answers;
    std::optional<std::int64_t> warningCount;
    bool autoSubmit = false;
};

struct SubmitReq {
    std::vector<Answer> answers;
    std::optional<std::int64_t> warningCount;
};

// Reads a JSON body in the reader's order: content type (415), size (413), syntax (400),
// shape (422). A refusal is the plain-text response to send as it is.
template <class T>
using BodyResult = std::variant<T, HttpResponse>;

// The reader's first refusal, judged from the headers alone: the 415 for a content type
// that is not JSON, or nothing.
std::optional<HttpResponse> json_type_refusal(const HttpRequest& request);

BodyResult<IdentifyReq> read_identify_body(const HttpRequest& request);
BodyResult<SignupReq> read_signup_body(const HttpRequest& request);
// `bound`: the most answers the caller's session takes in one save (400 beyond it, as soon
// as the count passes it); none when the caller owns no session: every answer is still
// checked, none is kept.
BodyResult<SaveAnswersReq> read_save_answers_body(const HttpRequest& request, std::optional<std::size_t> bound);
BodyResult<SubmitReq> read_submit_body(const HttpRequest& request, std::optional<std::size_t> bound);

// 400: a save holding more answers than its exam takes.
ApiError too_many_answers(std::size_t bound);
// 413: a save holding an answer larger than an answer may be, or one that would take the
// session's answers past what a session may hold.
ApiError answer_too_long();
ApiError answers_too_long();

// The exam start reads its body itself and never refuses it: anything unreadable is no PIN.
StartReq read_start_body(const HttpRequest& request);

}  // namespace quorvex
