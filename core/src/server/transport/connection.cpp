#include "server/transport/connection.hpp"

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
#include "server/transport/body_reader.hpp"
#include "server/transport/ending.hpp"
#include "server/transport/head_reader.hpp"
#include "server/transport/request_admission.hpp"
#include "server/transport/response_writer.hpp"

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

ReplyWatch& Connection::watch() {
    if (!reply_watch) {
        reply_watch = std::make_shared<ReplyWatch>(stream.socket(), *place, serving->limits);
        // With its first response: the kernel holds at most this much of what waits for a
        // peer that does not read (a live socket, whose messages are small, is left alone).
        error_code ignored;
        stream.socket().set_option(asio::socket_base::send_buffer_size(static_cast<int>(serving->limits.send_buffer)),
                                   ignored);
    }
    return *reply_watch;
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

// A request whose handling threw: the host answers 500 and goes on.
asio::awaitable<HttpResponse> handle(const Serving& serving, HttpRequest request, bool& failed) {
    try {
        auto op = serving.route(serving.state, std::move(request));
        HttpResponse response = co_await std::move(op);
        co_return response;
    } catch (const std::exception& e) {
        log::get("quorvex_core::server")->error("request failed: {}", e.what());
    }
    failed = true;
    HttpResponse response = HttpResponse::empty(500);
    add_cors_headers(response);
    co_return response;
}

// The refusal for a request that failed while it was read, if it gets one: a client that
// went away or stalled gets none.
std::unique_ptr<HttpResponse> read_refusal(const error_code& ec) {
    if (ec == http::error::body_limit) return std::make_unique<HttpResponse>(body_too_large());
    if (ec == http::error::header_limit) return std::make_unique<HttpResponse>(HttpResponse::empty(431));
    if (is_parse_error(ec)) return std::make_unique<HttpResponse>(HttpResponse::empty(400));
    return nullptr;
}

// One request, from its first byte (already in the buffer) to its answer: read its head,
// admit it, read its body, take its turn, route it, admit its reply, send it. A refusal is
// left in `refusal` for the connection to send once this frame, its parser and its shares
// are gone.
asio::awaitable<Next> serve_request(Connection& conn, std::unique_ptr<HttpResponse>& refusal) {
    const ServerLimits& limits = conn.serving->limits;
    // The last reply's tail, if any, is the peer's to take; the new request holds the stage.
    if (conn.reply_watch) conn.reply_watch->stop();
    conn.place->set(Standing::busy);
    RequestParser parser;
    parser.header_limit(static_cast<std::uint32_t>(limits.head_limit));
    // Unlimited while the header is read, so a declared length over the limit is judged with
    // the head: a JSON route's 415 comes before the 413. (Not boost::none: Beast's header
    // check takes any length to exceed that.)
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    std::size_t head_form = 0;
    auto read = read_head(conn, parser, head_form);
    error_code ec = co_await std::move(read);

    RequestAdmission admission(conn);
    if (!ec && !parser.is_done()) {
        const auto length = parser.content_length();
        const auto declared = length ? std::optional<std::uint64_t>(*length) : std::nullopt;
        if (auto refused = admission.admit_head(request_head(parser.get()), declared)) {
            // Answered from its head: none of its body is read.
            refusal = std::make_unique<HttpResponse>(std::move(*refused));
            co_return Next::refuse;
        }
        parser.body_limit(max_body_bytes);
        // Clients that ask first get the go-ahead before sending the body; one already
        // sending it needs none. A peer that takes nothing of what it was sent cannot take
        // the go-ahead either: it waits as a body does, closable, and no longer than one.
        const auto expect = parser.get()[http::field::expect];
        if (conn.buffer.size() == 0 && iequals_ascii(std::string_view(expect.data(), expect.size()), "100-continue")) {
            conn.place->set(Standing::stalled);
            auto op = send_continue(conn.stream, parser.get().version(), limits.body_stall_timeout);
            ec = co_await std::move(op);
            if (ec) co_return Next::close;
            conn.place->set(Standing::busy);
        }
        auto op = read_body(conn, parser, admission.body(), head_form, ec);
        if (co_await std::move(op) == BodyEnd::busy) {
            refusal = std::make_unique<HttpResponse>(ApiError::busy().response());
            co_return Next::refuse;
        }
    }
    if (ec) {
        refusal = read_refusal(ec);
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
        hand_over_to_live(std::move(conn.stream), std::move(req.base()), std::move(place), *conn.serving);
        co_return Next::handed_over;
    }
    // The handler has its own copy; nothing of the request is held while the answer goes out.
    req = {};

    HttpResponse response;
    bool failed = false;
    auto turn = admission.take_turn(request);
    if (co_await std::move(turn)) {
        auto op = handle(*conn.serving, std::move(request), failed);
        response = co_await std::move(op);
    } else {
        response = ApiError::busy().response();
        add_cors_headers(response);
    }
    conn.buffer.shrink_to_fit();
    auto admit = admission.admit_reply(response);
    auto claim = co_await std::move(admit);
    const bool stay = keep_alive && !failed;
    auto send = send_response(conn, std::move(response), head, version, stay, std::move(claim));
    ec = co_await std::move(send);
    if (ec) co_return Next::close;
    co_return stay ? Next::more : Next::drain;
}

}  // namespace

asio::awaitable<void> serve_connection(tcp::socket socket, std::shared_ptr<Serving> serving) {
    Connection conn(std::move(socket), std::move(serving));
    Admission& admission = *conn.serving->admission;
    conn.place = admission.admit(conn.address, conn.stream.socket().native_handle(), conn.stream.get_executor(),
                                 [&conn] { cut_connection(conn); });
    if (!conn.place) {
        error_code ignored;
        conn.stream.socket().close(ignored);
        co_return;
    }
    const auto read_timeout = conn.serving->limits.read_timeout;
    std::unique_ptr<HttpResponse> refusal;
    Ending ending = Ending::cut;
    for (;;) {
        // Between requests the connection holds no buffer; the next request's first byte
        // starts its head. Meanwhile the last reply's watch says where it stands.
        if (conn.buffer.size() == 0) {
            conn.buffer.clear();
            conn.buffer.shrink_to_fit();
            // As await_byte, but in this frame: a frame of its own would stay with every idle
            // connection.
            char first = 0;
            error_code ec;
            conn.stream.expires_after(read_timeout);
            auto op = conn.stream.async_read_some(asio::buffer(&first, 1), asio::redirect_error(asio::use_awaitable, ec));
            const std::size_t n = co_await std::move(op);
            conn.stream.expires_never();
            // The peer ended its side: it may still be taking the last reply.
            if (ec == asio::error::eof) ending = Ending::answered;
            if (ec) break;  // gone, idle too long, or closed for room
            conn.buffer.commit(asio::buffer_copy(conn.buffer.prepare(n), asio::buffer(&first, n)));
        }
        auto request = serve_request(conn, refusal);
        const Next next = co_await std::move(request);
        if (next == Next::handed_over) co_return;
        if (next == Next::more) continue;
        if (next == Next::drain) ending = Ending::answered;
        if (next == Next::refuse) {
            // What is left of the request is thrown away.
            conn.buffer.clear();
            conn.buffer.shrink_to_fit();
            add_cors_headers(*refusal);
            auto send = send_refusal(conn, std::move(*refusal));
            refusal.reset();
            co_await std::move(send);
            ending = Ending::refused;
        }
        break;
    }
    auto end = end_connection(conn, ending);
    co_await std::move(end);
}

}  // namespace quorvex
