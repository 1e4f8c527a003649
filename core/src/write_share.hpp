// WriteShare: how much one student may make the host write, so she cannot fill the disk, or
// take its bandwidth, that the whole hall's saves need, whichever of her sessions she writes
// to. Each student has a bucket of bytes that refills at a steady rate up to a burst; a save
// may start while its bucket holds anything, and is then charged what it wrote (its journal
// row and the session's answers) and what it made the writer read (the session's answers as
// they stood), which may take the bucket below empty: later saves wait until it refills.
// The writer asks and charges one save at a time, so a student overshoots by one save at
// most. Safe from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>

namespace quorvex {

struct WriteShareLimits {
    // Free to a student who has written nothing lately.
    double burstBytes = 4.0 * 1024 * 1024;
    // A sixtieth of this a second refills every bucket; a hall's disk takes far more.
    double bytesPerMinute = 16.0 * 1024 * 1024;
};

class WriteShare {
public:
    using Clock = std::chrono::steady_clock;

    explicit WriteShare(WriteShareLimits limits = {});

    // Whether the student may write now: her bucket is not spent.
    bool open(const std::string& student_id);
    // Takes what a save of hers wrote from her bucket.
    void charge(const std::string& student_id, std::size_t bytes);

    const WriteShareLimits& limits() const { return limits_; }

    // Test hook: the clock the buckets refill by.
    void set_clock(std::function<Clock::time_point()> clock);

private:
    struct Bucket {
        double bytes = 0;
        Clock::time_point at;
    };
    // What the bucket holds at `now`, refilled since it was last touched.
    double level(const Bucket& b, Clock::time_point now) const;
    // The student's bucket refilled up to `now`; a new one is full.
    Bucket& refilled_locked(const std::string& student_id, Clock::time_point now);
    // Full buckets are the same as none: dropped, at most once a minute.
    void forget_full_locked(Clock::time_point now);

    const WriteShareLimits limits_;
    std::mutex mutex_;
    std::function<Clock::time_point()> clock_;
    std::unordered_map<std::string, Bucket> buckets_;
    Clock::time_point last_sweep_{};
};

}  // namespace quorvex
