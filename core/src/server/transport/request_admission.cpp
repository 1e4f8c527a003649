#include "server/transport/request_admission.hpp"

#include "lib/text.hpp"
#include "server/routes/api.hpp"
#include "server/routes/router.hpp"
#include "state.hpp"

namespace quorvex {

std::optional<std::string> payer_of(const HostState& state, const HttpRequest& request) {
    auto token = session_token_from_headers(request.headers);
    if (!token)
        if (const auto cookie = request.cookie(token_cookie)) token.emplace(*cookie);
    return token ? state.student_by_token(*token) : std::nullopt;
}

namespace {

// The token a sign-in's reply hands out, in the cookie it sets.
std::optional<std::string_view> token_handed_out(const HttpResponse& response) {
    if (response.status != 200) return std::nullopt;
    for (const auto& [name, value] : response.headers) {
        if (!iequals_ascii(name, "set-cookie") || !value.starts_with(token_cookie)) continue;
        std::string_view rest = std::string_view(value).substr(token_cookie.size());
        if (!rest.starts_with('=')) continue;
        rest.remove_prefix(1);
        return rest.substr(0, rest.find(';'));
    }
    return std::nullopt;
}

}  // namespace

asio::awaitable<bool> wait_for_room(Connection& conn, RequestBudget::Share& share, std::size_t amount) {
    RequestBudget& budget = share.budget();
    if (budget.try_grow(share, amount)) co_return true;
    // Waiting for room is no work of the host's: at the cap it goes as a stalled body does,
    // or a payer's many waiters could keep every newcomer out.
    conn.place->set(Standing::stalled);
    auto op = budget.grow(share, amount, conn.serving->limits.budget_wait);
    const bool room = co_await std::move(op);
    conn.place->set(Standing::busy);
    co_return room;
}

std::size_t own_text(const HttpResponse& response) {
    if (response.file || response.static_body) return 0;
    if (response.pieces) return response.pieces->own_bytes();
    return response.body.size();
}

HttpResponse body_too_large() {
    return HttpResponse::text(413, "Failed to buffer the request body: length limit exceeded");
}

std::optional<HttpResponse> RequestAdmission::admit_head(const HttpRequest& head, std::optional<std::uint64_t> length) {
    const HostState& state = *conn_.serving->state;
    // A body the route could not read is not read, however large: its 415 comes first.
    auto type_refusal = body_type_refusal(head);
    if (length && *length > max_body_bytes) return type_refusal ? std::move(type_refusal) : body_too_large();
    if (type_refusal) return type_refusal;
    if (auto unowned = session_refusal(state, head)) return unowned;
    learn_payer(head);
    body_ = conn_.serving->admission->open_body(payer_, conn_.address);
    return std::nullopt;
}

void RequestAdmission::learn_payer(const HttpRequest& request) {
    payer_ = payer_of(*conn_.serving->state, request);
    payer_known_ = true;
    if (payer_) conn_.serving->admission->prove(conn_.address, *payer_);
}

asio::awaitable<bool> RequestAdmission::take_turn(const HttpRequest& request) {
    if (!payer_known_) learn_payer(request);  // a request without a body
    turn_ = conn_.serving->admission->open_turn(payer_, conn_.address);
    auto op = wait_for_room(conn_, turn_, 1);
    co_return co_await std::move(op);
}

asio::awaitable<std::optional<Admission::Reply>> RequestAdmission::admit_reply(HttpResponse& response) {
    Admission& admission = *conn_.serving->admission;
    // Before its standing is set: the sign-in's own reply is already the hall's.
    if (const auto token = payer_ ? std::nullopt : token_handed_out(response))
        if (const auto student = conn_.serving->state->student_by_token(std::string(*token)))
            admission.prove(conn_.address, *student);
    body_ = {};
    reply_ = admission.open_reply(payer_, conn_.address);
    if (const std::size_t held = own_text(response); held > conn_.serving->limits.small_request) {
        auto op = wait_for_room(conn_, reply_, held);
        if (!co_await std::move(op)) {
            response = ApiError::busy().response();
            add_cors_headers(response);
        }
    }
    turn_ = {};
    co_return payer_ ? admission.reply_for(*payer_) : std::nullopt;
}

}  // namespace quorvex
