#include "events.hpp"

#include <algorithm>
#include <array>
#include <cassert>
#include <functional>
#include <string>
#include <unordered_map>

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

std::string websocket_text_frame(std::string_view payload) {
    std::string frame;
    const std::size_t n = payload.size();
    frame.reserve(n + 10);
    frame.push_back(static_cast<char>(0x81));  // FIN, text
    if (n < 126) {
        frame.push_back(static_cast<char>(n));
    } else if (n <= 0xFFFF) {
        frame.push_back(static_cast<char>(126));
        for (int shift = 8; shift >= 0; shift -= 8) frame.push_back(static_cast<char>((n >> shift) & 0xFF));
    } else {
        frame.push_back(static_cast<char>(127));
        for (int shift = 56; shift >= 0; shift -= 8)
            frame.push_back(static_cast<char>((static_cast<std::uint64_t>(n) >> shift) & 0xFF));
    }
    frame.append(payload);
    return frame;
}

SentEvent::SentEvent(ServerEvent value)
    : event(std::move(value)), wire(server_event_to_json(event)), wire_is_utf8(is_valid_utf8(wire)),
      frame(wire_is_utf8 ? websocket_text_frame(wire) : std::string()) {}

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
            !optional_string("state", h.state) || !optional_string("token", h.token))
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
//
// Senders, subscribing and waiting recvs go under the hub's mutex. drain() reads without
// it: `published` says how far the ring is filled, each slot holds the event's address,
// and the event's own number tells a reader whether the slot was overwritten under it.
// An overwritten event is kept in `retired` until no pinned reader may still look at it:
// a reader pins the number it starts from before reading any slot, and the sender frees
// only events numbered below every pin.

namespace detail {

using Received = EventSubscriber::Received;
using Waiter = std::move_only_function<void(Received)>;

constexpr std::uint64_t unpinned = ~std::uint64_t{0};
// Retired events are looked over in groups, so the subscribers' pins are read rarely.
constexpr std::size_t retire_batch = 64;

constexpr std::size_t not_waiting = ~std::size_t{0};

struct EventHub {
    std::mutex mutex;
    std::vector<std::shared_ptr<const SentEvent>> ring;  // allocated on the first send
    std::array<std::atomic<const SentEvent*>, event_channel_capacity> slots{};
    std::atomic<std::uint64_t> published{0};  // number of the next event
    std::vector<std::shared_ptr<const SentEvent>> retired;
    std::vector<EventCursor*> cursors;
    std::vector<EventCursor*> waiting;  // cursors with a recv pending
    std::unordered_map<std::string, std::vector<EventCursor*>> followers;  // by session
    // By student: her sockets that follow any of her sessions, oldest first.
    std::unordered_map<std::string, std::vector<EventCursor*>> student_followers;
    std::size_t senders = 1;
    std::atomic<bool> closed{false};
};

struct EventCursor {
    std::shared_ptr<EventHub> hub;
    std::uint64_t next = 0;  // the reader's own; a sender touches it only while a recv waits
    std::atomic<std::uint64_t> pin{unpinned};
    std::atomic<bool> closed{false};
    Waiter waiter;  // set while a recv waits; the cursor is then caught up
    std::size_t waiting_at = not_waiting;  // its place in the hub's `waiting`
    // The sessions it follows and their students, oldest first; under the mutex, as another
    // subscriber's follow can push it out.
    struct Followed {
        std::string session;
        std::string student;
    };
    std::vector<Followed> following;
    // Sent to it as a follower and not yet read, oldest first; under the mutex. The count
    // lets a reader skip the lock when there are none.
    std::vector<std::shared_ptr<const SentEvent>> followed;
    std::atomic<std::size_t> followed_count{0};
    std::uint64_t followed_missed = 0;  // under the mutex
    std::function<void()> pushed_out;   // under the mutex
};

namespace {

std::uint64_t oldest_held(std::uint64_t sent) {
    return sent > event_channel_capacity ? sent - event_channel_capacity : 0;
}

void pop_followed_locked(EventCursor& cursor) {
    cursor.followed.erase(cursor.followed.begin());
    cursor.followed_count.store(cursor.followed.size(), std::memory_order_release);
}

// What the cursor reads next, if anything; advances it. Caller holds the hub's mutex.
std::optional<Received> next_locked(EventHub& hub, EventCursor& cursor) {
    if (cursor.closed.load(std::memory_order_relaxed)) return Received(EventSubscriber::Closed{});
    const std::uint64_t sent = hub.published.load(std::memory_order_relaxed);
    const std::uint64_t oldest = oldest_held(sent);
    if (cursor.next < oldest) {
        const std::uint64_t missed = oldest - cursor.next;
        cursor.next = oldest;
        return Received(EventSubscriber::Lagged{missed});
    }
    if (cursor.followed_missed > 0) return Received(EventSubscriber::Lagged{std::exchange(cursor.followed_missed, 0)});
    if (!cursor.followed.empty() && (cursor.next >= sent || cursor.followed.front()->seq <= cursor.next)) {
        Received out(cursor.followed.front());
        pop_followed_locked(cursor);
        return out;
    }
    if (cursor.next < sent) return Received(hub.ring[cursor.next++ % event_channel_capacity]);
    if (hub.closed.load(std::memory_order_relaxed)) return Received(EventSubscriber::Closed{});
    return std::nullopt;
}

void add_waiting_locked(EventHub& hub, EventCursor& cursor) {
    cursor.waiting_at = hub.waiting.size();
    hub.waiting.push_back(&cursor);
}

// In constant time: the last waiter takes the leaver's place.
void remove_waiting_locked(EventHub& hub, EventCursor& cursor) {
    if (cursor.waiting_at == not_waiting) return;
    EventCursor* last = hub.waiting.back();
    hub.waiting[cursor.waiting_at] = last;
    last->waiting_at = cursor.waiting_at;
    hub.waiting.pop_back();
    cursor.waiting_at = not_waiting;
}

// Hands each waiting cursor what it can now read; the waiters are run after unlocking.
using Wakeups = std::vector<std::pair<Waiter, Received>>;

void wake_if_ready_locked(EventHub& hub, EventCursor& cursor, Wakeups& out) {
    if (cursor.waiting_at == not_waiting) return;
    auto r = next_locked(hub, cursor);
    if (!r) return;
    out.emplace_back(std::exchange(cursor.waiter, nullptr), std::move(*r));
    remove_waiting_locked(hub, cursor);
}

void collect_wakeups_locked(EventHub& hub, Wakeups& out) {
    // From the back, so a removal only moves a cursor already looked at.
    for (std::size_t i = hub.waiting.size(); i-- > 0;) wake_if_ready_locked(hub, *hub.waiting[i], out);
}

void erase_follower_locked(std::unordered_map<std::string, std::vector<EventCursor*>>& map, const std::string& key,
                           EventCursor& cursor) {
    const auto it = map.find(key);
    if (it == map.end()) return;
    std::erase(it->second, &cursor);
    if (it->second.empty()) map.erase(it);
}

// Drops the cursor from a session it no longer follows (already gone from its list), and
// from its student's followers once it follows none of her sessions.
void unfollow_locked(EventHub& hub, EventCursor& cursor, const EventCursor::Followed& gone) {
    erase_follower_locked(hub.followers, gone.session, cursor);
    const bool hers = std::ranges::any_of(cursor.following, [&](const auto& f) { return f.student == gone.student; });
    if (!hers) erase_follower_locked(hub.student_followers, gone.student, cursor);
}

void run_wakeups(Wakeups& wakeups) {
    for (auto& [waiter, value] : wakeups) waiter(std::move(value));
}

// Moves out the retired events that no pinned reader can reach; freed by the caller after
// unlocking.
void collect_retired_locked(EventHub& hub, std::vector<std::shared_ptr<const SentEvent>>& out) {
    std::uint64_t lowest = unpinned;
    for (EventCursor* cursor : hub.cursors) lowest = std::min(lowest, cursor->pin.load());
    std::erase_if(hub.retired, [&](std::shared_ptr<const SentEvent>& event) {
        if (event->seq >= lowest) return false;
        out.push_back(std::move(event));
        return true;
    });
}

// Detaches the cursor; a waiting recv is answered Closed rather than dropped.
void unsubscribe(EventCursor& cursor) {
    Waiter waiter;
    std::vector<std::shared_ptr<const SentEvent>> freed;
    {
        EventHub& hub = *cursor.hub;
        std::lock_guard lock(hub.mutex);
        std::erase(hub.cursors, &cursor);
        remove_waiting_locked(hub, cursor);
        for (const auto& f : cursor.following) {
            erase_follower_locked(hub.followers, f.session, cursor);
            erase_follower_locked(hub.student_followers, f.student, cursor);
        }
        cursor.following.clear();
        cursor.followed.clear();
        waiter = std::exchange(cursor.waiter, nullptr);
        if (hub.cursors.empty()) {
            // Nobody can read them any more, nor hold a pin.
            freed = std::move(hub.ring);
            hub.ring.clear();
            for (auto& event : hub.retired) freed.push_back(std::move(event));
            hub.retired.clear();
            for (auto& slot : hub.slots) slot.store(nullptr);
        }
    }
    if (waiter) waiter(EventSubscriber::Closed{});
}

}  // namespace

void pin(EventCursor& cursor) { cursor.pin.store(cursor.next); }

void unpin(EventCursor& cursor) { cursor.pin.store(unpinned, std::memory_order_release); }

Peeked peek(EventCursor& cursor) {
    Peeked out;
    if (cursor.closed.load(std::memory_order_acquire)) {
        out.closed = true;
        return out;
    }
    EventHub& hub = *cursor.hub;
    for (;;) {
        std::uint64_t sent = hub.published.load();
        if (cursor.next == sent) {
            if (!hub.closed.load()) return out;
            // Every event sent before the close is published by now.
            sent = hub.published.load();
            if (cursor.next == sent) {
                out.closed = true;
                return out;
            }
        }
        const std::uint64_t oldest = oldest_held(sent);
        if (cursor.next < oldest) {
            out.missed += oldest - cursor.next;
            cursor.next = oldest;
        }
        const SentEvent* event = hub.slots[cursor.next % event_channel_capacity].load();
        if (event && event->seq == cursor.next) {
            out.event = event;
            return out;
        }
        // Overwritten since `published` was read: the next round finds the loss.
    }
}

void advance(EventCursor& cursor) { ++cursor.next; }

std::shared_ptr<const SentEvent> peek_followed(EventCursor& cursor, std::uint64_t& missed) {
    if (cursor.followed_count.load(std::memory_order_acquire) == 0) return nullptr;
    std::lock_guard lock(cursor.hub->mutex);
    missed += std::exchange(cursor.followed_missed, 0);
    return cursor.followed.empty() ? nullptr : cursor.followed.front();
}

void pop_followed(EventCursor& cursor, const SentEvent* event) {
    std::lock_guard lock(cursor.hub->mutex);
    // Unless it was pushed out meanwhile.
    if (!cursor.followed.empty() && cursor.followed.front().get() == event) pop_followed_locked(cursor);
}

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
            auto deliver = [](auto h, Received value) { post_completion(std::move(h), std::move(value)); };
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
            detail::add_waiting_locked(*cursor->hub, *cursor);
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
        cursor_->closed.store(true, std::memory_order_release);
        detail::remove_waiting_locked(*cursor_->hub, *cursor_);
        waiter = std::exchange(cursor_->waiter, nullptr);
    }
    if (waiter) waiter(Closed{});
}

void EventSubscriber::follow(std::string_view session_id, std::string_view student_id) {
    detail::EventHub& hub = *cursor_->hub;
    std::function<void()> pushed_out;  // run after unlocking
    {
        std::lock_guard lock(hub.mutex);
        auto& following = cursor_->following;
        if (std::ranges::any_of(following, [&](const auto& f) { return f.session == session_id && f.student == student_id; }))
            return;
        if (following.size() >= max_followed_sessions) {
            const auto oldest = following.front();
            following.erase(following.begin());
            detail::unfollow_locked(hub, *cursor_, oldest);
        }
        following.push_back({std::string(session_id), std::string(student_id)});
        hub.followers[following.back().session].push_back(cursor_.get());
        auto& hers = hub.student_followers[following.back().student];
        if (std::ranges::find(hers, cursor_.get()) == hers.end()) {
            if (hers.size() >= max_student_followers) {
                // Her oldest following socket stops following any of her sessions; events
                // already queued for it stay.
                detail::EventCursor* oldest = hers.front();
                hers.erase(hers.begin());
                std::erase_if(oldest->following, [&](const auto& f) {
                    if (f.student != student_id) return false;
                    detail::erase_follower_locked(hub.followers, f.session, *oldest);
                    return true;
                });
                pushed_out = oldest->pushed_out;
            }
            hers.push_back(cursor_.get());
        }
    }
    if (pushed_out) pushed_out();
}

bool EventSubscriber::following() const {
    std::lock_guard lock(cursor_->hub->mutex);
    return !cursor_->following.empty();
}

void EventSubscriber::on_pushed_out(std::function<void()> pushed_out) {
    std::lock_guard lock(cursor_->hub->mutex);
    cursor_->pushed_out = std::move(pushed_out);
}

EventChannel::EventChannel() : hub_(std::make_shared<detail::EventHub>()) {}

EventChannel::~EventChannel() {
    if (!hub_) return;
    detail::Wakeups wakeups;
    {
        std::lock_guard lock(hub_->mutex);
        if (--hub_->senders > 0) return;
        hub_->closed.store(true);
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
    // Serialised and framed here, outside the lock, once for every subscriber.
    auto made = std::make_shared<SentEvent>(std::move(event));
    detail::Wakeups wakeups;
    std::shared_ptr<const SentEvent> overwritten;  // released after unlocking
    std::vector<std::shared_ptr<const SentEvent>> freed;
    {
        std::lock_guard lock(hub_->mutex);
        if (hub_->cursors.empty()) return;
        if (hub_->ring.empty()) hub_->ring.resize(event_channel_capacity);
        const std::uint64_t seq = hub_->published.load(std::memory_order_relaxed);
        made->seq = seq;
        const std::size_t at = seq % event_channel_capacity;
        hub_->slots[at].store(made.get());
        overwritten = std::exchange(hub_->ring[at], std::move(made));
        hub_->published.store(seq + 1);
        if (overwritten) {
            // A reader may be looking at it through its slot.
            hub_->retired.push_back(std::move(overwritten));
            if (hub_->retired.size() >= detail::retire_batch) detail::collect_retired_locked(*hub_, freed);
        }
        detail::collect_wakeups_locked(*hub_, wakeups);
    }
    detail::run_wakeups(wakeups);
}

void EventChannel::send_to_followers(const std::string& session_id, ServerEvent event) {
    if (!hub_) return;
    auto made = std::make_shared<SentEvent>(std::move(event));
    detail::Wakeups wakeups;
    std::vector<std::shared_ptr<const SentEvent>> dropped;  // released after unlocking
    {
        std::lock_guard lock(hub_->mutex);
        const auto it = hub_->followers.find(session_id);
        if (it == hub_->followers.end()) return;
        made->seq = hub_->published.load(std::memory_order_relaxed);
        for (detail::EventCursor* cursor : it->second) {
            auto& queue = cursor->followed;
            if (queue.size() >= follower_queue_capacity) {
                dropped.push_back(std::move(queue.front()));
                queue.erase(queue.begin());
                ++cursor->followed_missed;
            }
            queue.push_back(made);
            cursor->followed_count.store(queue.size(), std::memory_order_release);
            detail::wake_if_ready_locked(*hub_, *cursor, wakeups);
        }
    }
    detail::run_wakeups(wakeups);
}

std::size_t EventChannel::student_follower_count(const std::string& student_id) const {
    std::lock_guard lock(hub_->mutex);
    const auto it = hub_->student_followers.find(student_id);
    return it == hub_->student_followers.end() ? 0 : it->second.size();
}

std::size_t EventChannel::follower_count(const std::string& session_id) const {
    std::lock_guard lock(hub_->mutex);
    const auto it = hub_->followers.find(session_id);
    return it == hub_->followers.end() ? 0 : it->second.size();
}

EventSubscriber EventChannel::subscribe() {
    auto cursor = std::make_unique<detail::EventCursor>();
    cursor->hub = hub_;
    {
        std::lock_guard lock(hub_->mutex);
        cursor->next = hub_->published.load();
        hub_->cursors.push_back(cursor.get());
    }
    return EventSubscriber(std::move(cursor));
}

std::size_t EventChannel::subscriber_count() const {
    std::lock_guard lock(hub_->mutex);
    return hub_->cursors.size();
}

}  // namespace quorvex
