// The reply watch: a connection's standing follows its reply from the first byte until the
// peer has taken the last, not only until the kernel has it, since the kernel may hold a
// few hundred KiB for a slow peer. While the reply moves within its pace the connection
// stands as moving; once the peer has taken nothing for the stall timeout, or the reply has
// fallen behind its pace, as stalled until it moves again within it. While the kernel holds
// bytes of it, the connection is reset should it end. One a connection, made with its first
// response, used on the connection's strand.
#pragma once

#include <utility>  // before Asio, see runtime.hpp

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "lib/runtime.hpp"
#include "server/transport/admission.hpp"

namespace quorvex {

class ReplyWatch : public std::enable_shared_from_this<ReplyWatch> {
public:
    // Held by a shared_ptr: its timer's wait keeps it.
    ReplyWatch(asio::ip::tcp::socket& socket, Admission::Place& place, const ServerLimits& limits);
    ReplyWatch(const ReplyWatch&) = delete;
    ReplyWatch& operator=(const ReplyWatch&) = delete;

    // A reply of `bytes` begins: the connection stands as `moving` while it moves, as
    // `stalled` while it does not, and keeps `claim` (a student's moving reply) until the
    // peer has it all.
    void begin(Standing moving, Standing stalled, std::optional<Admission::Reply> claim, std::uint64_t bytes);
    // The kernel took a piece of it.
    void moved();
    // Its last byte is with the kernel: from now on the peer taking what the kernel holds is
    // its progress. Once the peer has it all, the claim goes and the connection stands as
    // `then` (at once when it has). Called again, it only changes `then`.
    void written(Standing then);
    // Watching ends at once, the claim with it: the next request begins, or the connection
    // ends. The connection no longer resets on its close for the reply's sake.
    void stop();
    // The connection is gone: nothing of it is touched again.
    void forget();

    // Whether the peer has yet to take some of a reply.
    bool watching() const { return phase_ != Phase::none; }
    // Waits until the peer has taken the whole reply (true), or has taken nothing of it for
    // the write timeout, or `until` has come, or watching stopped (false).
    asio::awaitable<bool> taken(std::optional<std::chrono::steady_clock::time_point> until);

private:
    enum class Phase { none, writing, tail };
    using Clock = std::chrono::steady_clock;

    void arm(Clock::time_point at);
    void fire(std::uint64_t wait);
    // Moving or stalled, as the reply's pace says now.
    void stand(Clock::time_point now);
    // The peer has it all, or the watch stops: `taken_` says which.
    void finish(bool taken);

    asio::steady_timer timer_;
    asio::steady_timer done_;  // what taken() waits on; finish() wakes it
    asio::ip::tcp::socket* socket_;
    Admission::Place* place_;
    const Clock::duration stall_, grace_, write_timeout_;
    const std::size_t pace_;

    Phase phase_ = Phase::none;
    Standing moving_ = Standing::reply, stalled_ = Standing::reply_stalled, then_ = Standing::idle;
    std::optional<Admission::Reply> claim_;
    Clock::time_point deadline_, last_moved_;
    int queued_ = 0;            // what the kernel held for the peer at the last look
    Clock::duration poll_{};    // until the next look at the tail
    bool taken_ = false;        // how the last reply's watch ended
    std::uint64_t armed_ = 0;   // the wait in flight, if any: a later one makes it stale
    std::uint64_t waits_ = 0;
};

}  // namespace quorvex
