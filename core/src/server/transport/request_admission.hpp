// A request's admission: who pays for what it holds of the host, and its shares, taken a
// stage at a time as the request goes: after its head (a refusal from the head alone, or its
// body's share), before it is handled (its turn), and after its response (its text's share,
// and its standing while it moves). What it holds goes back as it is destroyed, once the
// response is sent. Used on the connection's strand.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "server/http.hpp"
#include "server/transport/connection.hpp"
#include "server/transport/request_budget.hpp"

namespace quorvex {

// Who pays for what a request holds of the host: the student of the token of this run in
// its header, or else in the sign-in's cookie; nobody (its address) without one.
std::optional<std::string> payer_of(const HostState& state, const HttpRequest& request);

// Grows `share` by `amount`, waiting up to the budget wait when it does not fit now: the
// connection meanwhile stands as stalled, closable for room. False when none came.
asio::awaitable<bool> wait_for_room(Connection& conn, RequestBudget::Share& share, std::size_t amount);

// What a response holds of its own until it is sent: its text, but not what it shares with
// other replies (an exam's text, the embedded files) nor a file it sends.
std::size_t own_text(const HttpResponse& response);

// 413, for a body past the largest the host reads.
HttpResponse body_too_large();

class RequestAdmission {
public:
    explicit RequestAdmission(Connection& conn) : conn_(conn) {}
    RequestAdmission(const RequestAdmission&) = delete;
    RequestAdmission& operator=(const RequestAdmission&) = delete;

    // A head that a body follows, of `length` when it declares one: refused from the head
    // alone (415 a body of a type its route cannot read, 413 one declared past the largest,
    // 401 a save or a submission its token cannot make), or else its payer is looked up and
    // its body's share opened.
    std::optional<HttpResponse> admit_head(const HttpRequest& head, std::optional<std::uint64_t> length);
    // What the body is counted in, once its head is admitted.
    RequestBudget::Share& body() { return body_; }

    // Before the request is handled: a payer's requests are handled a few at a time, and
    // one past them waits its turn, holding no more than its body. False when none came in
    // time.
    asio::awaitable<bool> take_turn(const HttpRequest& request);

    // After the response: its own text is counted against the payer until it is sent. A
    // small one (a save's, a sign-in's) costs what a head does and goes outside the shares,
    // whoever filled them; a larger one that finds no room waits for it as a closable
    // standing, holding its turn, and is replaced by a 503 when none comes in time. Then the
    // turn and the body's share go. The student's claim on a reply never closed for room
    // while it moves, while she has one left.
    asio::awaitable<std::optional<Admission::Reply>> admit_reply(HttpResponse& response);

private:
    // Its payer; a token of this run proves its address a student's.
    void learn_payer(const HttpRequest& request);

    Connection& conn_;
    bool payer_known_ = false;
    std::optional<std::string> payer_;
    RequestBudget::Share body_;
    RequestBudget::Share turn_;
    RequestBudget::Share reply_;
};

}  // namespace quorvex
