// The live channel's messages: ClientEvent from browsers, ServerEvent from the host, and
// the broadcast channel that carries ServerEvents to every open socket (room for 256; a
// subscriber that falls further behind loses the oldest and is told how many). An event
// about one session can go instead to the subscribers that follow that session only.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "lib/runtime.hpp"

namespace quorvex {

struct TimeSync {
    std::string host_time;
    std::string session_id;
    double remaining_secs = 0;
    friend bool operator==(const TimeSync&, const TimeSync&) = default;
};
struct HallLocked {
    friend bool operator==(const HallLocked&, const HallLocked&) = default;
};
struct TimeExtended {
    std::string session_id;
    double remaining_secs = 0;
    friend bool operator==(const TimeExtended&, const TimeExtended&) = default;
};
struct Broadcast {
    std::string message;
    friend bool operator==(const Broadcast&, const Broadcast&) = default;
};

using ServerEvent = std::variant<TimeSync, HallLocked, TimeExtended, Broadcast>;

// The wire form: compact JSON, "type" first, then the fields in order.
std::string server_event_to_json(const ServerEvent& event);

struct Heartbeat {
    std::string student_id;
    std::optional<std::string> session_id;
    std::optional<std::string> state;
    // The page's sign-in token: only a token of this run bound to the session lets the socket
    // follow it.
    std::optional<std::string> token;
    friend bool operator==(const Heartbeat&, const Heartbeat&) = default;
};
struct Progress {
    std::string session_id;
    std::int64_t answered = 0;
    friend bool operator==(const Progress&, const Progress&) = default;
};

using ClientEvent = std::variant<Heartbeat, Progress>;

// An event as the channel hands it out: the value, its wire text and that text as one
// unmasked WebSocket text frame, made once for every subscriber rather than once per socket.
struct SentEvent {
    explicit SentEvent(ServerEvent value);
    ServerEvent event;
    std::string wire;          // server_event_to_json(event)
    bool wire_is_utf8 = true;  // a browser drops a socket over a text message that is not
    std::string frame;         // header and payload, as a server sends it
    // Its number in the channel, set when it is sent. An event sent to a session's
    // followers holds the number of the channel's next event: it comes before that one.
    std::uint64_t seq = 0;
};

// A whole, unfragmented, unmasked text frame holding `payload`.
std::string websocket_text_frame(std::string_view payload);

// Nothing when the text is not a valid ClientEvent.
std::optional<ClientEvent> client_event_from_json(std::string_view text);

inline constexpr std::size_t event_channel_capacity = 256;
// A browser's socket follows its own session; a few more are kept for one that moves on.
inline constexpr std::size_t max_followed_sessions = 4;
// A student's sockets that follow any of her sessions: a tab, a second tab and a reconnect's
// overlap; past it her oldest following socket goes.
inline constexpr std::size_t max_student_followers = 4;
// Events sent to a session's followers that one subscriber may leave unread; past it the
// oldest are lost. The sender allows one a second per session.
inline constexpr std::size_t follower_queue_capacity = 16;

class EventChannel;

namespace detail {
struct EventHub;     // the shared ring and its subscribers
struct EventCursor;  // one subscriber's place in the ring

// What the cursor's next read finds, without a lock; the event stays unread until advance().
struct Peeked {
    const SentEvent* event = nullptr;
    std::uint64_t missed = 0;  // skipped because the cursor fell behind
    bool closed = false;
};
void pin(EventCursor& cursor);
void unpin(EventCursor& cursor);
Peeked peek(EventCursor& cursor);
void advance(EventCursor& cursor);
// The oldest event sent to the cursor as a follower, if any; adds what was lost to `missed`.
std::shared_ptr<const SentEvent> peek_followed(EventCursor& cursor, std::uint64_t& missed);
void pop_followed(EventCursor& cursor, const SentEvent* event);
}  // namespace detail

// One socket's view of the channel: events sent after it subscribed, in order.
// Dropping it unsubscribes. One recv at a time per subscriber.
class EventSubscriber {
public:
    struct Lagged {
        std::uint64_t missed = 0;
        friend bool operator==(const Lagged&, const Lagged&) = default;
    };
    // Every sender is gone and nothing is left to read, or close() was called.
    struct Closed {
        friend bool operator==(const Closed&, const Closed&) = default;
    };
    using Received = std::variant<std::shared_ptr<const SentEvent>, Lagged, Closed>;

    // Waits for the next event without blocking a thread; completes on the awaiting
    // coroutine's executor. Not a coroutine itself: bind the result before co_await.
    asio::awaitable<Received> recv();
    // The next event if one is ready.
    std::optional<Received> try_recv();

    struct Drained {
        std::size_t events = 0;    // handed to `take`
        std::uint64_t missed = 0;  // lost by falling behind
        bool closed = false;
    };
    // Hands every event ready now, in order, to `take(const SentEvent&)` without taking
    // the channel's lock or a reference per event; stops before an event `take` refuses
    // (returns false), which stays unread. `take` must not wait or use this subscriber.
    // Events sent to a followed session come in their place among the channel's.
    template <class Take>
    Drained drain(Take&& take) {
        Drained out;
        detail::pin(*cursor_);
        struct Unpin {
            detail::EventCursor& cursor;
            ~Unpin() { detail::unpin(cursor); }
        } unpin{*cursor_};
        for (;;) {
            const detail::Peeked next = detail::peek(*cursor_);
            out.missed += next.missed;
            if (next.closed) {
                out.closed = true;
                break;
            }
            const auto followed = detail::peek_followed(*cursor_, out.missed);
            if (followed && (!next.event || followed->seq <= next.event->seq)) {
                if (!take(*followed)) break;
                detail::pop_followed(*cursor_, followed.get());
                ++out.events;
                continue;
            }
            if (!next.event || !take(*next.event)) break;
            detail::advance(*cursor_);
            ++out.events;
        }
        return out;
    }
    // From now on also receives what is sent to `session_id`'s followers, as a socket of
    // `student_id`, whose session it is. Only the most recent `max_followed_sessions` sessions
    // are followed, and a student has at most `max_student_followers` following sockets: a
    // newer one makes her oldest stop following (a reconnected socket wins over the one it
    // replaces). Not thread-safe against other calls on this subscriber.
    void follow(std::string_view session_id, std::string_view student_id);
    // Whether it follows any session now. Not thread-safe against other calls on this
    // subscriber.
    bool following() const;
    // `pushed_out` runs each time another subscriber's follow pushes this one out of a
    // session's followers: on that subscriber's thread, outside the channel's lock. Set it
    // before following anything.
    void on_pushed_out(std::function<void()> pushed_out);
    // Stops receiving from any thread: a pending and every later recv give Closed.
    void close();

    ~EventSubscriber();
    EventSubscriber(EventSubscriber&&) noexcept;
    EventSubscriber& operator=(EventSubscriber&&) noexcept;

private:
    friend class EventChannel;
    explicit EventSubscriber(std::unique_ptr<detail::EventCursor> cursor);
    std::unique_ptr<detail::EventCursor> cursor_;
};

// A sending end. Copies are further senders of the same channel; when the last one goes,
// subscribers read what is left and then get Closed. Safe to use from any thread.
class EventChannel {
public:
    EventChannel();
    ~EventChannel();
    EventChannel(const EventChannel& other);
    EventChannel(EventChannel&& other) noexcept;
    EventChannel& operator=(EventChannel other) noexcept;

    // Never waits; with no subscriber the event is dropped.
    void send(ServerEvent event);
    // To the subscribers that follow `session_id` only, each in its place among the
    // channel's events; dropped when none does. Never waits.
    void send_to_followers(const std::string& session_id, ServerEvent event);
    std::size_t follower_count(const std::string& session_id) const;
    // The student's sockets that follow any of her sessions.
    std::size_t student_follower_count(const std::string& student_id) const;
    EventSubscriber subscribe();
    std::size_t subscriber_count() const;

private:
    std::shared_ptr<detail::EventHub> hub_;
};

}  // namespace quorvex
