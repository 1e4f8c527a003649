// Connections in the middle of a request head, per peer address. A browser's head arrives
// whole in a moment; one that dawdles holds a buffer of up to the head limit. Each address
// keeps at most `per_address` connections in a head at once: one more closes the one that
// began its head longest ago. Behind one router a hall's own heads are the newest, so they
// are never the ones closed while someone else's hang. Safe from any thread.
#pragma once

#include <utility>  // before Asio, see runtime.hpp

#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "lib/runtime.hpp"

namespace quorvex {

class HeadWatch {
    struct Entry;

public:
    explicit HeadWatch(std::size_t per_address) : per_address_(per_address) {}
    HeadWatch(const HeadWatch&) = delete;
    HeadWatch& operator=(const HeadWatch&) = delete;

    // A connection's place while its head arrives; destroying it ends it.
    // Used and destroyed on the connection's executor only.
    class Ticket {
    public:
        Ticket(Ticket&& other) noexcept = default;
        Ticket& operator=(Ticket&&) = delete;
        ~Ticket();

    private:
        friend class HeadWatch;
        Ticket(HeadWatch& watch, std::shared_ptr<Entry> entry) : watch_(&watch), entry_(std::move(entry)) {}
        HeadWatch* watch_;
        std::shared_ptr<Entry> entry_;
    };

    // A connection of `address` has begun a head. Should it be pushed out while still in
    // its head, `close` runs on `executor` (the connection's strand).
    Ticket enter(const std::string& address, const asio::any_io_executor& executor, std::function<void()> close);

private:
    struct Entry {
        std::string address;
        asio::any_io_executor executor;
        std::function<void()> close;
        bool listed = true;  // under the mutex: still in its address's list
        bool left = false;   // on the connection's executor: the head is done
        std::list<std::shared_ptr<Entry>>::iterator place;
    };

    void remove(const std::shared_ptr<Entry>& entry);

    const std::size_t per_address_;
    std::mutex mutex_;
    std::unordered_map<std::string, std::list<std::shared_ptr<Entry>>> heads_;  // oldest first
};

}  // namespace quorvex
