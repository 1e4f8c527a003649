// The LAN server task: binds the listener and serves HTTP/1.1 with keep-alive, one
// coroutine per connection on whichever runtime workers run the io_context. Every request
// goes through route_request; a valid WebSocket upgrade on "/v2/live" goes to the live hook.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include "lib/runtime.hpp"

namespace quorvex {

class HostState;
using SharedState = std::shared_ptr<HostState>;

// What a live socket is allowed. The student application heartbeats at once and every
// 5 s (a browser may slow a hidden tab's timers to one a minute) and reads all it is sent.
struct LiveLimits {
    // A socket that sends no valid heartbeat for this long is closed.
    std::chrono::steady_clock::duration heartbeat_timeout = std::chrono::seconds(90);
    // So is one whose peer has taken none of what waits for it for this long.
    std::chrono::steady_clock::duration unread_timeout = std::chrono::seconds(60);
};

// What the server allows a peer. A student's machine may be hostile: nothing it sends, or
// merely declares, may hold memory or a connection without bound, nor hold up another
// peer's requests. What browsers do, however many share one address, stays within them.
struct ServerLimits {
    // A connection waiting for its next request closes after this long (idle keep-alive).
    std::chrono::steady_clock::duration read_timeout = std::chrono::seconds(120);
    // Once a request's first byte is in, its head must be whole within this long.
    std::chrono::steady_clock::duration head_timeout = std::chrono::seconds(15);
    // A larger head is answered 431; browsers send a few hundred bytes.
    std::size_t head_limit = 16 * 1024;
    // Connections of one address in the middle of a head at once; one more closes the one
    // that has been at it longest. A browser's head arrives whole in a moment, so the
    // oldest is never a browser's.
    std::size_t heads_per_address = 64;
    // A body that brings nothing for this long ends its request; a 2 MiB body crosses a
    // hall's network in well under a second.
    std::chrono::steady_clock::duration body_stall_timeout = std::chrono::seconds(15);
    // A response the peer takes nothing of for this long closes its connection; one that
    // keeps moving is never cut off, however large.
    std::chrono::steady_clock::duration write_timeout = std::chrono::seconds(120);
    // Bytes of request bodies held at once, counted as they arrive. Beyond it, or beyond one
    // address's share, a request waits for room before reading on, and after `budget_wait`
    // is answered 503.
    std::size_t body_budget = 64 * 1024 * 1024;
    std::size_t body_budget_per_address = 16 * 1024 * 1024;
    std::chrono::steady_clock::duration budget_wait = std::chrono::seconds(5);
    LiveLimits live = {};
};

// Binds, logs "host server listening on http://<address>", then serves until the process
// ends. A bind failure logs "host server stopped: <error>" and ends the task.
asio::awaitable<void> run_host_server(asio::ip::tcp::endpoint endpoint, SharedState state);

// The two halves of run_host_server, for callers (tests) that want the bound port first.
// The listener is non-blocking, close-on-exec and has SO_REUSEADDR.
boost::system::error_code open_host_listener(asio::ip::tcp::acceptor& acceptor, const asio::ip::tcp::endpoint& endpoint);
asio::awaitable<void> serve_host_listener(asio::ip::tcp::acceptor acceptor, SharedState state,
                                          ServerLimits limits = {});

}  // namespace quorvex
