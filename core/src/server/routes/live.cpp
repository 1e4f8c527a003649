#include "server/routes/live.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "events.hpp"
#include "server/transport/coalescing_socket.hpp"
#include "server/transport/ending.hpp"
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

// The student application sends a heartbeat every 5 s and one on each open. A socket may
// send a burst of this many messages, then one every `message_spacing`; the rest are
// dropped unread, so one socket cannot keep the host parsing or the channel busy.
constexpr double message_burst = 10;
constexpr auto message_spacing = std::chrono::milliseconds(500);

// A token bucket over one socket's text messages.
class MessageAllowance {
public:
    bool take(MonoClock::time_point now) {
        const std::chrono::duration<double> since = now - last_;
        last_ = now;
        const double refill = since.count() / std::chrono::duration<double>(message_spacing).count();
        tokens_ = std::min(message_burst, tokens_ + std::max(0.0, refill));
        if (tokens_ < 1) return false;
        tokens_ -= 1;
        return true;
    }

private:
    double tokens_ = message_burst;
    MonoClock::time_point last_ = MonoClock::now();
};

// After a socket has been sent something it rests until its next gathering tick before
// looking again, so a busy hall's events leave in batches (one wake-up and one system
// call for several) rather than one by one. An event after a quiet spell still goes at
// once. A busy socket wakes once a window, so the window sets the hall's cost: at 40 ms a
// socket waits 20 ms on average, well inside a heartbeat's round trip.
constexpr auto gather_window = std::chrono::milliseconds(40);
// The sockets take turns in this many groups, one group a tick, so a tick's burst of work
// is a fraction of the hall and a request arriving meanwhile waits behind less of it.
constexpr std::size_t gather_groups = 4;

// One timer for the rest of every socket of a runtime, rather than a timer per socket:
// a tick every window / groups wakes the group whose turn it is.
class GatherTicks : public asio::execution_context::service {
public:
    using key_type = GatherTicks;
    static inline asio::execution_context::id id;

    explicit GatherTicks(asio::execution_context& context) : service(context) {}

    // A group for a new socket, in turn.
    std::size_t next_group() { return joined_.fetch_add(1, std::memory_order_relaxed) % gather_groups; }

    // Completes on the caller's executor at the group's next tick.
    template <class Token>
    auto async_wait(std::size_t group, const asio::any_io_executor& timer_executor, Token&& token) {
        return asio::async_initiate<Token, void()>(
            [this, group, &timer_executor](auto handler) {
                Wake wake = [h = std::move(handler)]() mutable { post_completion(std::move(h)); };
                add(group, timer_executor, std::move(wake));
            },
            token);
    }

private:
    using Wake = std::move_only_function<void()>;

    void add(std::size_t group, const asio::any_io_executor& executor, Wake wake) {
        std::lock_guard lock(mutex_);
        if (stopped_) return;
        waiting_[group].push_back(std::move(wake));
        ++resting_;
        if (armed_) return;
        if (!timer_) timer_.emplace(executor);
        arm_locked();
    }

    void arm_locked() {
        armed_ = true;
        timer_->expires_after(gather_window / gather_groups);
        timer_->async_wait([this](error_code ec) {
            if (ec) return;
            tick();
        });
    }

    void tick() {
        std::vector<Wake> due;
        {
            std::lock_guard lock(mutex_);
            due.swap(waiting_[turn_]);
            turn_ = (turn_ + 1) % gather_groups;
            resting_ -= due.size();
            // Ticks go on while any group rests, and stop with the hall's traffic.
            if (resting_ > 0) arm_locked();
            else armed_ = false;
        }
        for (Wake& wake : due) wake();
    }

    void shutdown() override {
        std::array<std::vector<Wake>, gather_groups> dropped;
        {
            std::lock_guard lock(mutex_);
            stopped_ = true;
            dropped.swap(waiting_);
            timer_.reset();
        }
    }

    std::mutex mutex_;
    std::optional<asio::steady_timer> timer_;
    bool armed_ = false;
    bool stopped_ = false;
    std::size_t turn_ = 0;
    std::size_t resting_ = 0;
    std::array<std::vector<Wake>, gather_groups> waiting_;
    std::atomic<std::size_t> joined_{0};
};

std::uint8_t presence_status(const std::optional<std::string>& state) {
    if (state == "in_progress") return presence_in_progress;
    if (state == "submitted") return presence_submitted;
    return presence_connected;
}

// What the two tasks of one socket share. Touched only on the connection's strand, which
// is also what keeps the read half and the write half of the socket off each other. Held by
// the two tasks and the watchdog; while the socket is idle it holds no buffer.
struct LiveSocket {
    // The HTTP layer's timeouts end here; the watchdog keeps the live socket's own.
    LiveSocket(beast::tcp_stream stream, SharedState host, LiveLimits limits, Admission::Place place)
        : ws(stream.release_socket()), state(std::move(host)), events(state->events.subscribe()),
          watchdog(ws.get_executor()), limits(limits), last_heartbeat(MonoClock::now()), place(std::move(place)) {}

    // One task has ended: stop the other. Closing the subscription wakes the forwarder;
    // closing the socket fails the reader's pending read (and any write in flight). The
    // host's code never sends a close frame.
    void task_ended() {
        events.close();
        close_socket();
        if (--running == 0) watchdog.cancel();
    }

    void close_socket() {
        drop_unsent(beast::get_lowest_layer(ws));
        error_code ignored;
        beast::get_lowest_layer(ws).close(ignored);
    }

    // Follows a live session, or no longer does: its standing at the connection cap.
    void set_following(bool follows) {
        if (follows == follows_live_session) return;
        follows_live_session = follows;
        place.set(follows ? Standing::live_follow : Standing::live_quiet);
    }

    websocket::stream<CoalescingSocket> ws;
    SharedState state;
    EventSubscriber events;
    asio::steady_timer watchdog;
    const LiveLimits limits;
    MonoClock::time_point last_heartbeat;
    // Its latest heartbeat named a session with a live timer, which it still follows among
    // the newest: then it is never closed to make room for a new connection.
    bool follows_live_session = false;
    int running = 0;
    Admission::Place place;
};

// When the socket runs out of time if nothing changes: no valid heartbeat for the heartbeat
// timeout, or bytes waiting that the peer has taken none of for the unread timeout.
MonoClock::time_point deadline_of(const LiveSocket& socket) {
    auto deadline = socket.last_heartbeat + socket.limits.heartbeat_timeout;
    if (const auto stuck = socket.ws.next_layer().stuck_since())
        deadline = std::min(deadline, *stuck + socket.limits.unread_timeout);
    return deadline;
}

// Sleeps until the deadline, then closes the socket if it has run out of time. One timer a
// socket: a heartbeat only moves the deadline on, so the timer is re-armed when it fires.
void watch(const std::shared_ptr<LiveSocket>& socket) {
    socket->watchdog.expires_at(deadline_of(*socket));
    socket->watchdog.async_wait([socket](error_code ec) {
        if (ec || socket->running == 0) return;
        if (MonoClock::now() >= deadline_of(*socket)) {
            // The reader's pending read fails and the tasks end as for a dropped peer.
            socket->close_socket();
            return;
        }
        watch(socket);
    });
}

// Bytes that the wire did not take at once bring the deadline nearer: the timer is moved up.
void watch_waiting_bytes(const std::shared_ptr<LiveSocket>& socket) {
    if (socket->ws.next_layer().stuck_since() && deadline_of(*socket) < socket->watchdog.expiry()) watch(socket);
}

// A heartbeat is a few hundred bytes: a message's first piece is read into this much of
// the task's own, the rest of a longer one straight into its text in larger pieces. The
// text exists only while a message is arriving.
constexpr std::size_t first_piece = 256;
constexpr std::size_t later_piece = 16 * 1024;

asio::awaitable<void> live_reader_task(std::shared_ptr<LiveSocket> socket) {
    MessageAllowance allowance;
    std::array<char, first_piece> piece;
    std::string message;
    for (;;) {
        error_code ec;
        if (message.empty()) {
            auto read = socket->ws.async_read_some(asio::buffer(piece), asio::redirect_error(asio::use_awaitable, ec));
            const std::size_t n = co_await std::move(read);
            if (ec) co_return;
            message.append(piece.data(), n);
        } else {
            const std::size_t had = message.size();
            message.resize(had + later_piece);
            auto read = socket->ws.async_read_some(asio::buffer(message.data() + had, later_piece),
                                                   asio::redirect_error(asio::use_awaitable, ec));
            const std::size_t n = co_await std::move(read);
            if (ec) co_return;
            message.resize(had + n);
        }
        if (!socket->ws.is_message_done()) continue;
        // Pings, pongs and close frames never get here: Beast answers them itself.
        if (socket->ws.got_text() && allowance.take(MonoClock::now())) {
            const LiveText handled = handle_live_text(*socket->state, socket->events, message);
            if (handled.heartbeat) {
                socket->last_heartbeat = MonoClock::now();
                socket->set_following(handled.follows_live_session);
            }
        }
        message.clear();
        message.shrink_to_fit();
    }
}

asio::awaitable<void> live_forwarder_task(std::shared_ptr<LiveSocket> socket) {
    auto& wire = socket->ws.next_layer();
    auto& ticks = asio::use_service<GatherTicks>(asio::query(socket->ws.get_executor(), asio::execution::context));
    const asio::any_io_executor timer_executor = socket->ws.get_executor();
    const std::size_t group = ticks.next_group();
    // Each event's frame is made once by the channel and copied as it stands into this
    // socket's batch; the WebSocket layer only reads here and answers pings.
    const auto take = [&](const SentEvent& sent) {
        if (!wire.room()) return false;  // stays unread until the wire catches up
        if (sent.wire_is_utf8 && !wire.append(sent.frame)) return false;
        return true;
    };
    for (;;) {
        // A peer's close frame ends what may be sent; the reader then ends the socket.
        if (!socket->ws.is_open()) co_return;
        wire.hold();
        const auto drained = socket->events.drain(take);
        wire.release();
        if (drained.closed || wire.failed()) co_return;
        watch_waiting_bytes(socket);
        if (!wire.room()) {
            // Full: wait until the reader makes room; meanwhile the channel may move on
            // and this socket skips what it missed.
            error_code ec;
            auto wait = wire.async_wait_room(asio::redirect_error(asio::use_awaitable, ec));
            co_await std::move(wait);
            if (ec) co_return;
            continue;
        }
        if (drained.events > 0 || drained.missed > 0) {
            // The batch is on its way; the next one gathers until the tick.
            auto rest = ticks.async_wait(group, timer_executor, asio::use_awaitable);
            co_await std::move(rest);
            continue;
        }
        // Nothing waiting: sleep until the next event, which goes out at once.
        auto next = socket->events.recv();
        auto received = co_await std::move(next);
        const auto* event = std::get_if<std::shared_ptr<const SentEvent>>(&received);
        if (!event) {
            // Falling behind loses the oldest events and nothing more; Closed ends the task.
            if (std::holds_alternative<EventSubscriber::Lagged>(received)) continue;
            co_return;
        }
        if (!socket->ws.is_open()) co_return;
        if ((*event)->wire_is_utf8 && !wire.append((*event)->frame)) co_return;
        watch_waiting_bytes(socket);
    }
}

}  // namespace

LiveText handle_live_text(HostState& state, EventSubscriber& socket_events, std::string_view text) {
    const auto event = client_event_from_json(text);
    if (!event) return {};
    // A progress message is accepted and has no effect.
    const auto* heartbeat = std::get_if<Heartbeat>(&*event);
    if (!heartbeat) return {};
    const auto& session_id = heartbeat->session_id;
    if (session_id && session_id->size() > max_session_id_bytes) return {};
    // Only a sign-in of this run proves whose socket it is: its student is the one seen as
    // present (whatever id the message names), and it follows a session only with a token
    // bound to that session. Without one the socket still gets the hall's events.
    const auto student = heartbeat->token ? state.student_by_token(*heartbeat->token) : std::nullopt;
    if (!student) return {.heartbeat = true};
    state.monitor.touch(*student, presence_status(heartbeat->state));
    if (!session_id || !state.token_owns_session(*heartbeat->token, *session_id) || !state.has_live_timer(*session_id))
        return {.heartbeat = true};
    socket_events.follow(*session_id, *student);
    // Several heartbeats of one session within a second share one time_sync.
    state.send_time_sync(*session_id);
    return {.heartbeat = true, .follows_live_session = true};
}

asio::awaitable<void> live_socket(beast::tcp_stream stream, http::request<http::empty_body> request,
                                  SharedState state, LiveLimits limits, Admission::Place place) {
    // Subscribed before the 101 goes out, so a browser that sees the socket open gets every
    // event sent from then on.
    auto socket = std::make_shared<LiveSocket>(std::move(stream), std::move(state), limits, std::move(place));
    // Until it follows a live session, it may be closed to make room for a new connection.
    socket->place.set(Standing::live_quiet);
    socket->place.on_shed([weak = std::weak_ptr<LiveSocket>(socket)] {
        if (const auto s = weak.lock()) s->close_socket();
    });
    // Pushed out of its session's newest followers by another socket: quiet at once, unless
    // it still follows another.
    socket->events.on_pushed_out([weak = std::weak_ptr<LiveSocket>(socket), executor = socket->ws.get_executor()] {
        post_to(executor, [weak] {
            if (const auto s = weak.lock(); s && !s->events.following()) s->set_following(false);
        });
    });
    socket->ws.read_message_max(message_limit);

    error_code ec;
    auto accept = socket->ws.async_accept(request, asio::redirect_error(asio::use_awaitable, ec));
    co_await std::move(accept);
    if (ec) co_return;  // the hand-over failed; the connection just closes
    request = {};

    const auto executor = socket->ws.get_executor();
    auto done = [socket](std::exception_ptr) { socket->task_ended(); };
    socket->running = 2;
    auto forwarder = live_forwarder_task(socket);
    asio::co_spawn(executor, std::move(forwarder), done);
    auto reader = live_reader_task(socket);
    asio::co_spawn(executor, std::move(reader), done);
    watch(socket);
}

}  // namespace quorvex
