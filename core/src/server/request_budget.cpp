/*
 * Counts bytes against a fixed capacity under a mutex. acquire takes its amount at once when it
 * fits, else queues a Waiter and waits on its timer until a grant cancels it or max_wait passes.
 * give_back returns a Share's bytes and grants queued waiters in arrival order; settle then
 * decides whether a woken waiter got its bytes.
 */
#include "server/request_budget.hpp"

#include <algorithm>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>

namespace quorvex {

RequestBudget::Share& RequestBudget::Share::operator=(Share&& other) noexcept {
    if (this != &other) {
        // The bytes this Share already holds go back before it takes over the other's.
        release();
        budget_ = std::move(other.budget_);
        bytes_ = std::exchange(other.bytes_, 0);
    }
    return *this;
}

void RequestBudget::Share::release() {
    if (budget_) budget_->give_back(bytes_);
    budget_.reset();
    bytes_ = 0;
}

asio::awaitable<std::optional<RequestBudget::Share>> RequestBudget::acquire(
    std::size_t bytes, std::chrono::steady_clock::duration max_wait) {
    const auto executor = co_await asio::this_coro::executor;
    // Clamped so a request above the whole capacity can still be granted once everything else is
    // returned: asking 10 MiB of a 4 MiB budget waits for 4 MiB.
    auto waiter = std::make_shared<Waiter>(executor, std::min(bytes, capacity_));
    waiter->timer.expires_after(max_wait);
    if (take_or_wait(waiter)) co_return Share(shared_from_this(), waiter->bytes);
    // A grant cancels the timer; it is posted to this executor, so it lands after the wait begins.
    boost::system::error_code ec;
    auto wait = waiter->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    co_await std::move(wait);
    // A timeout and a grant can race; settle decides under the mutex, so a waiter granted just as
    // its timer fired still gets its Share.
    if (settle(waiter)) co_return Share(shared_from_this(), waiter->bytes);
    co_return std::nullopt;
}

bool RequestBudget::take_or_wait(const std::shared_ptr<Waiter>& waiter) {
    std::lock_guard lock(mutex_);
    if (used_ + waiter->bytes <= capacity_) {
        used_ += waiter->bytes;
        return true;
    }
    waiter->place = waiters_.insert(waiters_.end(), waiter);
    return false;
}

bool RequestBudget::settle(const std::shared_ptr<Waiter>& waiter) {
    std::lock_guard lock(mutex_);
    if (waiter->granted) return true;
    waiters_.erase(waiter->place);
    return false;
}

void RequestBudget::give_back(std::size_t bytes) {
    std::vector<std::shared_ptr<Waiter>> granted;
    {
        std::lock_guard lock(mutex_);
        used_ -= bytes;
        // In the order they came, each that now fits; the rest keep their places unwoken.
        for (auto it = waiters_.begin(); it != waiters_.end() && used_ < capacity_;) {
            // With capacity 100, used 40 after the return, and waiters of 70 then 50, the 70 is
            // skipped and the 50 granted, leaving used at 90.
            if (used_ + (*it)->bytes > capacity_) {
                ++it;
                continue;
            }
            used_ += (*it)->bytes;
            (*it)->granted = true;
            granted.push_back(std::move(*it));
            it = waiters_.erase(it);
        }
    }
    // The timer belongs to its waiter's executor, so it is cancelled there.
    for (auto& waiter : granted) {
        auto executor = waiter->timer.get_executor();
        asio::post(executor, [waiter = std::move(waiter)] { waiter->timer.cancel(); });
    }
}

std::size_t RequestBudget::in_use() const {
    std::lock_guard lock(mutex_);
    return used_;
}

}  // namespace quorvex
