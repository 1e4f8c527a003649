#include "server/transport/admission.hpp"

#include <sys/ioctl.h>

#include <algorithm>
#include <iterator>

#include <boost/asio/post.hpp>

#include "lib/log.hpp"

namespace quorvex {

namespace {

// Room kept beside the connections: the database and its log, the read pool, snapshots and
// log files.
constexpr std::uint64_t kept_descriptors_min = 256;

// The order in which connections are closed for room; `never` for those that are not.
constexpr int never = 99;
int shed_rank(Standing standing) {
    switch (standing) {
        case Standing::closing: return 0;
        case Standing::fresh: return 1;  // a flood of connections that send nothing goes first
        // Before a browser's keep-alive connection: a response its peer has stopped taking
        // (it holds a file, its descriptor and a piece of it), and a live socket that follows
        // nothing running (the surplus of a session four newer sockets follow).
        case Standing::reply_stalled: return 2;
        case Standing::live_quiet: return 3;
        case Standing::idle: return 4;
        case Standing::head:
        case Standing::stalled: return 5;
        // Last: so a peer that keeps opening downloads and trickles them cannot keep a
        // newcomer out. (An address's few; those of the hall's standing go after them, and
        // those past both before idle connections.)
        case Standing::reply_anonymous: return 6;
        case Standing::busy:
        case Standing::reply:
        case Standing::live_follow: return never;
    }
    return never;
}

// A shed connection is noticed at most this often in the log.
constexpr auto full_warning_spacing = std::chrono::minutes(1);

// How many of the host's oldest silent connections a choice looks at, whatever their address.
constexpr std::size_t oldest_looked_at = 8;

// Whether the peer's bytes wait in the kernel, unread: a connection whose request the host
// has not got to yet is no silent one.
bool bytes_waiting(int fd) {
    int n = 0;
    return fd >= 0 && ::ioctl(fd, FIONREAD, &n) == 0 && n > 0;
}

}  // namespace

std::size_t connection_cap_for(std::uint64_t open_file_limit) {
    const std::uint64_t kept = std::max(kept_descriptors_min, open_file_limit / 8);
    return open_file_limit > kept * 2 ? static_cast<std::size_t>(open_file_limit - kept)
                                      : static_cast<std::size_t>(std::max<std::uint64_t>(open_file_limit / 2, 1));
}

Admission::Admission(const ServerLimits& limits, std::size_t max_connections)
    : limits_(limits), max_connections_(std::max<std::size_t>(max_connections, 1)),
      bodies_{std::make_shared<RequestBudget>(limits.body_budget, limits.body_budget_per_student),
              std::make_shared<RequestBudget>(limits.body_pool, limits.body_pool_per_address)},
      // A count: no request passes its payer's few. Never more than the connections.
      turns_{std::make_shared<RequestBudget>(max_connections_, limits.requests_per_payer, false),
             std::make_shared<RequestBudget>(max_connections_, limits.requests_per_address, false)},
      replies_text_{std::make_shared<RequestBudget>(limits.reply_budget, limits.reply_budget_per_payer),
                    std::make_shared<RequestBudget>(limits.reply_pool, limits.reply_pool_per_address)} {}

Admission::Place::~Place() {
    if (!entry_) return;  // moved from
    entry_->left = true;
    admission_->leave(entry_);
}

Admission::Place& Admission::Place::operator=(Place&& other) noexcept {
    if (this != &other) {
        if (entry_) {
            entry_->left = true;
            admission_->leave(entry_);
        }
        admission_ = std::move(other.admission_);
        entry_ = std::move(other.entry_);
    }
    return *this;
}

void Admission::Place::set(Standing standing) {
    std::lock_guard lock(admission_->mutex_);
    admission_->move_locked(entry_, standing);
}

void Admission::Place::on_shed(std::function<void()> close) {
    entry_->close = std::move(close);
    if (entry_->shed_early && entry_->close) entry_->close();
}

const std::string& Admission::Place::address() const { return entry_->address; }

Admission::Slot::~Slot() {
    if (!admission_) return;  // moved from
    std::lock_guard lock(admission_->mutex_);
    --admission_->count_;
}

Admission::Reply::~Reply() {
    if (!admission_) return;  // moved from
    std::lock_guard lock(admission_->mutex_);
    const auto it = admission_->replies_.find(payer_);
    if (--it->second == 0) admission_->replies_.erase(it);
}

std::size_t Admission::held_at(const Holder& holder, Standing standing, std::size_t rank) const {
    const std::size_t held = holder.lists[static_cast<std::size_t>(standing)].size();
    if (standing != Standing::reply_anonymous)
        return shed_rank(standing) == static_cast<int>(rank) ? held : 0;
    // The hall loads its pages before sign-in without a token, many at once from one router
    // address: once students there have signed in, that many loads for each go after every
    // closable connection of the addresses that have proven none, however a stranger spreads
    // them. Past that they rank as anyone's: a username, all a sign-in needs, buys no more.
    const std::size_t hall = std::min(held, holder.vouchers * limits_.hall_replies_per_student);
    if (rank == ranks - 1) return hall;
    return rank == static_cast<std::size_t>(shed_rank(standing)) ? held - hall : 0;
}

void Admission::rerank_locked(Holder& holder, Standing standing) {
    const int rank = shed_rank(standing);
    if (rank == never) return;
    rank_locked(holder, static_cast<std::size_t>(rank));
    if (standing == Standing::reply_anonymous) rank_locked(holder, ranks - 1);
}

void Admission::vouch_locked(const std::string& address, bool more) {
    std::size_t vouchers = 0;
    if (more) {
        vouchers = ++vouchers_[address];
    } else {
        const auto it = vouchers_.find(address);
        if (--it->second > 0) vouchers = it->second;
        else vouchers_.erase(it);
    }
    const auto holder = holders_.find(address);
    if (holder == holders_.end()) return;
    holder->second.vouchers = vouchers;
    rerank_locked(holder->second, Standing::reply_anonymous);
}

void Admission::prove(const std::string& address, const std::string& student) {
    std::lock_guard lock(mutex_);
    auto& mine = vouched_[student];
    if (!mine.empty() && mine.back() == address) return;  // as every request of hers proves
    if (const auto known = std::ranges::find(mine, address); known != mine.end()) {
        mine.erase(known);
        mine.push_back(address);
        return;
    }
    mine.push_back(address);
    vouch_locked(address, true);
    if (mine.size() <= limits_.proven_addresses_per_student) return;
    const std::string oldest = std::move(mine.front());
    mine.erase(mine.begin());
    vouch_locked(oldest, false);
}

bool Admission::proven(const std::string& address) const {
    std::lock_guard lock(mutex_);
    return vouchers_.contains(address);
}

std::optional<Admission::Reply> Admission::reply_for(std::string payer) {
    {
        std::lock_guard lock(mutex_);
        const auto [it, added] = replies_.try_emplace(payer, 0);
        if (it->second >= limits_.replies_per_student) {
            if (added) replies_.erase(it);
            return std::nullopt;
        }
        ++it->second;
    }
    return Reply(shared_from_this(), std::move(payer));
}

bool Admission::make_room_locked(std::shared_ptr<Entry>& room) {
    if (count_ < max_connections_) return true;
    room = choose_shed_locked();
    if (!room) return false;
    unlist_locked(room);
    return true;
}

std::optional<Admission::Place> Admission::admit(std::string address, int fd, const asio::any_io_executor& executor,
                                                 std::function<void()> close) {
    auto entry = std::make_shared<Entry>();
    entry->address = std::move(address);
    entry->fd = fd;
    entry->executor = executor;
    entry->close = std::move(close);
    std::shared_ptr<Entry> room;
    bool warn = false;
    {
        std::lock_guard lock(mutex_);
        const bool full = count_ >= max_connections_;
        const bool made = make_room_locked(room);
        const auto now = std::chrono::steady_clock::now();
        if (full && now - last_full_warning_ >= full_warning_spacing) {
            last_full_warning_ = now;
            warn = true;
        }
        if (!made) {
            if (warn) log::get("quorvex_core::server")->warn("{} connections open, none to spare: a new one was refused", count_);
            return std::nullopt;
        }
        list_locked(entry);
        ++count_;
    }
    if (warn)
        log::get("quorvex_core::server")->warn("{} connections open: the least busy are closed to make room",
                                               max_connections_);
    if (room) shed(std::move(room));
    return Place(shared_from_this(), std::move(entry));
}

std::optional<Admission::Slot> Admission::reserve() {
    std::shared_ptr<Entry> room;
    {
        std::lock_guard lock(mutex_);
        if (!make_room_locked(room)) return std::nullopt;
        ++count_;
    }
    if (room) shed(std::move(room));
    return Slot(shared_from_this());
}

RequestBudget::Share Admission::Budgets::open(std::optional<std::string> payer, const std::string& address) const {
    if (payer) return payers->open(std::move(*payer));
    return addresses->open(address);
}

RequestBudget::Share Admission::open_body(std::optional<std::string> payer, const std::string& address) {
    return bodies_.open(std::move(payer), address);
}

RequestBudget::Share Admission::open_turn(std::optional<std::string> payer, const std::string& address) {
    return turns_.open(std::move(payer), address);
}

RequestBudget::Share Admission::open_reply(std::optional<std::string> payer, const std::string& address) {
    return replies_text_.open(std::move(payer), address);
}

std::size_t Admission::connections() const {
    std::lock_guard lock(mutex_);
    return count_;
}

void Admission::rank_locked(Holder& holder, std::size_t rank) {
    auto& holders = most_[rank];
    Ranked& ranked = holder.ranked[rank];
    if (ranked.count > 0) holders.erase(ranked);
    // The hall's standing is bounded for each student vouching: who holds the most for each
    // goes first, so one username's address goes before a router where many signed in.
    ranked = Ranked{0, rank == ranks - 1 ? std::max<std::size_t>(holder.vouchers, 1) : 1, {}, &holder};
    for (std::size_t s = 0; s < standings; ++s) {
        const std::size_t held = held_at(holder, static_cast<Standing>(s), rank);
        if (held == 0) continue;
        const List& list = holder.lists[s];
        ranked.oldest = ranked.count == 0 ? list.front()->since : std::min(ranked.oldest, list.front()->since);
        ranked.count += held;
    }
    if (ranked.count > 0) holders.insert(ranked);
}

void Admission::list_locked(const std::shared_ptr<Entry>& entry) {
    Holder& holder = holders_[entry->address];
    if (holder.count == 0) {  // just made
        const auto vouchers = vouchers_.find(entry->address);
        holder.vouchers = vouchers == vouchers_.end() ? 0 : vouchers->second;
    }
    List& list = holder.lists[static_cast<std::size_t>(entry->standing)];
    const auto now = std::chrono::steady_clock::now();
    entry->since = now;
    entry->place = list.insert(list.end(), entry);
    entry->holder = &holder;
    ++holder.count;
    rerank_locked(holder, entry->standing);
    if (entry->standing != Standing::fresh) return;
    entry->fresh_place = fresh_.insert(fresh_.end(), entry);
    if (list.size() <= limits_.heads_per_address) return;
    // One address keeps as few connections that sent nothing as unfinished heads: the oldest
    // silent one past its grace goes, so a flood of them holds no more than what opens
    // within the grace. A hall signing in at once behind one router opens many more than
    // that in a moment, each sending its request at once.
    if (auto oldest = silent_locked(list, std::prev(list.end()), limits_.fresh_grace, now)) {
        unlist_locked(oldest);
        shed(std::move(oldest));
    }
}

std::shared_ptr<Admission::Entry> Admission::silent_locked(const List& list, List::const_iterator end,
                                                           std::chrono::steady_clock::duration grace,
                                                           std::chrono::steady_clock::time_point now) {
    for (auto it = list.begin(); it != end; ++it) {
        if (now - (*it)->since < grace) break;  // the rest are younger
        if (!bytes_waiting((*it)->fd)) return *it;
    }
    return nullptr;
}

void Admission::move_locked(const std::shared_ptr<Entry>& entry, Standing to) {
    if (!entry->listed || entry->standing == to) return;
    Holder& holder = *entry->holder;
    List& from = holder.lists[static_cast<std::size_t>(entry->standing)];
    List& into = holder.lists[static_cast<std::size_t>(to)];
    into.splice(into.end(), from, entry->place);  // newest at the back
    const Standing was = entry->standing;
    if (was == Standing::fresh) fresh_.erase(entry->fresh_place);
    entry->standing = to;
    entry->since = std::chrono::steady_clock::now();
    rerank_locked(holder, was);
    if (shed_rank(was) != shed_rank(to)) rerank_locked(holder, to);
    if (to != Standing::head || into.size() <= limits_.heads_per_address) return;
    // One address's unfinished heads: the one at it longest goes.
    auto oldest = into.front();
    unlist_locked(oldest);
    shed(std::move(oldest));
}

void Admission::unlist_locked(const std::shared_ptr<Entry>& entry) {
    if (!entry->listed) return;
    entry->listed = false;
    Holder& holder = *entry->holder;
    holder.lists[static_cast<std::size_t>(entry->standing)].erase(entry->place);
    if (entry->standing == Standing::fresh) fresh_.erase(entry->fresh_place);
    rerank_locked(holder, entry->standing);
    --count_;
    if (--holder.count == 0) holders_.erase(entry->address);
}

std::shared_ptr<Admission::Entry> Admission::choose_shed_locked() {
    const auto now = std::chrono::steady_clock::now();
    const auto fresh_rank = static_cast<std::size_t>(shed_rank(Standing::fresh));
    const auto idle_rank = static_cast<std::size_t>(shed_rank(Standing::idle));
    const auto anonymous_rank = static_cast<std::size_t>(shed_rank(Standing::reply_anonymous));
    for (std::size_t rank = 0; rank < ranks; ++rank) {
        // Before idle connections: an address's moving anonymous responses past its few, unless
        // an address holds more idle ones than that. A hall behind one router loads its pages
        // without a token, many at once, and a stranger's idle connections do not outlast them.
        if (rank == idle_rank && !most_[anonymous_rank].empty()) {
            const Ranked& most = *most_[anonymous_rank].begin();
            const std::size_t few = limits_.anonymous_replies_per_address;
            const std::size_t past = most.count > few ? most.count - few : 0;
            const bool idler = !most_[idle_rank].empty() && most_[idle_rank].begin()->count > past;
            if (past > 0 && !idler)
                return most.holder->lists[static_cast<std::size_t>(Standing::reply_anonymous)].front();
        }
        if (most_[rank].empty()) continue;
        // The address that holds the most of this rank, then its oldest.
        const Ranked& most_of_rank = *most_[rank].begin();
        const Holder& most = *most_of_rank.holder;
        if (rank == fresh_rank) {
            // Each connection that sent nothing has its own grace, and one whose bytes merely
            // wait unread is not silent; past that address's, the host's oldest.
            const List& list = most.lists[static_cast<std::size_t>(Standing::fresh)];
            if (auto silent = silent_locked(list, list.end(), limits_.fresh_grace, now)) return silent;
            const auto end = std::next(fresh_.begin(), static_cast<std::ptrdiff_t>(std::min(fresh_.size(), oldest_looked_at)));
            if (auto silent = silent_locked(fresh_, end, limits_.fresh_grace, now)) return silent;
            // None past it: a flood faster than the grace. The address opening the most of
            // them gives up its oldest that still sent nothing rather than a connection at
            // work somewhere else.
            if (most_of_rank.count > 1)
                if (auto silent = silent_locked(list, list.end(), {}, now)) return silent;
            continue;
        }
        const List* oldest = nullptr;
        for (std::size_t s = 0; s < standings; ++s) {
            const List& list = most.lists[s];
            if (held_at(most, static_cast<Standing>(s), rank) == 0) continue;
            // Each list is oldest first; of two kinds of one rank, the one there longest goes.
            if (!oldest || list.front()->since < oldest->front()->since) oldest = &list;
        }
        return oldest->front();
    }
    return nullptr;
}

void Admission::shed(std::shared_ptr<Entry> entry) {
    // Its own executor decides: the connection may have ended meanwhile.
    auto executor = entry->executor;
    post_to(executor, [entry = std::move(entry)] {
        if (entry->left) return;
        if (entry->close) entry->close();
        else entry->shed_early = true;
    });
}

void Admission::leave(const std::shared_ptr<Entry>& entry) {
    std::lock_guard lock(mutex_);
    unlist_locked(entry);
}

}  // namespace quorvex
