// The LAN server task: binds the listener and serves HTTP/1.1 with keep-alive, one
// coroutine per connection on whichever runtime workers run the io_context. Every request
// goes through route_request; a valid WebSocket upgrade on "/v2/live" goes to the live hook.
#pragma once

#include <memory>

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include "lib/runtime.hpp"
#include "server/routes/router.hpp"
#include "server/transport/admission.hpp"

namespace quorvex {

class HostState;
using SharedState = std::shared_ptr<HostState>;

// Binds, logs "host server listening on http://<address>", then serves until the process
// ends. A bind failure logs "host server stopped: <error>" and ends the task.
asio::awaitable<void> run_host_server(asio::ip::tcp::endpoint endpoint, SharedState state);

// The two halves of run_host_server, for callers (tests) that want the bound port first
// (and may answer with a handler of their own). The listener is non-blocking, close-on-exec
// and has SO_REUSEADDR.
boost::system::error_code open_host_listener(asio::ip::tcp::acceptor& acceptor, const asio::ip::tcp::endpoint& endpoint);
asio::awaitable<void> serve_host_listener(asio::ip::tcp::acceptor acceptor, SharedState state,
                                          ServerLimits limits = {}, Router route = route_request);

}  // namespace quorvex
