// The live channel "/v2/live": one WebSocket per student browser. Each socket runs two
// tasks on its connection's strand: a reader (heartbeats in) and a forwarder (the host's
// broadcast events out). When either ends the other is stopped and the connection closes.
// Nothing about a socket is kept anywhere else, and nothing is logged.
#pragma once

#include <memory>
#include <string_view>

#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "lib/runtime.hpp"

namespace quorvex {

class HostState;
using SharedState = std::shared_ptr<HostState>;

// Answers a valid upgrade request with 101 and serves the socket until it closes. The
// stream's executor must be a strand: both tasks and every socket operation run on it.
asio::awaitable<void> live_socket(boost::beast::tcp_stream stream,
                                  boost::beast::http::request<boost::beast::http::string_body> request,
                                  SharedState state);

// One text message from a browser. A heartbeat refreshes the student's presence and, when
// its session has a live timer, sends a time sync on the shared channel; anything else is
// dropped.
void handle_live_text(HostState& state, std::string_view text);

}  // namespace quorvex
