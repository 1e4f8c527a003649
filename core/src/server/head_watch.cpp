#include "server/head_watch.hpp"

#include <boost/asio/post.hpp>

namespace quorvex {

HeadWatch::Ticket& HeadWatch::Ticket::operator=(Ticket&& other) noexcept {
    if (this != &other) {
        leave();
        watch_ = std::exchange(other.watch_, nullptr);
        entry_ = std::move(other.entry_);
    }
    return *this;
}

void HeadWatch::Ticket::leave() {
    if (!entry_) return;
    entry_->left = true;
    watch_->remove(entry_);
    entry_.reset();
    watch_ = nullptr;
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
    Ticket ticket;
    ticket.watch_ = this;
    ticket.entry_ = std::move(entry);
    return ticket;
}

void HeadWatch::remove(const std::shared_ptr<Entry>& entry) {
    std::lock_guard lock(mutex_);
    if (!entry->listed) return;
    entry->listed = false;
    const auto it = heads_.find(entry->address);
    it->second.erase(entry->place);
    if (it->second.empty()) heads_.erase(it);
}

std::size_t HeadWatch::in_heads(const std::string& address) const {
    std::lock_guard lock(mutex_);
    const auto it = heads_.find(address);
    return it == heads_.end() ? 0 : it->second.size();
}

}  // namespace quorvex
