/*
 * Counts request bytes against one budget-wide capacity and a per-address cap, all under one
 * mutex. A Share carries its budget, address, bytes and id, and hands its bytes back through
 * give_back when it is released. try_grow, charge and grow all decide through take_locked, which
 * checks the fit, the address's pass and the budget-wide runner. A growth that does not fit queues
 * a Waiter on its address and sleeps on the waiter's timer. give_back grants queued waiters in
 * waiting_ order and posts each timer's cancel, and settle then reads the granted flag to learn
 * the outcome.
 */
#include "server/transport/request_budget.hpp"

#include <algorithm>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>

namespace quorvex {

// Leaves the source holding no bytes and no pass, so its destructor gives nothing back and the
// bytes are returned once, by their last holder.
RequestBudget::Share::Share(Share&& other) noexcept
    : budget_(std::move(other.budget_)), address_(std::move(other.address_)), bytes_(std::exchange(other.bytes_, 0)),
      past_cap_(std::exchange(other.past_cap_, false)), id_(std::exchange(other.id_, 0)) {}

RequestBudget::Share& RequestBudget::Share::operator=(Share&& other) noexcept {
    if (this != &other) {
        // Returns what this share held before taking the other's, or those bytes would stay
        // counted for good.
        release();
        budget_ = std::move(other.budget_);
        address_ = std::move(other.address_);
        bytes_ = std::exchange(other.bytes_, 0);
        past_cap_ = std::exchange(other.past_cap_, false);
        id_ = std::exchange(other.id_, 0);
    }
    return *this;
}

void RequestBudget::Share::release() {
    // A share holding nothing (default-made, moved from, or released already) gives nothing back.
    if (budget_ && bytes_ > 0) budget_->give_back(address_, bytes_, past_cap_, id_);
    budget_.reset();
    bytes_ = 0;
    past_cap_ = false;
}

RequestBudget::RequestBudget(std::size_t capacity, std::size_t per_address, bool pass)
    : capacity_(capacity), per_address_(std::min(per_address, capacity)), pass_(pass) {}

RequestBudget::Share RequestBudget::open(std::string address) {
    Share share;
    share.budget_ = shared_from_this();
    share.address_ = std::move(address);
    std::lock_guard lock(mutex_);
    // Ids come from one counter under the mutex, so each is distinct and nonzero; runner_ uses 0
    // for none.
    share.id_ = ++next_share_;
    return share;
}

std::size_t RequestBudget::clamp(const Share& share, std::size_t bytes) const {
    // Capacity 100, share holding 70 asking 50: 30 is taken; a share holding 100 or more asks for
    // 0.
    return std::min(bytes, capacity_ - std::min(capacity_, share.bytes_));
}

bool RequestBudget::take_locked(Share& share, Address& address, std::size_t bytes, bool overrun) {
    // With `overrun` the budget only has to be short of full, so a charge may carry used_ past
    // capacity_ once.
    if (overrun ? used_ >= capacity_ : used_ + bytes > capacity_) return false;
    const bool passing = share.past_cap_ || address.used + bytes > per_address_;
    // Past half the budget, a passing share grows only if no other share is the runner; it then
    // becomes the runner.
    if (passing && used_ + bytes > capacity_ / 2) {
        if (runner_ != 0 && runner_ != share.id_) return false;
    }
    if (address.used + bytes > per_address_ && !share.past_cap_) {
        // At most one share per address holds the pass; it keeps it until its bytes come back.
        if (!pass_ || address.past_cap_taken) return false;  // when taken, held by a share with bytes
        address.past_cap_taken = true;
        share.past_cap_ = true;
    }
    if (passing && used_ + bytes > capacity_ / 2) runner_ = share.id_;
    used_ += bytes;
    address.used += bytes;
    share.bytes_ += bytes;
    return true;
}

bool RequestBudget::try_grow(Share& share, std::size_t bytes) {
    bytes = clamp(share, bytes);
    // Nothing left to take counts as success without touching the map.
    if (bytes == 0) return true;
    std::lock_guard lock(mutex_);
    if (take_locked(share, addresses_[share.address_], bytes)) return true;
    // The lookup above may have created the entry; it is dropped again when nothing holds it.
    forget_if_empty(share.address_);
    return false;
}

bool RequestBudget::charge(Share& share, std::size_t bytes) {
    if (bytes == 0) return true;
    std::lock_guard lock(mutex_);
    if (take_locked(share, addresses_[share.address_], bytes, true)) return true;
    forget_if_empty(share.address_);
    return false;
}

asio::awaitable<bool> RequestBudget::grow(Share& share, std::size_t bytes,
                                          std::chrono::steady_clock::duration max_wait) {
    bytes = clamp(share, bytes);
    if (bytes == 0) co_return true;
    const auto executor = co_await asio::this_coro::executor;
    // If the take below succeeds, the waiter is dropped without ever being queued.
    auto waiter = std::make_shared<Waiter>(executor, share, bytes);
    waiter->timer.expires_after(max_wait);
    {
        std::lock_guard lock(mutex_);
        Address& address = addresses_[share.address_];
        if (take_locked(share, address, bytes)) co_return true;
        enqueue(waiter, address);
    }
    // A grant cancels the timer; it is posted to this executor, so it lands after the wait begins.
    boost::system::error_code ec;
    auto wait = waiter->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    co_await std::move(wait);
    // The granted flag decides, not ec: a grant and the timer's expiry can cross, and a granted
    // waiter's bytes are already counted.
    co_return settle(waiter);
}

void RequestBudget::enqueue(const std::shared_ptr<Waiter>& waiter, Address& address) {
    waiter->seq = next_seq_++;
    waiter->address = &address;
    // waiting_ is keyed by each address's front waiter, so an address enters with its first waiter
    // only.
    if (address.waiting.empty()) waiting_.emplace(waiter->seq, &address);
    waiter->place = address.waiting.insert(address.waiting.end(), waiter);
    if (waiter->share.past_cap_) address.pass = waiter.get();
}

void RequestBudget::dequeue(Waiter& waiter) {
    Address& address = *waiter.address;
    // Only removing the front changes the address's key in waiting_.
    const bool first = address.waiting.front().get() == &waiter;
    if (address.pass == &waiter) address.pass = nullptr;
    address.waiting.erase(waiter.place);
    if (!first) return;
    waiting_.erase(waiter.seq);
    if (!address.waiting.empty()) waiting_.emplace(address.waiting.front()->seq, &address);
}

void RequestBudget::serve(Address& address, std::vector<std::shared_ptr<Waiter>>& granted) {
    // The pointer is taken by value, so the copy made from *pass->place outlives dequeue's erase
    // of that list node.
    const auto grant = [&](std::shared_ptr<Waiter> waiter) {
        waiter->granted = true;
        dequeue(*waiter);
        granted.push_back(std::move(waiter));
    };
    // In the order they came; the first that does not fit holds back those behind it.
    while (!address.waiting.empty() && used_ < capacity_ && !at_cap(address)) {
        std::shared_ptr<Waiter> waiter = address.waiting.front();
        if (!take_locked(waiter->share, address, waiter->bytes)) break;
        grant(std::move(waiter));
    }
    // At its cap only the share holding the pass may grow; the rest wait for their own release.
    if (Waiter* pass = address.pass; pass != nullptr && take_locked(pass->share, address, pass->bytes))
        grant(*pass->place);
}

bool RequestBudget::settle(const std::shared_ptr<Waiter>& waiter) {
    std::lock_guard lock(mutex_);
    // Granted bytes are already on the share; only an ungranted waiter leaves its queue here.
    if (waiter->granted) return true;
    dequeue(*waiter);
    forget_if_empty(waiter->share.address_);
    return false;
}

void RequestBudget::forget_if_empty(const std::string& name) {
    const auto it = addresses_.find(name);
    if (it == addresses_.end()) return;
    const Address& address = it->second;
    // Kept while it holds bytes, the pass or waiters, because waiters and waiting_ point into it.
    if (address.used == 0 && !address.past_cap_taken && address.waiting.empty()) addresses_.erase(it);
}

void RequestBudget::give_back(const std::string& address, std::size_t bytes, bool past_cap, std::uint64_t share_id) {
    std::vector<std::shared_ptr<Waiter>> granted;
    {
        std::lock_guard lock(mutex_);
        used_ -= bytes;
        if (runner_ == share_id) runner_ = 0;
        if (const auto it = addresses_.find(address); it != addresses_.end()) {
            it->second.used -= bytes;
            // Returning the pass lets the address's next share cross its cap.
            if (past_cap) it->second.past_cap_taken = false;
        }
        if (used_ < capacity_ && !waiting_.empty()) {
            // The payer waiting longest first; a grant reorders the map, so it is read first.
            std::vector<Address*> turn;
            turn.reserve(waiting_.size());
            for (const auto& [seq, waiting] : waiting_) turn.push_back(waiting);
            for (Address* a : turn) {
                if (used_ >= capacity_) break;
                serve(*a, granted);
            }
        }
        forget_if_empty(address);
    }
    // The timer belongs to its waiter's executor, so it is cancelled there.
    for (auto& waiter : granted) {
        auto executor = waiter->timer.get_executor();
        post_to(executor, [waiter = std::move(waiter)] { waiter->timer.cancel(); });
    }
}

std::size_t RequestBudget::in_use() const {
    std::lock_guard lock(mutex_);
    return used_;
}

std::size_t RequestBudget::in_use(const std::string& address) const {
    std::lock_guard lock(mutex_);
    const auto it = addresses_.find(address);
    return it == addresses_.end() ? 0 : it->second.used;
}

}  // namespace quorvex
