/*
 * Gathers outgoing bytes in a pending buffer and hands them to the kernel with a non-blocking
 * send; whatever the kernel cannot take at once moves to an inflight buffer and is written
 * asynchronously. The handler of that write holds the shared State, so the state outlives the
 * wrapper until the write ends. While the waiting bytes exceed coalescing_limit, a caller's write
 * or wait_room is parked, and settle wakes it after a write completes or a failure is recorded.
 * hold and release bracket a batch.
 */
#include "server/transport/coalescing_socket.hpp"

#include <cassert>

namespace quorvex {

CoalescingSocket::CoalescingSocket(socket_type socket) : state_(std::make_shared<State>(std::move(socket))) {
    // A batch is first offered to the kernel in place; only what it cannot take at once
    // goes through an asynchronous write.
    error_code ignored;
    state_->socket.non_blocking(true, ignored);
}

CoalescingSocket::~CoalescingSocket() {
    state_->gone = true;
    // Fails a write still in flight, so its handler lets go of the state soon.
    error_code ignored;
    state_->socket.close(ignored);
}

std::size_t CoalescingSocket::waiting() const { return state_->waiting(); }

// A write reports its n bytes done at once while the waiting bytes are at or under the limit;
// above it, the callback is parked until settle. An error passed in is reported back with zero
// bytes.
void CoalescingSocket::write(error_code taken, std::size_t n, WriteDone done) {
    State& s = *state_;
    assert(!s.parked && "one write at a time");
    if (taken) {
        done(taken, 0);
    } else if (s.waiting() <= coalescing_limit) {
        done({}, n);
    } else {
        s.parked = std::move(done);
        s.parked_bytes = n;
    }
}

void CoalescingSocket::wait_room(std::move_only_function<void(error_code)> done) {
    State& s = *state_;
    assert(!s.room_waiter && "one wait at a time");
    if (s.failed || s.waiting() <= coalescing_limit) {
        done(s.failed);
        return;
    }
    s.room_waiter = std::move(done);
}

void CoalescingSocket::hold() { state_->held = true; }

void CoalescingSocket::release() {
    state_->held = false;
    flush_if_due(state_);
}

namespace {

// Lets go of a buffer's memory once it is empty, so an idle socket holds none.
void free_buffer(std::string& buffer) {
    buffer.clear();
    buffer.shrink_to_fit();
}

}  // namespace

// Gives the time of the last kernel progress, but only while bytes are waiting, so an idle socket
// never counts as stuck.
std::optional<std::chrono::steady_clock::time_point> CoalescingSocket::stuck_since() const {
    if (state_->waiting() == 0) return std::nullopt;
    return state_->progress;
}

void CoalescingSocket::flush_if_due(const std::shared_ptr<State>& state) {
    State& s = *state;
    if (s.flushing || s.failed || s.pending.empty()) return;
    // While held, a batch up to the limit keeps gathering; past the limit it is sent anyway.
    if (s.held && s.pending.size() <= coalescing_limit) return;
    error_code ec;
    const std::size_t sent = s.socket.send(asio::buffer(s.pending), 0, ec);
    if (ec && ec != asio::error::would_block && ec != asio::error::try_again) {
        s.failed = ec;
        free_buffer(s.pending);
        return;
    }
    if (sent > 0) s.progress = std::chrono::steady_clock::now();
    if (sent == s.pending.size()) {
        free_buffer(s.pending);
        return;
    }
    // The flushing flag stops any further send until the inflight write ends, so bytes gathered
    // meanwhile cannot overtake it.
    s.pending.erase(0, sent);
    s.flushing = true;
    s.inflight.swap(s.pending);
    free_buffer(s.pending);
    write_inflight(state);
}

void CoalescingSocket::write_inflight(const std::shared_ptr<State>& state) {
    State& s = *state;
    s.socket.async_write_some(asio::buffer(s.inflight), [state](error_code ec, std::size_t n) {
        State& s = *state;
        if (n > 0) s.progress = std::chrono::steady_clock::now();
        if (ec && !s.failed) s.failed = ec;
        // A partial write is continued until the buffer is empty, unless the write failed or the
        // wrapper is gone.
        if (!s.failed && !s.gone && n < s.inflight.size()) {
            s.inflight.erase(0, n);
            write_inflight(state);
            return;
        }
        s.flushing = false;
        free_buffer(s.inflight);
        // Once the wrapper is destroyed, the state is freed when this handler drops its
        // shared_ptr.
        if (s.gone) return;
        if (s.failed) free_buffer(s.pending);
        // Bytes gathered during the write are sent first, then waiters are woken against the new
        // total.
        flush_if_due(state);
        settle(state);
    });
}

void CoalescingSocket::settle(const std::shared_ptr<State>& state) {
    State& s = *state;
    if (s.parked && (s.failed || s.waiting() <= coalescing_limit)) {
        auto parked = std::move(s.parked);
        s.parked = nullptr;
        // On failure, a parked writer gets the error and zero bytes.
        parked(s.failed, s.failed ? 0 : s.parked_bytes);
    }
    if (s.room_waiter && (s.failed || s.waiting() <= coalescing_limit)) {
        auto waiter = std::move(s.room_waiter);
        s.room_waiter = nullptr;
        waiter(s.failed);
    }
}

void teardown(boost::beast::role_type role, CoalescingSocket& socket, boost::system::error_code& ec) {
    boost::beast::websocket::teardown(role, socket.next_layer(), ec);
}

}  // namespace quorvex
