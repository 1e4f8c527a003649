// The bytes of request bodies the LAN server holds at once: read, parsed or waiting for
// their answer, counted as they arrive rather than as a head declares them. A request opens
// a share for its peer's address and grows it before it reads on; the share comes back
// whole once the request is answered. A growth that does not fit waits for room, and is
// turned away when none comes in time.
//
// Besides the whole budget, one payer (a student, or an address) holds at most its own cap,
// so whatever one peer sends or leaves half sent, another's requests find room. Where the
// pass is allowed, one share of a payer at a time may grow past the payer's cap, never past
// the whole budget, so that a payer's requests cannot all stall each other halfway. Once the
// budget is half full, only one such share at a time, budget-wide, grows on: several payers'
// half-grown passes could otherwise fill it and wait on each other until their time ran out.
// Returned bytes go to the waiters that now fit, the payer waiting longest first and each
// payer's in the order they came: the first that does not fit holds back those behind it
// (only the share holding the pass may still grow), so however many requests one payer
// leaves waiting, a release tries at most two of them. Safe from any thread; a waiter
// resumes on its own executor, which must be a strand (or run on one thread).
#pragma once

#include <utility>  // before Asio, see runtime.hpp

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/steady_timer.hpp>

#include "lib/runtime.hpp"

namespace quorvex {

class RequestBudget : public std::enable_shared_from_this<RequestBudget> {
public:
    // Without `pass`, no share may take its payer past the cap: a count of things at once.
    RequestBudget(std::size_t capacity, std::size_t per_address, bool pass = true);
    RequestBudget(const RequestBudget&) = delete;
    RequestBudget& operator=(const RequestBudget&) = delete;

    // Bytes held for one request until it is destroyed. Not to be moved while it grows.
    class Share {
    public:
        Share() = default;
        Share(Share&& other) noexcept;
        Share& operator=(Share&& other) noexcept;
        ~Share() { release(); }
        std::size_t bytes() const { return bytes_; }
        // The budget it is counted in; only for an open share.
        RequestBudget& budget() const { return *budget_; }

    private:
        friend class RequestBudget;
        void release();
        std::shared_ptr<RequestBudget> budget_;
        std::string address_;
        std::size_t bytes_ = 0;
        bool past_cap_ = false;  // the one share of its address allowed past the cap
        std::uint64_t id_ = 0;   // its own, for the budget-wide pass
    };

    // An empty share for a request from `address`. The budget must be held by a shared_ptr.
    Share open(std::string address);
    // Grows the share by `bytes` if that fits now. A share never asks for more than the
    // whole budget, so one request never waits for ever.
    bool try_grow(Share& share, std::size_t bytes);
    // Counts bytes that are held already (those that came with a head) when the payer has
    // room for them, or its pass, and the budget is not yet full: the whole passes its
    // capacity by one such charge at most. Nothing is counted when they do not fit.
    bool charge(Share& share, std::size_t bytes);
    // The same, waiting up to `max_wait` for room; false when none came.
    asio::awaitable<bool> grow(Share& share, std::size_t bytes, std::chrono::steady_clock::duration max_wait);

    std::size_t in_use() const;
    std::size_t in_use(const std::string& address) const;
    std::size_t capacity() const { return capacity_; }

private:
    struct Waiter;
    using Queue = std::list<std::shared_ptr<Waiter>>;
    struct Address {
        std::size_t used = 0;
        bool past_cap_taken = false;
        Queue waiting;              // in the order they came
        Waiter* pass = nullptr;     // the waiter whose share holds the pass, if it waits
    };
    struct Waiter {
        Waiter(const asio::any_io_executor& executor, Share& share, std::size_t bytes)
            : timer(executor), share(share), bytes(bytes) {}
        asio::steady_timer timer;
        Share& share;
        const std::size_t bytes;
        // Under the mutex: given its bytes by a release, or else its place in its payer's queue.
        bool granted = false;
        std::uint64_t seq = 0;
        Address* address = nullptr;
        Queue::iterator place;
    };

    std::size_t clamp(const Share& share, std::size_t bytes) const;
    // Takes the bytes for the share when they fit, the address's pass past its cap included;
    // `overrun`: the whole budget need only not be full yet.
    bool take_locked(Share& share, Address& address, std::size_t bytes, bool overrun = false);
    // Whether every waiter of the address but its pass holder must wait for its own release.
    bool at_cap(const Address& address) const { return address.past_cap_taken && address.used >= per_address_; }
    void enqueue(const std::shared_ptr<Waiter>& waiter, Address& address);
    void dequeue(Waiter& waiter);
    // Grants each of the address's waiters that fits now.
    void serve(Address& address, std::vector<std::shared_ptr<Waiter>>& granted);
    void give_back(const std::string& address, std::size_t bytes, bool past_cap, std::uint64_t share_id);
    // After the wait: whether a release granted the waiter; if not, it leaves the queue.
    bool settle(const std::shared_ptr<Waiter>& waiter);
    void forget_if_empty(const std::string& name);

    const std::size_t capacity_;
    const std::size_t per_address_;
    const bool pass_;
    mutable std::mutex mutex_;
    std::size_t used_ = 0;
    std::unordered_map<std::string, Address> addresses_;  // its elements stay put
    // The addresses with waiters, by the arrival of the one waiting longest.
    std::map<std::uint64_t, Address*> waiting_;
    std::uint64_t next_seq_ = 0;
    std::uint64_t next_share_ = 0;
    // The share past its payer's cap that may grow once the budget is half full (0: none).
    std::uint64_t runner_ = 0;
};

}  // namespace quorvex
