// The live channel "/v2/live": one WebSocket per student browser. Each socket runs two
// tasks on its connection's strand: a reader (heartbeats in) and a forwarder (the host's
// events out: hall events for every socket, a session's time syncs and extensions for the
// sockets of its own student that follow it). When either ends the other is stopped and the connection closes. A socket
// that sends no heartbeat, or reads nothing it is sent, for too long is closed. Nothing is
// logged.
#pragma once

#include <memory>
#include <string_view>

#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>

#include "lib/runtime.hpp"
#include "server/server.hpp"

namespace quorvex {

class EventSubscriber;
class HostState;
using SharedState = std::shared_ptr<HostState>;

// Answers a valid upgrade request with 101 and serves the socket until it closes; returns
// once the socket's tasks are running. The stream's executor must be a strand: both tasks
// and every socket operation run on it. `place` is the connection's among the host's.
asio::awaitable<void> live_socket(boost::beast::tcp_stream stream,
                                  boost::beast::http::request<boost::beast::http::empty_body> request,
                                  SharedState state, LiveLimits limits, Admission::Place place);

struct LiveText {
    bool heartbeat = false;             // a heartbeat the host took
    bool follows_live_session = false;  // it named a session with a live timer, now followed
};

// One text message from a browser. A heartbeat keeps the socket open. With a token of this
// run it refreshes its student's presence, and when the token is bound to the session it
// names and that session has a live timer, the socket (`socket_events`) follows the session
// and a time sync goes to the session's followers. Anything that is not a heartbeat is
// dropped.
LiveText handle_live_text(HostState& state, EventSubscriber& socket_events, std::string_view text);

}  // namespace quorvex
