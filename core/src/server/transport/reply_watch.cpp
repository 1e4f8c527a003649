#include "server/transport/reply_watch.hpp"

#include <algorithm>

#include <boost/asio/redirect_error.hpp>

#include "server/transport/ending.hpp"

namespace quorvex {

using boost::system::error_code;

namespace {

// What the kernel holds for the peer is first looked at this soon after the reply's last
// byte went to it (a LAN peer's acknowledgement, delayed at most 40 ms, is in by then), then
// ever less often, up to the longest wait: a slow peer's tail is looked at a few times a
// second, well within its stall timeout.
constexpr auto first_look = std::chrono::milliseconds(20);
constexpr auto longest_look = std::chrono::milliseconds(320);

}  // namespace

ReplyWatch::ReplyWatch(asio::ip::tcp::socket& socket, Admission::Place& place, const ServerLimits& limits)
    : timer_(socket.get_executor()), done_(socket.get_executor()), socket_(&socket), place_(&place),
      stall_(limits.reply_stall_timeout), grace_(limits.reply_grace), write_timeout_(limits.write_timeout),
      pace_(std::max<std::size_t>(limits.reply_pace, 1)) {}

void ReplyWatch::begin(Standing moving, Standing stalled, std::optional<Admission::Reply> claim, std::uint64_t bytes) {
    const auto now = Clock::now();
    moving_ = moving;
    stalled_ = stalled;
    claim_.reset();
    if (claim) claim_.emplace(std::move(*claim));
    deadline_ = now + grace_ + std::chrono::seconds(bytes / pace_);
    last_moved_ = now;
    phase_ = Phase::writing;
    taken_ = false;
    reset_on_close(*socket_, true);
    place_->set(moving_);
    arm(std::min(now + stall_, deadline_));
}

void ReplyWatch::moved() {
    if (phase_ != Phase::writing) return;
    const auto now = Clock::now();
    last_moved_ = now;
    stand(now);
    if (!armed_ && now < deadline_) arm(std::min(now + stall_, deadline_));
}

void ReplyWatch::written(Standing then) {
    then_ = then;
    if (phase_ == Phase::none) {
        if (place_) place_->set(then);
        return;
    }
    if (phase_ == Phase::tail) return;
    phase_ = Phase::tail;
    queued_ = queued_for_peer(*socket_);
    if (queued_ <= 1) {
        finish(true);
        return;
    }
    poll_ = first_look;
    arm(Clock::now() + poll_);
}

void ReplyWatch::stop() {
    if (phase_ != Phase::none) finish(false);
}

void ReplyWatch::forget() {
    phase_ = Phase::none;
    armed_ = 0;
    timer_.cancel();
    done_.cancel();
    claim_.reset();
    socket_ = nullptr;
    place_ = nullptr;
}

asio::awaitable<bool> ReplyWatch::taken(std::optional<Clock::time_point> until) {
    for (;;) {
        if (phase_ != Phase::tail) co_return phase_ == Phase::none && taken_;
        auto limit = last_moved_ + write_timeout_;
        if (until) limit = std::min(limit, *until);
        if (Clock::now() >= limit) co_return false;
        // finish() cancels the wait.
        done_.expires_at(limit);
        error_code ec;
        auto wait = done_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        co_await std::move(wait);
    }
}

void ReplyWatch::arm(Clock::time_point at) {
    const std::uint64_t wait = ++waits_;
    armed_ = wait;
    timer_.expires_at(at);
    timer_.async_wait([self = shared_from_this(), wait](error_code ec) {
        if (!ec) self->fire(wait);
    });
}

void ReplyWatch::fire(std::uint64_t wait) {
    if (wait != armed_ || !place_) return;
    armed_ = 0;
    const auto now = Clock::now();
    if (phase_ == Phase::writing) {
        if (now < deadline_ && now - last_moved_ < stall_) {
            arm(std::min(last_moved_ + stall_, deadline_));
            return;
        }
        place_->set(stalled_);
        return;
    }
    if (phase_ != Phase::tail) return;
    // The tail moves as the count of what the kernel holds for the peer goes down.
    const int queued = queued_for_peer(*socket_);
    if (queued <= 1) {  // all of it, or all but the FIN of a connection that ends
        finish(true);
        return;
    }
    if (queued < queued_) last_moved_ = now;
    queued_ = queued;
    stand(now);
    poll_ = std::min<Clock::duration>(poll_ * 2, longest_look);
    arm(now + poll_);
}

void ReplyWatch::stand(Clock::time_point now) {
    place_->set(now < deadline_ && now - last_moved_ < stall_ ? moving_ : stalled_);
}

void ReplyWatch::finish(bool taken) {
    phase_ = Phase::none;
    taken_ = taken;
    armed_ = 0;
    timer_.cancel();
    done_.cancel();
    claim_.reset();
    reset_on_close(*socket_, false);
    if (taken) place_->set(then_);
}

}  // namespace quorvex
