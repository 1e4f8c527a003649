#include "server/transport/connection.hpp"

#include <chrono>
#include <exception>
#include <limits>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>

#include "lib/log.hpp"
#include "server/routes/api.hpp"
#include "server/routes/live.hpp"
#include "server/routes/router.hpp"
#include "server/transport/body_reader.hpp"
#include "server/transport/head_reader.hpp"
#include "state.hpp"

namespace quorvex {

std::string address_key(const tcp::socket& socket) {
    error_code ec;
    const auto endpoint = socket.remote_endpoint(ec);
    if (ec) return {};
    const auto address = endpoint.address();
    if (address.is_v4()) {
        const auto bytes = address.to_v4().to_bytes();
        return std::string(bytes.begin(), bytes.end());
    }
    const auto bytes = address.to_v6().to_bytes();
    return std::string(bytes.begin(), bytes.end());
}


namespace {

// Everything but the body.
HttpRequest request_head(const http::request_header<>& req) {
    HttpRequest r;
    r.method = std::string(req.method_string());
    r.target = std::string(req.target());
    r.path = std::string(target_path(r.target));
    for (const auto& field : req) r.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    return r;
}

// Who pays for what the request holds of the host: the student of its token of this run;
// nobody (its address) without one.
std::optional<std::string> payer_of(const HostState& state, const HttpRequest& request) {
    const auto token = session_token_from_headers(request.headers);
    return token ? state.student_by_token(*token) : std::nullopt;
}

// The live channel's entry: a GET "/v2/live" that is a valid WebSocket upgrade takes the
// connection over on a task of its own, so nothing of the HTTP side stays with the socket.
void hand_over_to_live(beast::tcp_stream stream, http::request_header<> head, Admission::Place place,
                       const Serving& serving) {
    stream.expires_never();
    const auto executor = stream.get_executor();
    place.on_shed(nullptr);  // the live socket says how it is closed
    auto op = live_socket(std::move(stream), http::request<http::empty_body>(std::move(head)), serving.state,
                          serving.limits.live, std::move(place));
    asio::co_spawn(executor, std::move(op), asio::detached);
}

// One request, from its first byte (already in the buffer) to its answer. A refusal is
// left in `refusal` for the connection to send once this frame, its parser and its share
// are gone.
asio::awaitable<Next> serve_request(Connection& conn, std::unique_ptr<HttpResponse>& refusal) {
    beast::tcp_stream& stream = conn.stream;
    Serving& serving = *conn.serving;
    const ServerLimits& limits = serving.limits;
    error_code ec;
    RequestParser parser;
    parser.header_limit(static_cast<std::uint32_t>(limits.head_limit));
    // Unlimited while the header is read, so a declared length over the limit is
    // judged below, after the headers: a JSON route's 415 comes before the 413.
    // (Not boost::none: Beast's header check takes any length to exceed that.)
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    std::optional<HttpResponse> type_refusal;
    std::optional<RequestBudget::Share> body_share;  // held until the request is handled
    // Whom a token of this run in the request charges; nothing for the rest. Looked up with
    // the head when a body follows, else once the request is whole.
    std::optional<std::string> payer;
    std::size_t head_form = 0;
    conn.place->set(Standing::busy);
    {
        auto op = read_head(conn, parser, head_form);
        ec = co_await std::move(op);
    }
    if (!ec && !parser.is_done()) {
        const HttpRequest head = request_head(parser.get());
        type_refusal = body_type_refusal(head);
        parser.body_limit(max_body_bytes);
        const auto length = parser.content_length();
        if (length && *length > max_body_bytes) {
            ec = http::error::body_limit;
        } else if (type_refusal) {
            // A body the route could not read is not read: answered from its head, as a 413 is.
            refusal = std::make_unique<HttpResponse>(std::move(*type_refusal));
            co_return Next::refuse;
        } else if (auto unowned = session_refusal(*serving.state, head)) {
            // A save or submission its token cannot make: answered before its body is read.
            refusal = std::make_unique<HttpResponse>(std::move(*unowned));
            co_return Next::refuse;
        } else {
            payer = payer_of(*serving.state, head);
            body_share.emplace(serving.admission->open_body(payer, conn.address));
        }
    }
    if (!ec && !parser.is_done()) {
        // Clients that ask first get the go-ahead before sending the body; one already
        // sending it needs none. A peer that takes nothing of what it was sent cannot take
        // the go-ahead either: it waits as a body does, closable, and no longer than one.
        const auto expect = parser.get()[http::field::expect];
        if (conn.buffer.size() == 0 && iequals_ascii(std::string_view(expect.data(), expect.size()), "100-continue")) {
            conn.place->set(Standing::stalled);
            auto op = send_continue(stream, parser.get().version(), limits.body_stall_timeout);
            ec = co_await std::move(op);
            if (ec) co_return Next::close;
            conn.place->set(Standing::busy);
        }
        auto op = read_body(conn, parser, *body_share, head_form, ec);
        if (co_await std::move(op) == BodyEnd::busy) {
            refusal = std::make_unique<HttpResponse>(ApiError::busy().response());
            co_return Next::refuse;
        }
    }
    if (ec) {
        // A client that went away or stalled gets no answer.
        // A body too large to read whole is not read on: the 415 it would get if it fit
        // goes out with "connection: close", as a 413 does.
        if (ec == http::error::body_limit && type_refusal)
            refusal = std::make_unique<HttpResponse>(std::move(*type_refusal));
        else if (ec == http::error::body_limit)
            refusal = std::make_unique<HttpResponse>(
                HttpResponse::text(413, "Failed to buffer the request body: length limit exceeded"));
        else if (ec == http::error::header_limit)
            refusal = std::make_unique<HttpResponse>(HttpResponse::empty(431));
        else if (is_parse_error(ec))
            refusal = std::make_unique<HttpResponse>(HttpResponse::empty(400));
        co_return refusal ? Next::refuse : Next::close;
    }

    auto req = parser.release();
    const unsigned version = req.version();
    const bool keep_alive = req.keep_alive();
    HttpRequest request = request_head(req);
    request.body = std::move(req.body());
    const bool head = request.method == "HEAD";

    if (request.method == "GET" && request.path == "/v2/live" && !live_upgrade_refusal(request)) {
        Admission::Place place = std::move(*conn.place);
        conn.place.reset();
        hand_over_to_live(std::move(stream), std::move(req.base()), std::move(place), serving);
        co_return Next::handed_over;
    }
    // The handler has its own copy; nothing of the request is held while the answer goes out.
    req = {};
    if (!body_share) payer = payer_of(*serving.state, request);  // a request without a body

    // A payer's requests are handled a few at a time; one past them waits its turn, holding
    // no more than its body, and the host's work for one payer stays bounded.
    RequestBudget::Share turn = serving.admission->open_turn(payer, conn.address);
    HttpResponse response;
    bool failed = false;
    auto take_turn = wait_for_room(conn, turn, 1);
    if (!co_await std::move(take_turn)) {
        response = ApiError::busy().response();
        add_cors_headers(response);
    } else {
        try {
            auto op = route_request(serving.state, std::move(request));
            response = co_await std::move(op);
        } catch (const std::exception& e) {
            log::get("quorvex_core::server")->error("request failed: {}", e.what());
            failed = true;
        }
    }
    if (failed) {
        response = HttpResponse::empty(500);
        add_cors_headers(response);
    }
    body_share.reset();
    type_refusal.reset();
    conn.buffer.shrink_to_fit();
    // The reply's text is counted against its payer until it is sent. A small one (a save's,
    // a sign-in's) costs what a head does and goes outside the budget, whoever has filled it;
    // a larger one that finds no room is told the host is busy at once, as waiting would hold
    // its text uncounted. Its turn ends here.
    RequestBudget::Share reply_text = serving.admission->open_reply(payer, conn.address);
    const std::size_t held = response.file || response.static_body ? 0 : response.body.size();
    if (held > limits.small_request && !reply_text.budget().try_grow(reply_text, held)) {
        response = ApiError::busy().response();
        add_cors_headers(response);
    }
    turn = {};
    const bool stay = keep_alive && !failed;
    // A signed-in student's response is never closed for room while it moves, up to the
    // session's few; the rest stand as anonymous ones.
    const auto reply = payer ? serving.admission->reply_for(std::move(*payer)) : std::nullopt;
    if (!conn.reply_watch) {
        conn.reply_watch = std::make_shared<ReplyWatch>(stream.get_executor());
        // With its first response: the kernel holds at most this much of what waits for a
        // peer that does not read (a live socket, whose messages are small, is left alone).
        stream.socket().set_option(asio::socket_base::send_buffer_size(static_cast<int>(limits.send_buffer)), ec);
    }
    conn.reply_watch->place = &*conn.place;
    conn.reply_watch->moving = reply ? Standing::reply : Standing::reply_anonymous;
    auto send = send_response(stream, std::move(response), head, version, stay, limits, conn.reply_watch,
                              serving.admission.get());
    ec = co_await std::move(send);
    if (ec) co_return Next::close;
    co_return stay ? Next::more : Next::drain;
}

}  // namespace

asio::awaitable<void> serve_connection(tcp::socket socket, std::shared_ptr<Serving> serving) {
    Connection conn(std::move(socket), std::move(serving));
    Admission& admission = *conn.serving->admission;
    conn.place = admission.admit(conn.address, conn.stream.socket().native_handle(), conn.stream.get_executor(),
                                 [&conn] {
                                     drop_unsent(conn.stream.socket());
                                     conn.stream.close();
                                 });
    if (!conn.place) {
        error_code ignored;
        conn.stream.socket().close(ignored);
        co_return;
    }
    const auto read_timeout = conn.serving->limits.read_timeout;
    std::unique_ptr<HttpResponse> refusal;
    bool served = false;  // a request came: the connection is no longer fresh
    for (;;) {
        // Between requests the connection holds no buffer; the next request's first byte
        // starts its head.
        if (conn.buffer.size() == 0) {
            conn.buffer.clear();
            conn.buffer.shrink_to_fit();
            if (served) conn.place->set(Standing::idle);
            // As await_byte, but in this frame: a frame of its own would stay with every idle
            // connection.
            // Should it end so, what the peer has not taken of the last reply goes with it.
            char first = 0;
            error_code ec;
            const bool untaken = served && drop_unsent(conn.stream.socket());
            conn.stream.expires_after(read_timeout);
            auto op = conn.stream.async_read_some(asio::buffer(&first, 1), asio::redirect_error(asio::use_awaitable, ec));
            const std::size_t n = co_await std::move(op);
            conn.stream.expires_never();
            if (ec) break;  // gone, idle too long, or closed for room
            if (untaken) conn.stream.socket().set_option(tcp::socket::linger(false, 0), ec);
            conn.buffer.commit(asio::buffer_copy(conn.buffer.prepare(n), asio::buffer(&first, n)));
        }
        auto request = serve_request(conn, refusal);
        const Next next = co_await std::move(request);
        served = true;
        if (next == Next::handed_over) co_return;
        if (next == Next::more) continue;
        if (next == Next::close) break;
        // Closing: what is left of the request is thrown away, and the connection is the
        // first to go should room be needed.
        conn.buffer.clear();
        conn.buffer.shrink_to_fit();
        conn.place->set(Standing::closing);
        if (refusal) {
            add_cors_headers(*refusal);
            auto send = send_response(conn.stream, std::move(*refusal), false, 11, false, conn.serving->limits);
            refusal.reset();
            co_await std::move(send);
        }
        auto drain = close_connection(conn.stream);
        co_await std::move(drain);
        break;
    }
    // Out of the table before its descriptor goes, so no choice asks the kernel about it.
    conn.place.reset();
    drop_unsent(conn.stream.socket());
    error_code ignored;
    conn.stream.socket().close(ignored);
}

}  // namespace quorvex
