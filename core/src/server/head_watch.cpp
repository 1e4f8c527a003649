/*
 * Keeps, per address, a list of connections still in a request head, oldest first, under one
 * mutex. enter appends one and, past the per-address cap, unlists the front entry and posts its
 * close to that entry's own executor. A Ticket's destructor marks its entry left and unlists it,
 * so a posted close that lands after the head has ended does nothing.
 */
#include "server/head_watch.hpp"

#include <boost/asio/post.hpp>

namespace quorvex {

HeadWatch::Ticket::~Ticket() {
    if (!entry_) return;  // moved from
    entry_->left = true;
    watch_->remove(entry_);
}

HeadWatch::Ticket HeadWatch::enter(const std::string& address, const asio::any_io_executor& executor,
                                   std::function<void()> close) {
    auto entry = std::make_shared<Entry>();
    entry->address = address;
    entry->executor = executor;
    entry->close = std::move(close);
    std::shared_ptr<Entry> oldest;
    {
        std::lock_guard lock(mutex_);
        auto& list = heads_[address];
        entry->place = list.insert(list.end(), entry);
        // With a cap of 64, the 65th entry pushes out the front one; clearing listed keeps that
        // entry's later Ticket destructor from erasing an iterator already popped.
        if (list.size() > per_address_) {
            oldest = std::move(list.front());
            oldest->listed = false;
            list.pop_front();
        }
    }
    if (oldest) {
        // Its own executor decides: the head may have ended meanwhile.
        auto ex = oldest->executor;
        asio::post(ex, [oldest = std::move(oldest)] {
            if (!oldest->left) oldest->close();
        });
    }
    return Ticket(*this, std::move(entry));
}

void HeadWatch::remove(const std::shared_ptr<Entry>& entry) {
    std::lock_guard lock(mutex_);
    if (!entry->listed) return;
    entry->listed = false;
    const auto it = heads_.find(entry->address);
    it->second.erase(entry->place);
    if (it->second.empty()) heads_.erase(it);
}

}  // namespace quorvex
