// The head reader: a request's head is read whole before it is parsed, held to the head
// limits, while only one still waiting for its peer stands as an unfinished head. Also the
// small reads the body reader shares: what the kernel holds now, and a wait for one byte.
#pragma once

#include "server/transport/connection.hpp"

namespace quorvex {

// Hands what the buffer holds to the parser, as far as it goes.
error_code feed(RequestParser& parser, beast::flat_buffer& buffer);

// Reads what the kernel already holds for the connection, `at_most` bytes of it, without
// waiting.
error_code take_available(beast::tcp_stream& stream, beast::flat_buffer& buffer, std::size_t at_most);

// Waits up to `timeout` for the peer's next byte, holding no buffer meanwhile, and puts it
// in the buffer.
asio::awaitable<error_code> await_byte(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                       std::chrono::steady_clock::duration timeout);

// Reads a head whole and parses it. `form` is what the parsed head holds; when a body
// follows, the buffer keeps only what came after the head.
asio::awaitable<error_code> read_head(Connection& conn, RequestParser& parser, std::size_t& form);

// A fault of the request's own making (answered 400), not a peer gone or too slow.
bool is_parse_error(const error_code& ec);

}  // namespace quorvex
