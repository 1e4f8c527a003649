#include "events.hpp"

#include <cassert>
#include <functional>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>

#include "lib/json_reader.hpp"
#include "lib/json_writer.hpp"
#include "lib/text.hpp"

namespace quorvex {

namespace {

template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};

}  // namespace

std::string server_event_to_json(const ServerEvent& event) {
    JsonWriter w;
    w.begin_object();
    std::visit(Overloaded{
                   [&](const TimeSync& e) {
                       w.key("type").string("time_sync");
                       w.key("host_time").string(e.host_time);
                       w.key("session_id").string(e.session_id);
                       w.key("remaining_secs").real(e.remaining_secs);
                   },
                   [&](const HallLocked&) { w.key("type").string("hall_locked"); },
                   [&](const TimeExtended& e) {
                       w.key("type").string("time_extended");
                       w.key("session_id").string(e.session_id);
                       w.key("remaining_secs").real(e.remaining_secs);
                   },
                   [&](const Broadcast& e) {
                       w.key("type").string("broadcast");
                       w.key("message").string(e.message);
                   },
               },
               event);
    w.end_object();
    return w.take();
}

SentEvent::SentEvent(ServerEvent value)
    : event(std::move(value)), wire(server_event_to_json(event)), wire_is_utf8(is_valid_utf8(wire)) {}

std::optional<ClientEvent> client_event_from_json(std::string_view text) {
    auto parsed = parse_json(text);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    const Json& object = *parsed;
    auto member = [&](const char* key) -> const Json* {
        const auto it = object.find(key);
        return it == object.end() ? nullptr : &*it;
    };
    // Reads a required string into `out`; false when missing or not a string.
    auto required_string = [&](const char* key, std::string& out) {
        const Json* v = member(key);
        if (!v) return false;
        auto s = json_read::string(*v);
        if (!s) return false;
        out = std::move(*s);
        return true;
    };
    // Absent and null leave `out` empty.
    auto optional_string = [&](const char* key, std::optional<std::string>& out) {
        const Json* v = member(key);
        if (!v) return true;
        auto s = json_read::optional_string(*v);
        if (!s) return false;
        out = std::move(*s);
        return true;
    };

    std::string type;
    if (!required_string("type", type)) return std::nullopt;
    if (type == "heartbeat") {
        Heartbeat h;
        if (!required_string("student_id", h.student_id) || !optional_string("session_id", h.session_id) ||
            !optional_string("state", h.state))
            return std::nullopt;
        return h;
    }
    if (type == "progress") {
        Progress p;
        if (!required_string("session_id", p.session_id)) return std::nullopt;
        const Json* answered = member("answered");
        if (!answered) return std::nullopt;
        auto n = json_read::i64(*answered);
        if (!n) return std::nullopt;
        p.answered = *n;
        return p;
    }
    return std::nullopt;
}

// ---- Broadcast channel ----
//
// One ring of the last `event_channel_capacity` events, shared by every subscriber.
// Events are numbered from 0; a cursor holds the number of the next event it reads.

namespace detail {

using Received = EventSubscriber::Received;
using Waiter = std::move_only_function<void(Received)>;

struct EventHub {
    std::mutex mutex;
    std::vector<std::shared_ptr<const SentEvent>> ring;  // allocated on the first send
    std::uint64_t sent = 0;                                // number of the next event
    std::vector<EventCursor*> cursors;
    std::size_t senders = 1;
    bool closed = false;
};

struct EventCursor {
    std::shared_ptr<EventHub> hub;
    std::uint64_t next = 0;
    bool closed = false;
    Waiter waiter;  // set while a recv waits; the cursor is then caught up
};

namespace {

// What the cursor reads next, if anything; advances it. Caller holds the hub's mutex.
std::optional<Received> next_locked(EventHub& hub, EventCursor& cursor) {
    if (cursor.closed) return Received(EventSubscriber::Closed{});
    const std::uint64_t oldest = hub.sent > event_channel_capacity ? hub.sent - event_channel_capacity : 0;
    if (cursor.next < oldest) {
        const std::uint64_t missed = oldest - cursor.next;
        cursor.next = oldest;
        return Received(EventSubscriber::Lagged{missed});
    }
    if (cursor.next < hub.sent) return Received(hub.ring[cursor.next++ % event_channel_capacity]);
    if (hub.closed) return Received(EventSubscriber::Closed{});
    return std::nullopt;
}

// Hands each waiting cursor what it can now read; the waiters are run after unlocking.
using Wakeups = std::vector<std::pair<Waiter, Received>>;

void collect_wakeups_locked(EventHub& hub, Wakeups& out) {
    for (EventCursor* cursor : hub.cursors) {
        if (!cursor->waiter) continue;
        if (auto r = next_locked(hub, *cursor)) out.emplace_back(std::exchange(cursor->waiter, nullptr), std::move(*r));
    }
}

void run_wakeups(Wakeups& wakeups) {
    for (auto& [waiter, value] : wakeups) waiter(std::move(value));
}

// Detaches the cursor; a waiting recv is answered Closed rather than dropped.
void unsubscribe(EventCursor& cursor) {
    Waiter waiter;
    {
        EventHub& hub = *cursor.hub;
        std::lock_guard lock(hub.mutex);
        std::erase(hub.cursors, &cursor);
        waiter = std::exchange(cursor.waiter, nullptr);
        if (hub.cursors.empty()) hub.ring.clear();  // nobody can read them any more
    }
    if (waiter) waiter(EventSubscriber::Closed{});
}

}  // namespace
}  // namespace detail

EventSubscriber::EventSubscriber(std::unique_ptr<detail::EventCursor> cursor) : cursor_(std::move(cursor)) {}

EventSubscriber::~EventSubscriber() {
    if (cursor_) detail::unsubscribe(*cursor_);
}

EventSubscriber::EventSubscriber(EventSubscriber&& other) noexcept = default;

EventSubscriber& EventSubscriber::operator=(EventSubscriber&& other) noexcept {
    if (this != &other) {
        if (cursor_) detail::unsubscribe(*cursor_);
        cursor_ = std::move(other.cursor_);
    }
    return *this;
}

asio::awaitable<EventSubscriber::Received> EventSubscriber::recv() {
    // Not a coroutine: the initiation runs when the caller awaits.
    return asio::async_initiate<const asio::use_awaitable_t<>, void(Received)>(
        [cursor = cursor_.get()](auto handler) {
            // Completes on the awaiting coroutine's own executor, never inline.
            auto deliver = [](auto h, Received value) {
                auto ex = asio::get_associated_executor(h);
                asio::post(ex, [h = std::move(h), v = std::move(value)]() mutable { std::move(h)(std::move(v)); });
            };
            std::unique_lock lock(cursor->hub->mutex);
            if (auto ready = detail::next_locked(*cursor->hub, *cursor)) {
                lock.unlock();
                deliver(std::move(handler), std::move(*ready));
                return;
            }
            assert(!cursor->waiter && "one recv at a time per subscriber");
            cursor->waiter = [h = std::move(handler), deliver](Received value) mutable {
                deliver(std::move(h), std::move(value));
            };
        },
        asio::use_awaitable);
}

std::optional<EventSubscriber::Received> EventSubscriber::try_recv() {
    std::lock_guard lock(cursor_->hub->mutex);
    return detail::next_locked(*cursor_->hub, *cursor_);
}

void EventSubscriber::close() {
    if (!cursor_) return;
    detail::Waiter waiter;
    {
        std::lock_guard lock(cursor_->hub->mutex);
        cursor_->closed = true;
        waiter = std::exchange(cursor_->waiter, nullptr);
    }
    if (waiter) waiter(Closed{});
}

EventChannel::EventChannel() : hub_(std::make_shared<detail::EventHub>()) {}

EventChannel::~EventChannel() {
    if (!hub_) return;
    detail::Wakeups wakeups;
    {
        std::lock_guard lock(hub_->mutex);
        if (--hub_->senders > 0) return;
        hub_->closed = true;
        detail::collect_wakeups_locked(*hub_, wakeups);
    }
    detail::run_wakeups(wakeups);
}

EventChannel::EventChannel(const EventChannel& other) : hub_(other.hub_) {
    if (!hub_) return;
    std::lock_guard lock(hub_->mutex);
    ++hub_->senders;
}

EventChannel::EventChannel(EventChannel&& other) noexcept : hub_(std::move(other.hub_)) {}

EventChannel& EventChannel::operator=(EventChannel other) noexcept {
    std::swap(hub_, other.hub_);
    return *this;
}

void EventChannel::send(ServerEvent event) {
    if (!hub_) return;
    // Serialised here, outside the lock, once for every subscriber.
    auto shared = std::make_shared<const SentEvent>(std::move(event));
    detail::Wakeups wakeups;
    std::shared_ptr<const SentEvent> overwritten;  // released after unlocking
    {
        std::lock_guard lock(hub_->mutex);
        if (hub_->cursors.empty()) return;
        if (hub_->ring.empty()) hub_->ring.resize(event_channel_capacity);
        overwritten = std::exchange(hub_->ring[hub_->sent % event_channel_capacity], std::move(shared));
        ++hub_->sent;
        detail::collect_wakeups_locked(*hub_, wakeups);
    }
    detail::run_wakeups(wakeups);
}

EventSubscriber EventChannel::subscribe() {
    auto cursor = std::make_unique<detail::EventCursor>();
    cursor->hub = hub_;
    {
        std::lock_guard lock(hub_->mutex);
        cursor->next = hub_->sent;
        hub_->cursors.push_back(cursor.get());
    }
    return EventSubscriber(std::move(cursor));
}

std::size_t EventChannel::subscriber_count() const {
    std::lock_guard lock(hub_->mutex);
    return hub_->cursors.size();
}

}  // namespace quorvex
