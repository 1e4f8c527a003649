// The live socket's transport: a TCP socket whose writes are gathered while one is on the
// wire and then sent together. Hall events go to every socket; once a socket falls behind,
// its waiting messages leave in one system call instead of one each. Writes complete as
// soon as their bytes are taken, so up to `coalescing_limit` bytes can wait; past that a
// write completes only when the wire has taken enough, which is how a slow reader still
// holds its sender back. Nothing is allocated while nothing waits.
#pragma once

#include <utility>  // before Asio, see runtime.hpp

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/async_result.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/websocket/teardown.hpp>

#include "lib/runtime.hpp"

namespace quorvex {

inline constexpr std::size_t coalescing_limit = 16 * 1024;

class CoalescingSocket {
public:
    using socket_type = asio::ip::tcp::socket;
    using executor_type = socket_type::executor_type;
    using next_layer_type = socket_type;
    using lowest_layer_type = socket_type;
    using error_code = boost::system::error_code;
    using WriteDone = std::move_only_function<void(error_code, std::size_t)>;

    explicit CoalescingSocket(socket_type socket);
    ~CoalescingSocket();
    CoalescingSocket(CoalescingSocket&&) = delete;
    CoalescingSocket& operator=(CoalescingSocket&&) = delete;

    executor_type get_executor() { return state_->socket.get_executor(); }
    socket_type& next_layer() { return state_->socket; }
    socket_type& lowest_layer() { return state_->socket; }

    template <class Buffers, class Token>
    auto async_read_some(const Buffers& buffers, Token&& token) {
        return state_->socket.async_read_some(buffers, std::forward<Token>(token));
    }

    // One write at a time, as with any stream; it never completes inside this call.
    template <class Buffers, class Token>
    auto async_write_some(const Buffers& buffers, Token&& token) {
        return asio::async_initiate<Token, void(error_code, std::size_t)>(
            [this](auto handler, const Buffers& data) {
                auto executor = asio::get_associated_executor(handler, get_executor());
                WriteDone done = [h = std::move(handler), executor](error_code ec, std::size_t n) mutable {
                    post_to(executor, [h = std::move(h), ec, n]() mutable { std::move(h)(ec, n); });
                };
                write(take(data), asio::buffer_size(data), std::move(done));
            },
            token, buffers);
    }

    // The same without waiting: the bytes are always taken (even past the limit, so only
    // call it while room() says so). Fails only once the wire has failed.
    template <class Buffers>
    std::size_t write_some(const Buffers& buffers, error_code& ec) {
        ec = take(buffers);
        return ec ? 0 : asio::buffer_size(buffers);
    }
    template <class Buffers>
    std::size_t write_some(const Buffers& buffers) {
        error_code ec;
        const std::size_t n = write_some(buffers, ec);
        if (ec) throw boost::system::system_error(ec);
        return n;
    }
    // The WebSocket layer's plain write asks for a stream that can also read plainly.
    template <class Buffers>
    std::size_t read_some(const Buffers& buffers, error_code& ec) {
        return state_->socket.read_some(buffers, ec);
    }
    template <class Buffers>
    std::size_t read_some(const Buffers& buffers) {
        return state_->socket.read_some(buffers);
    }

    // Whether more may be taken now; once past the limit, not until the wire catches up.
    bool room() const { return waiting() <= coalescing_limit; }

    // Takes bytes that are already a whole frame, past the WebSocket layer; false once the
    // wire has failed. Only while room() says so.
    bool append(std::string_view bytes) { return !take(asio::buffer(bytes.data(), bytes.size())); }

    // Completes once room() holds again or the wire has failed (with its error). Apart
    // from the writes, so the WebSocket layer's own frames may still be sent meanwhile.
    template <class Token>
    auto async_wait_room(Token&& token) {
        return asio::async_initiate<Token, void(error_code)>(
            [this](auto handler) {
                auto executor = asio::get_associated_executor(handler, get_executor());
                std::move_only_function<void(error_code)> done = [h = std::move(handler),
                                                                  executor](error_code ec) mutable {
                    post_to(executor, [h = std::move(h), ec]() mutable { std::move(h)(ec); });
                };
                wait_room(std::move(done));
            },
            token);
    }

    bool failed() const { return static_cast<bool>(state_->failed); }

    // Bytes taken but not yet on the wire.
    std::size_t waiting() const;
    // While bytes wait: since when the wire has taken none of them (the peer reads
    // nothing). Nothing when none wait.
    std::optional<std::chrono::steady_clock::time_point> stuck_since() const;

    // While held, taken bytes wait for release() (or for the limit) instead of leaving at
    // once, so a sender with several messages ready sends them in one go.
    void hold();
    void release();

private:
    struct State {
        explicit State(socket_type s) : socket(std::move(s)) {}
        socket_type socket;
        std::string pending;   // taken, not yet handed to the wire
        std::string inflight;  // on the wire now
        bool flushing = false;
        bool held = false;
        bool gone = false;  // the owner is destroyed: stop after the write in flight
        error_code failed;  // the first write failure; every later write gets it
        WriteDone parked;   // a write held back until the wire catches up
        std::size_t parked_bytes = 0;
        std::move_only_function<void(error_code)> room_waiter;
        // When bytes last left, or started to wait with none waiting before.
        std::chrono::steady_clock::time_point progress{};

        std::size_t waiting() const { return pending.size() + inflight.size(); }
    };

    // Appends to what waits and starts the wire unless held; the first failure, if any.
    template <class Buffers>
    error_code take(const Buffers& buffers) {
        State& s = *state_;
        if (s.failed) return s.failed;
        if (s.waiting() == 0) s.progress = std::chrono::steady_clock::now();
        for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
            const asio::const_buffer part(*it);
            s.pending.append(static_cast<const char*>(part.data()), part.size());
        }
        flush_if_due(state_);
        return {};
    }
    // Completes a write of `n` bytes once take() has dealt with them: at once, or parked
    // while more than the limit waits.
    void write(error_code taken, std::size_t n, WriteDone done);
    void wait_room(std::move_only_function<void(error_code)> done);
    // Puts what waits on the wire, unless a write is already there, it is held below the
    // limit, or the wire has failed.
    static void flush_if_due(const std::shared_ptr<State>& state);
    // Sends the rest of `inflight`, piece by piece, so each piece counts as progress.
    static void write_inflight(const std::shared_ptr<State>& state);
    // After a write: wakes what waited for room.
    static void settle(const std::shared_ptr<State>& state);

    // Shared with the write in flight, which may finish after this object is gone.
    std::shared_ptr<State> state_;
};

// What the WebSocket layer calls to shut the connection down.
void teardown(boost::beast::role_type role, CoalescingSocket& socket, boost::system::error_code& ec);

template <class Handler>
void async_teardown(boost::beast::role_type role, CoalescingSocket& socket, Handler&& handler) {
    boost::beast::websocket::async_teardown(role, socket.next_layer(), std::forward<Handler>(handler));
}

}  // namespace quorvex
