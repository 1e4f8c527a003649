/*
 * Admits connections up to a cap and, when full, picks an open one to close so the new one can
 * stay. Each connection's Entry sits in a list per address and per Standing, oldest at the front.
 * The Place handed back moves its entry between lists as the standing changes, and unlists it when
 * destroyed. Closing never happens in place: shed posts to the connection's own executor, which
 * calls the close callback or, when none is set yet, marks the entry so on_shed closes it at once.
 * One mutex guards the lists and counts.
 */
#include "server/admission.hpp"

#include <algorithm>

#include <boost/asio/post.hpp>

#include "lib/log.hpp"
#include "state.hpp"

namespace quorvex {

namespace {

// Room kept beside the connections: the database and its log, the read pool, snapshots,
// log files and the media files being sent.
constexpr std::uint64_t kept_descriptors_min = 256;

// The order in which connections are closed for room; `never` for those that are not.
constexpr int never = 99;
// Lower ranks are shed first: choose_shed_locked tries 0 up to last_shed_rank in turn, so busy and
// live_follow connections are never picked to make room.
int shed_rank(Standing standing) {
    switch (standing) {
        case Standing::closing: return 0;
        case Standing::fresh: return 1;  // a flood of connections that send nothing goes first
        case Standing::idle: return 2;   // a browser's keep-alive connection, between requests
        case Standing::head:
        case Standing::stalled: return 3;
        case Standing::live_quiet: return 4;
        case Standing::busy:
        case Standing::live_follow: return never;
    }
    return never;
}
// Must equal the highest rank shed_rank returns below never, or connections of that rank are never
// chosen.
constexpr int last_shed_rank = 4;

// A shed connection is noticed at most this often in the log.
constexpr auto full_warning_spacing = std::chrono::minutes(1);

}  // namespace

// An eighth of the limit, at least 256, is kept for other descriptors. A limit of 1,024 keeps 256
// and allows 768. When the limit is not above twice what is kept, as with 400, half is allowed
// (200), and never fewer than one.
std::size_t connection_cap_for(std::uint64_t open_file_limit) {
    const std::uint64_t kept = std::max(kept_descriptors_min, open_file_limit / 8);
    return open_file_limit > kept * 2 ? static_cast<std::size_t>(open_file_limit - kept)
                                      : static_cast<std::size_t>(std::max<std::uint64_t>(open_file_limit / 2, 1));
}

Admission::Admission(const ServerLimits& limits, std::size_t max_connections)
    : limits_(limits), max_connections_(std::max<std::size_t>(max_connections, 1)),
      sessions_(std::make_shared<RequestBudget>(limits.body_budget, limits.body_budget_per_session)),
      pool_(std::make_shared<RequestBudget>(limits.body_pool, limits.body_pool_per_address)) {}

// Setting left before unlisting makes a shed already posted for this entry do nothing.
Admission::Place::~Place() {
    if (!entry_) return;  // moved from
    entry_->left = true;
    admission_->leave(entry_);
}

// The entry held before is given up as the destructor would give it up, before the other's is
// taken over.
Admission::Place& Admission::Place::operator=(Place&& other) noexcept {
    if (this != &other) {
        if (entry_) {
            entry_->left = true;
            admission_->leave(entry_);
        }
        admission_ = other.admission_;
        entry_ = std::move(other.entry_);
    }
    return *this;
}

void Admission::Place::set(Standing standing) {
    std::lock_guard lock(admission_->mutex_);
    admission_->move_locked(entry_, standing);
}

// A shed posted before the callback was set only marked shed_early; closing here covers that case.
void Admission::Place::on_shed(std::function<void()> close) {
    entry_->close = std::move(close);
    if (entry_->shed_early && entry_->close) entry_->close();
}

const std::string& Admission::Place::address() const { return entry_->address; }

std::optional<Admission::Place> Admission::admit(std::string address, const asio::any_io_executor& executor,
                                                 std::function<void()> close) {
    auto entry = std::make_shared<Entry>();
    entry->address = std::move(address);
    entry->executor = executor;
    entry->close = std::move(close);
    std::shared_ptr<Entry> room;
    bool warn = false;
    {
        std::lock_guard lock(mutex_);
        // At the cap the victim is unlisted under the same lock, so count_ never rises past
        // max_connections_. The warning time moves on even when the new connection is refused.
        if (count_ >= max_connections_) {
            room = choose_shed_locked();
            const auto now = std::chrono::steady_clock::now();
            if (now - last_full_warning_ >= full_warning_spacing) {
                last_full_warning_ = now;
                warn = true;
            }
            if (!room) {
                if (warn) log::get("quorvex_core::server")->warn("{} connections open, none to spare: a new one was refused", count_);
                return std::nullopt;
            }
            unlist_locked(room);
        }
        Holder& holder = holders_[entry->address];
        List& list = holder.lists[static_cast<std::size_t>(Standing::fresh)];
        entry->since = std::chrono::steady_clock::now();
        entry->place = list.insert(list.end(), entry);
        ++holder.count;
        ++count_;
    }
    if (warn)
        log::get("quorvex_core::server")->warn("{} connections open: the least busy are closed to make room",
                                               max_connections_);
    // Shed outside the lock; it only posts, so the victim closes later on its own executor.
    if (room) shed(std::move(room));
    return Place(*this, std::move(entry));
}

// A token with a payer draws on the per-session budget; anything else draws on the pool shared per
// address.
RequestBudget::Share Admission::open_body(const HostState& state, const std::optional<std::string>& token,
                                          const std::string& address) {
    if (token) {
        if (auto payer = state.body_payer(*token)) return sessions_->open(std::move(*payer));
    }
    return pool_->open(address);
}

std::size_t Admission::connections() const {
    std::lock_guard lock(mutex_);
    return count_;
}

// An entry already unlisted by a shed or leave is left alone. splice keeps entry->place valid, and
// since restarts so age counts from the new standing.
void Admission::move_locked(const std::shared_ptr<Entry>& entry, Standing to) {
    if (!entry->listed || entry->standing == to) return;
    Holder& holder = holders_.find(entry->address)->second;
    List& from = holder.lists[static_cast<std::size_t>(entry->standing)];
    List& into = holder.lists[static_cast<std::size_t>(to)];
    into.splice(into.end(), from, entry->place);  // newest at the back
    entry->standing = to;
    entry->since = std::chrono::steady_clock::now();
    // Past heads_per_address heads from one address, the front of the head list, the one waiting
    // longest, is shed. shed only posts, so calling it under the lock closes nothing here.
    if (to != Standing::head || into.size() <= limits_.heads_per_address) return;
    // One address's unfinished heads: the one at it longest goes.
    auto oldest = into.front();
    unlist_locked(oldest);
    shed(std::move(oldest));
}

// The listed flag makes this idempotent for both shed and leave; an address's Holder is erased
// once its count reaches zero.
void Admission::unlist_locked(const std::shared_ptr<Entry>& entry) {
    if (!entry->listed) return;
    entry->listed = false;
    const auto it = holders_.find(entry->address);
    it->second.lists[static_cast<std::size_t>(entry->standing)].erase(entry->place);
    --count_;
    if (--it->second.count == 0) holders_.erase(it);
}

// Null only when no connection has a rank up to last_shed_rank. The test n > most_count is strict,
// so on a tie the address met first in holders_ is kept.
std::shared_ptr<Admission::Entry> Admission::choose_shed_locked() {
    for (int rank = 0; rank <= last_shed_rank; ++rank) {
        // The address that holds the most of this rank, then its oldest.
        const Holder* most = nullptr;
        std::size_t most_count = 0;
        for (const auto& [address, holder] : holders_) {
            std::size_t n = 0;
            for (std::size_t s = 0; s < standings; ++s)
                if (shed_rank(static_cast<Standing>(s)) == rank) n += holder.lists[s].size();
            if (n > most_count) {
                most = &holder;
                most_count = n;
            }
        }
        if (!most) continue;
        const List* oldest = nullptr;
        for (std::size_t s = 0; s < standings; ++s) {
            const List& list = most->lists[s];
            if (shed_rank(static_cast<Standing>(s)) != rank || list.empty()) continue;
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
        // A connection whose Place was already destroyed is not closed.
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
