// What a peer may hold of the LAN server: every connection, every descriptor and every byte
// read for it is counted here against what earned it. Safe from any thread; a connection's
// own Place is used on its strand.
//
// At most `max_connections` descriptors at once, host-wide, below the open-file limit: the
// connections and the media files being sent. At the cap a newcomer makes room by closing a
// connection of the lowest rank that may be closed, the oldest of the address holding the
// most of that rank; when none may be, it is refused (a media file gets 503).
//
// Who pays: a request carrying a sign-in token of this run is its student's, whichever of
// her sessions the token is bound to, and every token of hers counts as one payer. Its proof
// is the token in its authorization (or x-session-token) header, or else in the cookie the
// sign-in sets, which the page's every request carries, its pictures and files too; a header
// wins over the cookie. The cookie proves who pays and authorises nothing. A live socket's
// proof is its heartbeat's token, and it follows a session only with a token bound to that
// session. Anything else is its address's: one student's machine, or a whole hall behind one
// router.
//
// | rank | standing                | holds                       | pays (proof)  | bound for one payer        |
// |------|-------------------------|-----------------------------|---------------|----------------------------|
// | 0    | closing                 | a descriptor (1)            | its address   | 2 s, 8 MiB drained (12)    |
// | 1    | never sent a byte       | a descriptor (2)            | its address   | 64 at once (the oldest     |
// |      |                         |                             |               | goes), 120 s (11)          |
// | 2    | response stalled (7)    | a descriptor, its bytes (8) | its payer (4) | 120 s taking nothing       |
// | 3    | live socket, quiet      | a descriptor (2)            | its address   | 90 s without heartbeat (3) |
// | 3½   | response moving, anon., | a descriptor, its bytes (8) | its address   | its oldest goes first (13) |
// |      | past the hall's (14)    |                             |               |                            |
// |      | and its address's 6     |                             |               |                            |
// | 4    | idle between requests   | a descriptor (2)            | its address   | 120 s                      |
// | 5    | unfinished head, or a   | a descriptor, 16 KiB; the   | its address   | 64 at once (the oldest     |
// |      | small body waiting (5)  | head and the body's bytes   |               | goes), 15 s; its pace (6)  |
// | 5    | body waiting for bytes  | a descriptor, head and body | its payer (4) | its share (5), its pace (6)|
// |      | or for room (5)         |                             |               | 5 s for room               |
// | 5    | request waiting its     | a descriptor, the request   | its payer (4) | 5 s, then 503              |
// |      | turn (10)               | (its body in its share (5)) |               |                            |
// | 5    | reply waiting for room  | a descriptor, its text, its | its payer (4) | its turns (10), 5 s, then  |
// |      | for its text (8)        | turn                        |               | 503                        |
// | 6    | response moving, anon., | a descriptor, its bytes (8) | its address   | its address's first 6      |
// |      | past the hall's (14)    |                             |               |                            |
// | 7    | response moving, anon., | a descriptor, its bytes (8) | the students  | 16 for each, after every   |
// |      | of the hall's (14)      |                             | vouching (14) | closable one of the rest   |
// | -    | being read, handled     | a descriptor, the request   | its payer (4) | 4 at once a student, 64 an |
// |      |                         | and what its handler holds  |               | address (10)               |
// | -    | response moving         | a descriptor, its bytes (8) | its student   | 6 at once, each only while |
// |      |                         |                             | (header, or   | it moves (7)               |
// |      |                         |                             | cookie)       |                            |
// | -    | live socket, following  | a descriptor (2)            | its student   | 4 at once (9)              |
// |      |                         |                             | (heartbeat)   |                            |
//
// (1) No buffer but while it drains. (2) A few KiB of state, no buffer while nothing comes.
// (3) Or 60 s in which the peer takes nothing of what waits for it (LiveLimits).
// (4) Its student when it carries a token of this run, in its header or else its cookie;
//     else its address. A response to a request without such a token is anonymous, and so
//     is a student's past her 6 moving ones.
// (5) Bodies are counted as their bytes arrive, with the parsed head and buffer as they are
//     held: 64 KiB a student within 64 MiB, 512 KiB an address within a 4 MiB pool, and one
//     body of a payer at a time may pass its cap; once a budget is half full, only one such
//     body budget-wide grows on, so half-grown ones never wait on each other. What came with
//     the head is charged at once: a payer past its share gets 503 and the connection
//     closes. More waits up to 5 s, then 503. A small request (8 KiB in all: a sign-in, a
//     save of a few answers) is read outside the budget, whoever filled it, and waits for
//     bytes as a head does. What a student's saves write to disk is her write share.
// (6) Whole within 30 s plus 1 s per 8 KiB declared, and never 15 s without a byte.
// (7) A response moves from its first byte until its peer has taken its last: what the kernel
//     still holds of it for a slow peer (looked at a few times a second) is its tail, and the
//     student's claim is kept until that is taken; then the connection stands idle. A
//     response whose peer has taken nothing for 10 s, or that is behind 30 s plus 1 s per
//     64 KiB, stands as stalled until it moves again within its pace.
// (8) A media file's descriptor (counted at the cap) and a 16 KiB piece of it, or the
//     response's own text, and what the kernel holds of it (128 KiB at most, dropped if the
//     connection ends for room or stalled before it is taken); the request itself is gone by
//     then. Only the text a reply holds of its own is counted: the pieces it shares with
//     other replies (an exam's text) are held once, by their owner, and the embedded files
//     not at all. It is counted until it is sent, as bodies are: 1 MiB a student within
//     256 MiB, one reply of a payer at a time past that (an exam start with its answers),
//     and for requests without a token 1 MiB an address within 16 MiB. One that finds no
//     room waits for it up to 5 s as a closable standing, holding its turn (10), so a payer
//     has as few waiting as turns; then 503. One of 8 KiB at most (a save's, a sign-in's) is
//     sent outside these shares.
// (9) Her newest 4 sockets whose heartbeats carried a token bound to a running session of
//     hers; one pushed out is quiet at once. A session's time syncs and extensions go to its
//     followers only.
// (10) From the end of its body until its reply is counted, whatever the handler waits on
//     (the writer, the read pool): a student's page has at most three out. So one student
//     holds at most 4 of the writer's queue and 4 replies being made, and a hall's router
//     address, whose sign-ins and pictures take well under a millisecond each, 64.
// (11) One whose bytes wait unread in the kernel has sent them, and is never taken for
//     silent. Each has 100 ms (a LAN's round trip) of its own to send its first bytes,
//     whatever others its address opens. Past an address's 64 its oldest silent one past
//     that goes at once; for room, the oldest past it, and when a flood outruns it, the
//     oldest of the address that holds the most.
// (12) After a refusal, or a last reply ("connection: close", or the peer's end after its
//     request): what the peer still sends is read off. A last reply's tail is then given its
//     pace (7), standing as its response; once the peer has taken nothing for 120 s, it is
//     reset.
// (13) Unless an address holds more idle connections than those past its 6: its idle ones go
//     first. A hall behind one router loads its pages without a token, many at once.
// (14) An address that has proven a student of this run, by a sign-in or a request carrying
//     a token of this run (header or cookie), is the hall's while she vouches for it: a
//     student vouches for the 4 addresses she proved most recently. At the cap 16 of its
//     anonymous responses for each student vouching for it are closed only after every
//     closable connection of the addresses that have proven none: idle, unfinished heads,
//     bodies waiting, their first 6 anonymous responses, spread over any number of
//     addresses; of these, the address holding the most for each of its students goes
//     first. Past its 16 for each they rank as those of an address that has proven none:
//     its first 6, then the rest before idle connections (13). Before sign-in a page loads
//     the app's script with no token and no cookie, so behind one router the hall's loads
//     are one address's anonymous responses, and once students there have signed in, 16
//     loads for each outrank a stranger's. Its other connections rank as anyone's. So one
//     roster username, which is all a sign-in needs, buys at most 16 on each of 4
//     addresses, and no stranger's proofs push out another student's.
//
// Heads are at most 16 KiB and 100 fields (431 beyond); a head that is whole when it is read
// never waits anywhere.
// A save or a submission whose token is missing or does not own the path's session is
// answered 401 from its head, and a body of a type its route cannot read 415; none of the
// body is read. A "100 Continue" is written as a body waits (5), closable, within 15 s.
// A connection ended for room, stalled, or whose peer is gone or too slow is reset: what the
// kernel holds of its reply goes with it (8), so nothing unacknowledged lingers outside the
// caps.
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
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "lib/runtime.hpp"
#include "server/transport/request_budget.hpp"

namespace quorvex {

// What a live socket is allowed. The student application heartbeats at once and every
// 5 s (a browser may slow a hidden tab's timers to one a minute) and reads all it is sent.
struct LiveLimits {
    // A socket that sends no valid heartbeat for this long is closed.
    std::chrono::steady_clock::duration heartbeat_timeout = std::chrono::seconds(90);
    // So is one whose peer has taken none of what waits for it for this long.
    std::chrono::steady_clock::duration unread_timeout = std::chrono::seconds(60);
};

struct ServerLimits {
    // Descriptors at once; 0: the open-file limit less room for the database, snapshots
    // and logs.
    std::size_t max_connections = 0;
    // A connection that has sent no byte yet is closed for room only once it has been open
    // this long: before that its first bytes may still be on their way. Bytes that came and
    // wait unread keep it, whatever its age, so a LAN's round trip is enough; a flood of
    // silent connections would have to outrun the whole cap in this time.
    std::chrono::steady_clock::duration fresh_grace = std::chrono::milliseconds(100);
    // An address's moving responses to requests without a token past this many rank below
    // idle connections (a browser keeps 6 connections to a host), unless an address holds
    // more idle ones than those. Those of an address that has proven a student go last, up
    // to `hall_replies_per_student` for each student vouching for it; this many past those
    // rank as anyone's few, the rest below idle.
    std::size_t anonymous_replies_per_address = 6;
    // The addresses a student vouches for, her most recent: one machine's, and room to move
    // to another.
    std::size_t proven_addresses_per_student = 4;
    // An address's anonymous responses that go last, for each student vouching for it: a
    // student's page loads and then some, so a router where many have signed in keeps room
    // for many, and one roster username buys no more than this on each address it vouches for.
    std::size_t hall_replies_per_student = 16;
    // What the kernel may hold of the bytes sent to one connection: a LAN's round trip needs
    // far less, and a peer that stops reading then holds no more of the host's memory.
    std::size_t send_buffer = 128 * 1024;
    // A connection waiting for its next request closes after this long (idle keep-alive).
    std::chrono::steady_clock::duration read_timeout = std::chrono::seconds(120);
    std::chrono::steady_clock::duration head_timeout = std::chrono::seconds(15);
    std::size_t head_limit = 16 * 1024;
    // Browsers send 10 to 20.
    std::size_t head_fields = 100;
    // Also the most connections one address keeps that have not sent a byte.
    std::size_t heads_per_address = 64;
    std::chrono::steady_clock::duration body_stall_timeout = std::chrono::seconds(15);
    // A body's time: this, plus a second for each `body_pace` bytes it declares.
    std::chrono::steady_clock::duration body_grace = std::chrono::seconds(30);
    std::size_t body_pace = 8 * 1024;
    // A response the peer takes nothing of for this long closes its connection; one that
    // keeps moving is never cut off, however large.
    std::chrono::steady_clock::duration write_timeout = std::chrono::seconds(120);
    // A response stands as stalled, to be closed for room, once its peer has taken nothing
    // for `reply_stall_timeout` or it falls behind `reply_grace` plus a second for each
    // `reply_pace` bytes.
    std::chrono::steady_clock::duration reply_stall_timeout = std::chrono::seconds(10);
    std::chrono::steady_clock::duration reply_grace = std::chrono::seconds(30);
    std::size_t reply_pace = 64 * 1024;
    // A student's moving responses that are never closed for room (a browser opens at most 6
    // connections to a host); more stand as anonymous ones.
    std::size_t replies_per_student = 6;
    // Bodies of requests that carry a token of this run.
    std::size_t body_budget = 64 * 1024 * 1024;
    std::size_t body_budget_per_student = 64 * 1024;
    // Bodies of the rest; honest ones (a sign-in) are well under 1 KiB.
    std::size_t body_pool = 4 * 1024 * 1024;
    std::size_t body_pool_per_address = 512 * 1024;
    std::chrono::steady_clock::duration budget_wait = std::chrono::seconds(5);
    // A request whose parsed head and declared body come to at most this (a sign-in, a save
    // of a few answers) is read outside the budget, whoever has filled it: it costs what a
    // head does, and the connection cap and the pace bound it.
    std::size_t small_request = 8 * 1024;
    // Requests handled at once, from the end of their body until their reply is counted: a
    // student's page has at most three out, and a hall's router sends its sign-ins and
    // pictures many at once, each handled in well under a millisecond. More wait their turn
    // as closable standings, up to `budget_wait`, then get 503.
    std::size_t requests_per_payer = 4;
    std::size_t requests_per_address = 64;
    // Reply texts held until sent (the embedded pages and media files are not copies): a
    // payer's share within a budget, one reply at a time past the share (an exam start with
    // its answers); and the replies to requests without a token, an address's share of a pool.
    // A reply of at most `small_request` bytes goes outside them.
    std::size_t reply_budget = 256 * 1024 * 1024;
    std::size_t reply_budget_per_payer = 1024 * 1024;
    std::size_t reply_pool = 16 * 1024 * 1024;
    std::size_t reply_pool_per_address = 1024 * 1024;
    LiveLimits live = {};
};

// The open-file limit less the room the host keeps for itself.
std::size_t connection_cap_for(std::uint64_t open_file_limit);

// Where a connection stands, from what earns least to what is never closed for room.
enum class Standing : std::uint8_t {
    closing,          // answered for the last time, reading off what the peer still sends
    fresh,            // no byte yet
    reply_stalled,    // a response its peer has stopped taking, or that fell behind its pace
    live_quiet,       // a live socket following no running session
    idle,             // between requests
    head,             // waiting for the rest of a head, or for a small request's body
    stalled,          // waiting for more of a body, or for room for it
    reply_anonymous,  // a response moving, to a request without a token of this run
                      // (of an address that has proven a student, within its bound for
                      // each vouching student: the last closed)
    busy,             // a request being read or handled by the host
    reply,            // a response moving, to a request of a student within her few
    live_follow,      // a live socket among its student's newest 4 following a running session
};

class Admission : public std::enable_shared_from_this<Admission> {
    struct Entry;
    struct Holder;

public:
    // Held by a shared_ptr: every Place and Slot keeps it alive.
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
        Place(std::shared_ptr<Admission> admission, std::shared_ptr<Entry> entry)
            : admission_(std::move(admission)), entry_(std::move(entry)) {}
        std::shared_ptr<Admission> admission_;
        std::shared_ptr<Entry> entry_;
    };

    // A student's claim on one of her responses that are never closed for room while they
    // move, until it is destroyed.
    class Reply {
    public:
        Reply(Reply&& other) noexcept = default;
        Reply& operator=(Reply&&) = delete;
        ~Reply();

    private:
        friend class Admission;
        Reply(std::shared_ptr<Admission> admission, std::string payer)
            : admission_(std::move(admission)), payer_(std::move(payer)) {}
        std::shared_ptr<Admission> admission_;
        std::string payer_;
    };

    // A descriptor counted at the cap that is no connection (a file being sent), until it is
    // destroyed.
    class Slot {
    public:
        Slot(Slot&& other) noexcept = default;
        Slot& operator=(Slot&&) = delete;
        ~Slot();

    private:
        friend class Admission;
        explicit Slot(std::shared_ptr<Admission> admission) : admission_(std::move(admission)) {}
        std::shared_ptr<Admission> admission_;
    };

    // A new connection from `address` on socket `fd`, fresh; nothing when the host is full of
    // connections that may not be closed for room (the caller closes it). Should it be shed
    // later, `close` runs on `executor` (its strand). The socket must stay open while its
    // place is in the table: the kernel is asked whether bytes wait on it.
    std::optional<Place> admit(std::string address, int fd, const asio::any_io_executor& executor,
                               std::function<void()> close);
    // Room for one more descriptor, made as for a new connection; nothing when there is none.
    std::optional<Slot> reserve();
    // For a response to a request of `payer` (the token's student); nothing when the payer
    // has as many as its limit, and the response then stands as an anonymous one.
    std::optional<Reply> reply_for(std::string payer);
    // `address` has proven `student` of this run (a sign-in, or a request carrying a token of
    // this run): while she vouches for it, it is the hall's, and its anonymous responses, up
    // to `hall_replies_per_student` for each student vouching, are closed for room last.
    void prove(const std::string& address, const std::string& student);
    bool proven(const std::string& address) const;

    // An empty share for a request's body: `payer`'s (the student of a token of this run) in
    // the students' budget, else its address's in the pool.
    RequestBudget::Share open_body(std::optional<std::string> payer, const std::string& address);
    // The same for a request's turn to be handled (one unit a request) and for its reply's text.
    RequestBudget::Share open_turn(std::optional<std::string> payer, const std::string& address);
    RequestBudget::Share open_reply(std::optional<std::string> payer, const std::string& address);

    const ServerLimits& limits() const { return limits_; }
    std::size_t connections() const;
    std::size_t max_connections() const { return max_connections_; }

private:
    static constexpr std::size_t standings = static_cast<std::size_t>(Standing::live_follow) + 1;
    // The ranks of the standings that may be closed for room, 0 first; the last is the
    // anonymous responses of the addresses that have proven a student, within their bound.
    static constexpr std::size_t ranks = 8;
    using List = std::list<std::shared_ptr<Entry>>;
    struct Entry {
        std::string address;
        int fd = -1;
        asio::any_io_executor executor;
        std::function<void()> close;  // on the executor only
        Standing standing = Standing::fresh;
        std::chrono::steady_clock::time_point since;  // under the mutex: came into its standing
        bool listed = true;           // under the mutex: still in the table
        bool left = false;            // on the executor: the connection has ended
        bool shed_early = false;      // on the executor: shed while it had no `close`
        Holder* holder = nullptr;     // under the mutex, while listed
        List::iterator place;
        List::iterator fresh_place;   // under the mutex, while fresh: its place in `fresh_`
    };
    // A holder's place among those holding connections of one rank.
    struct Ranked {
        std::size_t count = 0;
        std::size_t per = 1;  // counted for each of this many (the hall's: its vouching students)
        std::chrono::steady_clock::time_point oldest;  // since when its oldest has stood so
        Holder* holder = nullptr;
    };
    // The holder with the most (for each it counts for) first, of two with as many the one
    // with the oldest. Counts are below the cap and `per` below the roster: no overflow.
    struct MostFirst {
        bool operator()(const Ranked& a, const Ranked& b) const {
            if (a.count * b.per != b.count * a.per) return a.count * b.per > b.count * a.per;
            if (a.oldest != b.oldest) return a.oldest < b.oldest;
            return a.holder < b.holder;
        }
    };
    struct Holder {
        std::array<List, standings> lists;  // oldest first
        std::array<Ranked, ranks> ranked{};  // as it stands in `most_`
        std::size_t count = 0;
        std::size_t vouchers = 0;  // students vouching for its address
    };
    // How many of `holder`'s connections of `standing` stand at `rank`: its anonymous
    // responses are spread over the hall's standing, its few and the rest.
    std::size_t held_at(const Holder& holder, Standing standing, std::size_t rank) const;
    // Puts the holder in its place at every rank its connections of `standing` may take.
    void rerank_locked(Holder& holder, Standing standing);
    // One student more (or fewer) vouches for `address`.
    void vouch_locked(const std::string& address, bool more);

    void list_locked(const std::shared_ptr<Entry>& entry);
    void move_locked(const std::shared_ptr<Entry>& entry, Standing to);
    void unlist_locked(const std::shared_ptr<Entry>& entry);
    // Puts the holder in its place among those holding connections of `rank`.
    void rank_locked(Holder& holder, std::size_t rank);
    // Picks the connection that earns least, in time that does not grow with the number of
    // addresses; nothing when none may be closed for room.
    std::shared_ptr<Entry> choose_shed_locked();
    // Of connections that sent nothing, the oldest in `list` (oldest first) on which no byte
    // waits either, and that has stood at least `grace`, stopping before `end`.
    static std::shared_ptr<Entry> silent_locked(const List& list, List::const_iterator end,
                                                std::chrono::steady_clock::duration grace,
                                                std::chrono::steady_clock::time_point now);
    // Makes room for one more descriptor; false when none can be made. What to close comes
    // back in `room`, for shed() once the lock is let go.
    bool make_room_locked(std::shared_ptr<Entry>& room);
    static void shed(std::shared_ptr<Entry> entry);
    void leave(const std::shared_ptr<Entry>& entry);

    const ServerLimits limits_;
    const std::size_t max_connections_;
    // Each a budget for requests with a token of this run, and one for the rest by address.
    struct Budgets {
        std::shared_ptr<RequestBudget> payers;
        std::shared_ptr<RequestBudget> addresses;
        RequestBudget::Share open(std::optional<std::string> payer, const std::string& address) const;
    };
    const Budgets bodies_;
    const Budgets turns_;
    const Budgets replies_text_;
    mutable std::mutex mutex_;
    std::size_t count_ = 0;  // connections and slots
    std::unordered_map<std::string, Holder> holders_;  // its elements stay put
    std::array<std::set<Ranked, MostFirst>, ranks> most_;
    List fresh_;  // every connection that has not sent a byte, oldest first
    std::unordered_map<std::string, std::size_t> replies_;  // by payer
    // The addresses each student vouches for, oldest first, and how many vouch for each.
    // Students are those of tokens of this run, so both are bounded by the roster.
    std::unordered_map<std::string, std::vector<std::string>> vouched_;
    std::unordered_map<std::string, std::size_t> vouchers_;
    std::chrono::steady_clock::time_point last_full_warning_{};
};

}  // namespace quorvex
