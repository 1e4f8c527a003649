// The response writer: a connection's answer goes out a piece at a time, each given the
// write timeout to get anywhere, with the connection's standing following it (the reply
// watch) until its peer has taken it. Used on the connection's strand.
#pragma once

#include <utility>  // before Asio, see runtime.hpp

#include <chrono>
#include <optional>

#include "server/http.hpp"
#include "server/transport/connection.hpp"

namespace quorvex {

// Writes the answer; a HEAD request (or a status without content) gets the header only.
// While it moves the connection stands as a student's reply, holding `claim`, or else as an
// anonymous one; a file's descriptor is counted among the connections while it is open
// (none free: 503). Once all of it is with the kernel, the watch follows what the kernel
// holds until the peer has taken it; the connection then stands idle, or closing when it
// is not kept alive.
asio::awaitable<error_code> send_response(Connection& conn, HttpResponse r, bool head, unsigned version,
                                          bool keep_alive, std::optional<Admission::Reply> claim);

// A refusal, after which the connection ends ("connection: close"): it stands as closing.
asio::awaitable<error_code> send_refusal(Connection& conn, HttpResponse r);

// "100 Continue", for a client that asks before it sends its body.
asio::awaitable<error_code> send_continue(beast::tcp_stream& stream, unsigned version,
                                          std::chrono::steady_clock::duration timeout);

}  // namespace quorvex
