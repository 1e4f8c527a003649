// The response writer: a connection's answer goes out a piece at a time, each given the
// write timeout to get anywhere, with its standing following the response (moving, or
// stalled behind its pace) while it is written. Then, for a connection that ends, the
// close that lets its peer see the answer. Used on the connection's strand.
#pragma once

#include <utility>  // before Asio, see runtime.hpp

#include <chrono>
#include <cstdint>
#include <memory>

#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include "lib/runtime.hpp"
#include "server/transport/admission.hpp"
#include "server/http.hpp"

namespace quorvex {

namespace beast = boost::beast;
using beast::error_code;

// While a response is written, its connection stands as moving, or as stalled once the peer
// has taken nothing for the stall timeout or the response has fallen behind its pace; the
// next piece taken within the pace moves it again. One a connection, made with its first
// response; one timer, armed once and moved on when it fires, so a piece costs no timer work.
struct ReplyWatch {
    explicit ReplyWatch(const asio::any_io_executor& executor) : timer(executor) {}
    asio::steady_timer timer;
    // On the connection's strand, as the timer's handler.
    Admission::Place* place = nullptr;  // while a response is written
    Standing moving = Standing::reply;
    std::chrono::steady_clock::duration stall{};
    std::chrono::steady_clock::time_point deadline, last_moved;
    std::uint64_t armed = 0;  // the wait in flight, if any: a later one makes it stale
    std::uint64_t waits = 0;
};

// Writes the answer; a HEAD request (or a status without content) gets the header only.
// With a watch, the connection's standing follows the response, and a file's descriptor is
// counted in `admission` while it is open (none free: 503).
asio::awaitable<error_code> send_response(beast::tcp_stream& stream, HttpResponse r, bool head, unsigned version,
                                          bool keep_alive, const ServerLimits& limits,
                                          std::shared_ptr<ReplyWatch> watch = nullptr,
                                          Admission* admission = nullptr);

// "100 Continue", for a client that asks before it sends its body.
asio::awaitable<error_code> send_continue(beast::tcp_stream& stream, unsigned version,
                                          std::chrono::steady_clock::duration timeout);

// Ends the connection: stop sending, read off what the client may still send, close.
asio::awaitable<void> close_connection(beast::tcp_stream& stream);

// Before a socket may be closed: what the kernel still holds for a peer that has not taken
// it is dropped with the connection (a reset), not kept for minutes after it, outside every
// cap. Whether there was any.
bool drop_unsent(asio::ip::tcp::socket& socket);

}  // namespace quorvex
