#include "server/transport/head_reader.hpp"

#include <algorithm>
#include <string_view>

#include <boost/asio/redirect_error.hpp>
#include <boost/beast/http/error.hpp>

namespace quorvex {

namespace {

// A parsed field costs Beast about this much beside its bytes.
constexpr std::size_t field_overhead = 80;

}  // namespace

bool is_parse_error(const error_code& ec) {
    if (ec.category() != http::make_error_code(http::error::end_of_stream).category()) return false;
    return ec != http::error::end_of_stream && ec != http::error::partial_message && ec != http::error::need_more &&
           ec != http::error::need_buffer && ec != http::error::short_read;
}

error_code feed(RequestParser& parser, beast::flat_buffer& buffer) {
    error_code ec;
    while (!parser.is_done() && buffer.size() > 0) {
        const std::size_t used = parser.put(buffer.data(), ec);
        buffer.consume(used);
        if (ec == http::error::need_more) return {};
        if (ec) return ec;
        if (used == 0) break;
    }
    return {};
}

error_code take_available(beast::tcp_stream& stream, beast::flat_buffer& buffer, std::size_t at_most) {
    error_code ec;
    const std::size_t n = std::min(stream.socket().available(ec), at_most);
    if (ec || n == 0) return ec;
    buffer.commit(stream.socket().read_some(buffer.prepare(n), ec));
    if (ec == asio::error::would_block || ec == asio::error::try_again) ec = {};
    return ec;
}

asio::awaitable<error_code> await_byte(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                       std::chrono::steady_clock::duration timeout) {
    char byte = 0;
    error_code ec;
    stream.expires_after(timeout);
    auto op = stream.async_read_some(asio::buffer(&byte, 1), asio::redirect_error(asio::use_awaitable, ec));
    const std::size_t n = co_await std::move(op);
    stream.expires_never();
    if (!ec) buffer.commit(asio::buffer_copy(buffer.prepare(n), asio::buffer(&byte, n)));
    co_return ec;
}

// Reads a head whole before parsing it, so an unfinished head never has a parsed form, and
// holds it to the head limits. Most heads are here whole by now, however busy the host is;
// only one still waiting for its peer stands as an unfinished head. `form` is what the
// parsed head holds; when a body follows, the buffer keeps only what came after the head.
asio::awaitable<error_code> read_head(Connection& conn, RequestParser& parser, std::size_t& form) {
    beast::tcp_stream& stream = conn.stream;
    beast::flat_buffer& buffer = conn.buffer;
    const ServerLimits& limits = conn.serving->limits;
    const auto deadline = std::chrono::steady_clock::now() + limits.head_timeout;
    constexpr std::string_view head_end = "\r\n\r\n";
    std::size_t searched = 0;
    std::size_t length = 0;
    bool waited = false;
    for (;;) {
        // One byte past the limit, so an over-long head is seen as one.
        const std::size_t room = limits.head_limit + 1 > buffer.size() ? limits.head_limit + 1 - buffer.size() : 0;
        if (const error_code ec = take_available(stream, buffer, room)) co_return ec;
        const auto data = buffer.data();
        const std::string_view bytes(static_cast<const char*>(data.data()), data.size());
        const auto end = bytes.find(head_end, searched > 3 ? searched - 3 : 0);
        if (end != std::string_view::npos) {
            length = end + head_end.size();
            break;
        }
        if (bytes.size() > limits.head_limit) co_return http::error::header_limit;
        searched = bytes.size();
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) co_return beast::error::timeout;
        if (!waited) {
            conn.place->set(Standing::head);
            waited = true;
        }
        auto wait = await_byte(stream, buffer, deadline - now);
        if (const error_code ec = co_await std::move(wait)) co_return ec;
    }
    if (waited) conn.place->set(Standing::busy);
    if (length > limits.head_limit) co_return http::error::header_limit;
    const std::string_view head(static_cast<const char*>(buffer.data().data()), length);
    // Each line but the request line and the blank one is a field.
    std::size_t lines = 0;
    for (std::size_t at = head.find("\r\n"); at != std::string_view::npos; at = head.find("\r\n", at + 2)) ++lines;
    const std::size_t fields = lines >= 2 ? lines - 2 : 0;
    if (fields > limits.head_fields) co_return http::error::header_limit;
    error_code ec;
    const std::size_t used = parser.put(asio::buffer(head.data(), head.size()), ec);
    if (ec) co_return ec;
    buffer.consume(used);
    if (!parser.is_header_done()) co_return http::error::bad_version;  // not a head after all
    if (!parser.is_done()) buffer.shrink_to_fit();
    form = length + fields * field_overhead;
    co_return error_code{};
}

}  // namespace quorvex
