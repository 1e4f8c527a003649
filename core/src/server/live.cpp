#include "server/live.hpp"

#include <chrono>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "events.hpp"
#include "lib/timestamp.hpp"
#include "server/coalescing_socket.hpp"
#include "state.hpp"

namespace quorvex {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using beast::error_code;

namespace {

// A browser's heartbeats are a few hundred bytes; a larger message drops the socket, so
// no unauthenticated peer can make the host hold more than this per socket.
constexpr std::size_t message_limit = 64 * 1024;

// After a socket has been sent something it rests this long before looking again, so a
// busy hall's events leave in batches (one wake-up and one system call for several)
// rather than one by one. An event after a quiet spell still goes at once.
constexpr auto gather_window = std::chrono::milliseconds(20);

std::uint8_t presence_status(const std::optional<std::string>& state) {
    if (state == "in_progress") return presence_in_progress;
    if (state == "submitted") return presence_submitted;
    return presence_connected;
}

// What the two tasks of one socket share. Touched only on the connection's strand, which
// is also what keeps the read half and the write half of the socket off each other.
struct LiveSocket {
    // The HTTP layer's timeouts end here: a live socket has none.
    LiveSocket(beast::tcp_stream stream, SharedState host)
        : ws(stream.release_socket()), state(std::move(host)), events(state->events.subscribe()),
          all_done(ws.get_executor()), rest(ws.get_executor()) {
        all_done.expires_at(asio::steady_timer::time_point::max());
    }

    // One task has ended: stop the other. Closing the subscription wakes the forwarder;
    // closing the socket fails the reader's pending read (and any write in flight). The
    // host's code never sends a close frame.
    void task_ended() {
        events.close();
        rest.cancel();
        error_code ignored;
        beast::get_lowest_layer(ws).close(ignored);
        if (--running == 0) all_done.cancel();
    }

    websocket::stream<CoalescingSocket> ws;
    SharedState state;
    EventSubscriber events;
    asio::steady_timer all_done;  // never expires; cancelled once both tasks have ended
    asio::steady_timer rest;      // the forwarder's pause between batches
    int running = 0;
};

asio::awaitable<void> live_reader_task(std::shared_ptr<LiveSocket> socket) {
    for (;;) {
        // A fresh buffer each time so one large message does not pin its memory.
        beast::flat_buffer buffer;
        error_code ec;
        auto read = socket->ws.async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
        co_await std::move(read);
        if (ec) co_return;
        // Pings, pongs and close frames never get here: Beast answers them itself.
        if (!socket->ws.got_text()) continue;
        const auto data = buffer.cdata();
        handle_live_text(*socket->state, std::string_view(static_cast<const char*>(data.data()), data.size()));
    }
}

asio::awaitable<void> live_forwarder_task(std::shared_ptr<LiveSocket> socket) {
    socket->ws.text(true);
    bool wrote = false;  // since the last pause
    for (;;) {
        // An event already waiting is taken at once; only an empty queue costs a wake-up.
        EventSubscriber::Received received;
        if (auto ready = socket->events.try_recv()) {
            received = std::move(*ready);
        } else {
            if (wrote) {
                // The batch leaves in one go; then a pause lets the next one gather.
                socket->ws.next_layer().release();
                wrote = false;
                socket->rest.expires_after(gather_window);
                error_code ignored;
                auto pause = socket->rest.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
                co_await std::move(pause);
                continue;
            }
            auto next = socket->events.recv();
            received = co_await std::move(next);
        }
        const auto* event = std::get_if<std::shared_ptr<const SentEvent>>(&received);
        if (!event) {
            // Falling behind loses the oldest events and nothing more; Closed ends the task.
            if (std::holds_alternative<EventSubscriber::Lagged>(received)) continue;
            co_return;
        }
        // The text is shared with every other socket; `received` keeps it alive for the write.
        const SentEvent& sent = **event;
        if (!sent.wire_is_utf8) continue;
        auto& wire = socket->ws.next_layer();
        if (!wrote) wire.hold();
        error_code ec;
        if (wire.room()) {
            // Only taken into the batch, so the plain call never blocks and costs no wake-up.
            socket->ws.write(asio::buffer(sent.wire), ec);
        } else {
            // Full: this waits until the reader makes room.
            auto write = socket->ws.async_write(asio::buffer(sent.wire), asio::redirect_error(asio::use_awaitable, ec));
            co_await std::move(write);
        }
        if (ec) co_return;
        wrote = true;
    }
}

}  // namespace

void handle_live_text(HostState& state, std::string_view text) {
    const auto event = client_event_from_json(text);
    if (!event) return;
    // A progress message is accepted and has no effect.
    const auto* heartbeat = std::get_if<Heartbeat>(&*event);
    if (!heartbeat) return;
    monitor_touch(state.monitor, heartbeat->student_id, presence_status(heartbeat->state));
    if (!heartbeat->session_id) return;
    const auto remaining = state.session_remaining_secs(*heartbeat->session_id);
    if (!remaining) return;
    // Through the shared channel, so every browser keeps its countdown in step.
    state.broadcast_event(TimeSync{format_rfc3339(now_utc()), *heartbeat->session_id, *remaining});
}

asio::awaitable<void> live_socket(beast::tcp_stream stream, http::request<http::string_body> request,
                                  SharedState state) {
    // Subscribed before the 101 goes out, so a browser that sees the socket open gets every
    // event sent from then on.
    auto socket = std::make_shared<LiveSocket>(std::move(stream), std::move(state));
    socket->ws.read_message_max(message_limit);

    error_code ec;
    auto accept = socket->ws.async_accept(request, asio::redirect_error(asio::use_awaitable, ec));
    co_await std::move(accept);
    if (ec) co_return;  // the hand-over failed; the connection just closes

    const auto executor = socket->ws.get_executor();
    auto done = [socket](std::exception_ptr) { socket->task_ended(); };
    socket->running = 2;
    auto forwarder = live_forwarder_task(socket);
    asio::co_spawn(executor, std::move(forwarder), done);
    auto reader = live_reader_task(socket);
    asio::co_spawn(executor, std::move(reader), done);

    // Both tasks finish on this strand, so the count cannot change between the check and
    // the wait.
    if (socket->running > 0) {
        auto wait = socket->all_done.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        co_await std::move(wait);
    }
}

}  // namespace quorvex
