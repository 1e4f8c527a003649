// The bytes of request bodies the LAN server holds at once: read, parsed or waiting for
// their answer. A request takes its share before its body is read and gives it back once
// answered; while the budget is spent it waits for room, and is turned away when none comes
// in time. Returned bytes go to the waiters that now fit, in the order they came, and only
// those are woken. Safe from any thread; a waiter resumes on its own executor, which must be
// a strand (or run on one thread).
#pragma once

#include <utility>  // before Asio, see runtime.hpp

#include <chrono>
#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/steady_timer.hpp>

#include "lib/runtime.hpp"

namespace quorvex {

class RequestBudget : public std::enable_shared_from_this<RequestBudget> {
public:
    explicit RequestBudget(std::size_t capacity) : capacity_(capacity) {}
    RequestBudget(const RequestBudget&) = delete;
    RequestBudget& operator=(const RequestBudget&) = delete;

    // Bytes held until it is destroyed.
    class Share {
    public:
        Share() = default;
        Share(Share&& other) noexcept : budget_(std::move(other.budget_)), bytes_(std::exchange(other.bytes_, 0)) {}
        Share& operator=(Share&& other) noexcept;
        ~Share() { release(); }
        std::size_t bytes() const { return bytes_; }

    private:
        friend class RequestBudget;
        Share(std::shared_ptr<RequestBudget> budget, std::size_t bytes) : budget_(std::move(budget)), bytes_(bytes) {}
        void release();
        std::shared_ptr<RequestBudget> budget_;
        std::size_t bytes_ = 0;
    };

    // A share of `bytes` (the whole budget at most, so one request never waits for ever),
    // or nothing when no room was made within `max_wait`. The budget must be held by a
    // shared_ptr.
    asio::awaitable<std::optional<Share>> acquire(std::size_t bytes, std::chrono::steady_clock::duration max_wait);

    std::size_t in_use() const;
    std::size_t capacity() const { return capacity_; }

private:
    struct Waiter {
        Waiter(const asio::any_io_executor& executor, std::size_t bytes) : timer(executor), bytes(bytes) {}
        asio::steady_timer timer;
        const std::size_t bytes;
        // Under the mutex: given its bytes by a release, or else its place in the queue.
        bool granted = false;
        std::list<std::shared_ptr<Waiter>>::iterator place;
    };

    // Takes the waiter's bytes when they fit; otherwise queues it.
    bool take_or_wait(const std::shared_ptr<Waiter>& waiter);
    void give_back(std::size_t bytes);
    // After the wait: whether a release granted the waiter; if not, it leaves the queue.
    bool settle(const std::shared_ptr<Waiter>& waiter);

    const std::size_t capacity_;
    mutable std::mutex mutex_;
    std::size_t used_ = 0;
    std::list<std::shared_ptr<Waiter>> waiters_;
};

}  // namespace quorvex
