#include "server/transport/body_reader.hpp"

#include <algorithm>
#include <chrono>

#include <boost/beast/core/error.hpp>

#include "server/routes/api.hpp"
#include "server/transport/head_reader.hpp"
#include "server/transport/request_admission.hpp"

namespace quorvex {

namespace {

// A body is read in pieces of at most this many bytes, each counted before it is read.
constexpr std::size_t body_piece = 64 * 1024;

}  // namespace

asio::awaitable<BodyEnd> read_body(Connection& conn, RequestParser& parser, RequestBudget::Share& share,
                                   std::size_t head_form, error_code& ec) {
    beast::tcp_stream& stream = conn.stream;
    beast::flat_buffer& buffer = conn.buffer;
    const ServerLimits& limits = conn.serving->limits;
    const auto length = parser.content_length();
    const auto declared = length.value_or(max_body_bytes);
    const auto deadline = std::chrono::steady_clock::now() + limits.body_grace +
                          std::chrono::seconds(declared / std::max<std::size_t>(limits.body_pace, 1));
    const bool small = length && head_form + *length <= limits.small_request;
    RequestBudget* budget = small ? nullptr : &share.budget();
    // Held already: counted at once, never waited for.
    if (budget && !budget->charge(share, head_form + buffer.capacity())) co_return BodyEnd::busy;
    const std::size_t piece = small ? limits.small_request : body_piece;
    std::size_t to_count = 0;
    std::size_t to_read = 0;
    for (;;) {
        if (budget && to_count > 0) {
            auto op = wait_for_room(conn, share, to_count);
            if (!co_await std::move(op)) co_return BodyEnd::busy;
        }
        // Counted already, and in the kernel already, so this read does not wait.
        if (to_read > 0 && (ec = take_available(stream, buffer, to_read))) co_return BodyEnd::failed;
        ec = feed(parser, buffer);
        if (ec) co_return BodyEnd::failed;
        if (parser.is_done()) co_return BodyEnd::whole;

        // Wait for more without holding anything for it: one byte, then what else is there.
        std::size_t available = stream.socket().available(ec);
        if (ec) co_return BodyEnd::failed;
        to_count = 0;
        if (available == 0) {
            const auto now = std::chrono::steady_clock::now();
            if (now >= deadline) {
                ec = beast::error::timeout;
                co_return BodyEnd::failed;
            }
            if (buffer.size() == 0) buffer.shrink_to_fit();
            // A small body costs what a head does, and one address keeps as few of them.
            conn.place->set(small ? Standing::head : Standing::stalled);
            auto wait = await_byte(stream, buffer, std::min(limits.body_stall_timeout, deadline - now));
            ec = co_await std::move(wait);
            conn.place->set(Standing::busy);
            if (ec) co_return BodyEnd::failed;
            to_count = 1;
            available = stream.socket().available(ec);
            if (ec) co_return BodyEnd::failed;
        }
        to_read = std::min(available, piece);
        to_count += to_read;
    }
}

}  // namespace quorvex
