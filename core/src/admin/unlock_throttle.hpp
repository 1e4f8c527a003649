// Slows a run of wrong PINs at the unlock screen. The first five attempts in a row are
// free; every further one waits its turn before its PIN is checked, 1 s, then 2, 4, 8 and
// 16 s, then 30 s each. Attempts are counted as they arrive and their turns follow one
// another, so a burst of parallel attempts queues behind the same schedule. A right PIN
// clears the count. Kept in memory only.
#pragma once

#include <chrono>
#include <mutex>

namespace quorvex::admin {

inline constexpr int free_unlock_attempts = 5;

// The wait before an attempt that follows `earlier` attempts without a right PIN.
std::chrono::seconds unlock_delay(int earlier);

class UnlockThrottle {
public:
    using Clock = std::chrono::steady_clock;

    // Counts an attempt arriving at `now` and answers the instant its PIN may be checked.
    Clock::time_point admit(Clock::time_point now);
    // A right PIN: the next attempt is free again.
    void clear();

private:
    std::mutex mutex_;
    int attempts_ = 0;
    Clock::time_point next_turn_{};
};

}  // namespace quorvex::admin
