#include "server/request_budget.hpp"

#include <algorithm>

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>

namespace quorvex {

RequestBudget::Share& RequestBudget::Share::operator=(Share&& other) noexcept {
    if (this != &other) {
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
    bytes = std::min(bytes, capacity_);
    const auto deadline = std::chrono::steady_clock::now() + max_wait;
    const auto executor = co_await asio::this_coro::executor;
    auto waiter = std::make_shared<Waiter>(executor);
    for (;;) {
        waiter->timer.expires_at(deadline);
        if (take_or_wait(bytes, waiter)) co_return Share(shared_from_this(), bytes);
        boost::system::error_code ec;
        auto wait = waiter->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        co_await std::move(wait);
        forget(waiter);
        // Cancelled: room was made, try again. Expired: no room came in time.
        if (!ec) co_return std::nullopt;
    }
}

bool RequestBudget::take_or_wait(std::size_t bytes, const std::shared_ptr<Waiter>& waiter) {
    std::lock_guard lock(mutex_);
    if (used_ + bytes <= capacity_) {
        used_ += bytes;
        return true;
    }
    waiters_.push_back(waiter);
    return false;
}

void RequestBudget::forget(const std::shared_ptr<Waiter>& waiter) {
    std::lock_guard lock(mutex_);
    waiters_.remove(waiter);
}

void RequestBudget::give_back(std::size_t bytes) {
    std::list<std::shared_ptr<Waiter>> woken;
    {
        std::lock_guard lock(mutex_);
        used_ -= bytes;
        woken.swap(waiters_);
    }
    // Every waiter looks again; the timer belongs to its own executor, so it is cancelled there.
    for (auto& waiter : woken) {
        auto executor = waiter->timer.get_executor();
        asio::post(executor, [waiter = std::move(waiter)] { waiter->timer.cancel(); });
    }
}

std::size_t RequestBudget::in_use() const {
    std::lock_guard lock(mutex_);
    return used_;
}

}  // namespace quorvex
