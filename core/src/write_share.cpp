/*
 * Keeps a per-student bucket of bytes that refills lazily. open and charge each take the mutex,
 * read the injected clock and refill the student's bucket to that instant before they test or
 * debit it. charge may push a bucket below zero. It also drops, at most once a minute, buckets
 * that have refilled back to the burst.
 */
#include "write_share.hpp"

#include <algorithm>
#include <utility>

namespace quorvex {

namespace {

constexpr auto sweep_every = std::chrono::minutes(1);

}  // namespace

WriteShare::WriteShare(WriteShareLimits limits) : limits_(limits), clock_([] { return Clock::now(); }) {}

void WriteShare::set_clock(std::function<Clock::time_point()> clock) {
    std::lock_guard lock(mutex_);
    clock_ = std::move(clock);
}

double WriteShare::level(const Bucket& b, Clock::time_point now) const {
    if (now <= b.at) return b.bytes;
    const double secs = std::chrono::duration<double>(now - b.at).count();
    // With the defaults, a bucket at -1 MiB read 30 s later gains 30 × 16 MiB / 60 = 8 MiB, which
    // makes 7 MiB, capped at the 4 MiB burst.
    return std::min(limits_.burstBytes, b.bytes + secs * limits_.bytesPerMinute / 60.0);
}

WriteShare::Bucket& WriteShare::refilled_locked(const std::string& student_id, Clock::time_point now) {
    const auto [it, added] = buckets_.try_emplace(student_id, Bucket{limits_.burstBytes, now});
    Bucket& b = it->second;
    if (!added && now > b.at) b = Bucket{level(b, now), now};
    return b;
}

void WriteShare::forget_full_locked(Clock::time_point now) {
    if (now - last_sweep_ < sweep_every) return;
    last_sweep_ = now;
    // A bucket at the burst answers exactly as a freshly made one would, so erasing it changes no
    // later result.
    std::erase_if(buckets_, [&](const auto& entry) { return level(entry.second, now) >= limits_.burstBytes; });
}

bool WriteShare::open(const std::string& student_id) {
    std::lock_guard lock(mutex_);
    const auto now = clock_();
    return refilled_locked(student_id, now).bytes > 0;
}

void WriteShare::charge(const std::string& student_id, std::size_t bytes) {
    std::lock_guard lock(mutex_);
    const auto now = clock_();
    forget_full_locked(now);
    refilled_locked(student_id, now).bytes -= static_cast<double>(bytes);
}

}  // namespace quorvex
