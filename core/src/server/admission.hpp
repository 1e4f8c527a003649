// What a peer may hold of the LAN server: every connection, and every byte read for it, is
// counted here against what earned it.
//
// - Connections: at most `max_connections` at once, host-wide (below the open-file limit).
//   At the cap a new one makes room by closing one that earns least, oldest first, from the
//   address that holds the most of that kind: a connection being closed; then one that never
//   sent a byte; then one idle between requests; then an unfinished head or a body waiting
//   for bytes; then a live socket that follows no live session. A request being read or
//   answered and a live socket following a live session are never closed for room.
// - Heads: at most 16 KiB and 100 fields (431 beyond), whole within 15 s of the first byte;
//   one address keeps 64 connections waiting in the middle of a head (one more closes the
//   one at it longest). A head that is whole when it is read never waits anywhere.
// - Bodies: counted as they arrive, with their head's parsed form. A request whose token is
//   of this run is charged to its session (its student before an exam starts): each body
//   holds up to 64 KiB, and one body of the session at a time may hold more, within the
//   64 MiB budget. Other bodies (sign-in, sign-up) share a 4 MiB pool, 512 KiB an address
//   (one body of an address at a time may hold more, so a body at the size limit is read).
//   What came with the head is counted but never waits; more waits up to 5 s, then 503.
//   A body must be whole within 30 s plus 1 s per 8 KiB, and ends sooner if nothing comes
//   for 15 s.
// - Live sockets: see LiveLimits.
// Safe from any thread; a connection's own Place is used on its strand.
#pragma once

#include <utility>  // before Asio, see runtime.hpp

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "lib/runtime.hpp"
#include "server/request_budget.hpp"

namespace quorvex {

class HostState;

// What a live socket is allowed. The student application heartbeats at once and every
// 5 s (a browser may slow a hidden tab's timers to one a minute) and reads all it is sent.
struct LiveLimits {
    // A socket that sends no valid heartbeat for this long is closed.
    std::chrono::steady_clock::duration heartbeat_timeout = std::chrono::seconds(90);
    // So is one whose peer has taken none of what waits for it for this long.
    std::chrono::steady_clock::duration unread_timeout = std::chrono::seconds(60);
};

struct ServerLimits {
    // Connections at once; 0: the open-file limit less room for the database, snapshots,
    // logs and the files being sent.
    std::size_t max_connections = 0;
    // A connection waiting for its next request closes after this long (idle keep-alive).
    std::chrono::steady_clock::duration read_timeout = std::chrono::seconds(120);
    std::chrono::steady_clock::duration head_timeout = std::chrono::seconds(15);
    std::size_t head_limit = 16 * 1024;
    // Browsers send 10 to 20.
    std::size_t head_fields = 100;
    std::size_t heads_per_address = 64;
    std::chrono::steady_clock::duration body_stall_timeout = std::chrono::seconds(15);
    // A body's time: this, plus a second for each `body_pace` bytes it declares.
    std::chrono::steady_clock::duration body_grace = std::chrono::seconds(30);
    std::size_t body_pace = 8 * 1024;
    // A response the peer takes nothing of for this long closes its connection; one that
    // keeps moving is never cut off, however large.
    std::chrono::steady_clock::duration write_timeout = std::chrono::seconds(120);
    // Bodies of requests that carry a token of this run.
    std::size_t body_budget = 64 * 1024 * 1024;
    std::size_t body_budget_per_session = 64 * 1024;
    // Bodies of the rest; honest ones (a sign-in) are well under 1 KiB.
    std::size_t body_pool = 4 * 1024 * 1024;
    std::size_t body_pool_per_address = 512 * 1024;
    std::chrono::steady_clock::duration budget_wait = std::chrono::seconds(5);
    LiveLimits live = {};
};

// The open-file limit less the room the host keeps for itself.
std::size_t connection_cap_for(std::uint64_t open_file_limit);

// Where a connection stands, from what earns least to what is never closed for room.
enum class Standing : std::uint8_t {
    closing,      // answered for the last time, reading off what the peer still sends
    fresh,        // no byte yet
    idle,         // between requests
    head,         // waiting for the rest of a head
    stalled,      // waiting for more of a body
    live_quiet,   // a live socket following no live session
    busy,         // a request being read or answered
    live_follow,  // a live socket following a live session
};

class Admission {
    struct Entry;
    struct Holder;

public:
    Admission(const ServerLimits& limits, std::size_t max_connections);
    Admission(const Admission&) = delete;
    Admission& operator=(const Admission&) = delete;

    // A connection's place in the table, from accept to close; destroying it leaves.
    // Used on the connection's strand only.
    class Place {
    public:
        Place(Place&& other) noexcept = default;
        Place& operator=(Place&& other) noexcept;
        ~Place();
        void set(Standing standing);
        // From now on a shed runs `close` instead (a live socket taking the connection over);
        // at once if one came while there was none.
        void on_shed(std::function<void()> close);
        const std::string& address() const;

    private:
        friend class Admission;
        Place(Admission& admission, std::shared_ptr<Entry> entry)
            : admission_(&admission), entry_(std::move(entry)) {}
        Admission* admission_;
        std::shared_ptr<Entry> entry_;
    };

    // A new connection from `address`, fresh; nothing when the host is full of connections
    // that may not be closed for room (the caller closes it). Should it be shed later,
    // `close` runs on `executor` (its strand).
    std::optional<Place> admit(std::string address, const asio::any_io_executor& executor,
                               std::function<void()> close);

    // An empty share for a request's body: its session's when its token is of this run,
    // else its address's in the pool.
    RequestBudget::Share open_body(const HostState& state, const std::optional<std::string>& token,
                                   const std::string& address);

    const ServerLimits& limits() const { return limits_; }
    std::size_t connections() const;
    std::size_t max_connections() const { return max_connections_; }

private:
    static constexpr std::size_t standings = 8;
    using List = std::list<std::shared_ptr<Entry>>;
    struct Entry {
        std::string address;
        asio::any_io_executor executor;
        std::function<void()> close;  // on the executor only
        Standing standing = Standing::fresh;
        std::chrono::steady_clock::time_point since;  // under the mutex: came into its standing
        bool listed = true;           // under the mutex: still in the table
        bool left = false;            // on the executor: the connection has ended
        bool shed_early = false;      // on the executor: shed while it had no `close`
        List::iterator place;
    };
    struct Holder {
        std::array<List, standings> lists;  // oldest first
        std::size_t count = 0;
    };

    void move_locked(const std::shared_ptr<Entry>& entry, Standing to);
    void unlist_locked(const std::shared_ptr<Entry>& entry);
    // Picks the connection that earns least; nothing when none may be closed for room.
    std::shared_ptr<Entry> choose_shed_locked();
    static void shed(std::shared_ptr<Entry> entry);
    void leave(const std::shared_ptr<Entry>& entry);

    const ServerLimits limits_;
    const std::size_t max_connections_;
    const std::shared_ptr<RequestBudget> sessions_;
    const std::shared_ptr<RequestBudget> pool_;
    mutable std::mutex mutex_;
    std::size_t count_ = 0;
    std::unordered_map<std::string, Holder> holders_;
    std::chrono::steady_clock::time_point last_full_warning_{};
};

}  // namespace quorvex
