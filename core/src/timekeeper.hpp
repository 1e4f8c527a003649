// The countdown task: every 10 s it stores each live timer in its session's row, submits
// the sessions whose timer has run out, and submits the sessions an earlier run left in
// progress whose stored end lies more than 120 s behind.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "db/records.hpp"
#include "lib/runtime.hpp"
#include "lib/timestamp.hpp"
#include "state.hpp"

namespace quorvex {

inline constexpr std::chrono::seconds timekeeper_period{10};

// Writer job: stores a countdown in a row not yet submitted, and adds `extra_time` (what an
// administrator's extension changed of the time left) to the extra time it remembers;
// answers the rows changed (0 or 1).
// Any status but a submitted one: a student may be sitting a row whose status was never moved
// on (the start does not change a row), and the countdown must reach it all the same.
Result<std::int64_t> persist_timer_job(sql::Connection& conn, const std::string& session_id, double time_left,
                                       const std::string& expected_end_time, double extra_time = 0);

// Writer job: stores the session's live countdown as it stands when the job runs, its end
// counted from `at`, with `extra_time` as above; writes nothing (answers 0) without a live
// timer or while a reset of the session is being stored.
Result<std::int64_t> persist_live_timer_job(sql::Connection& conn, const HostState& state,
                                            const std::string& session_id, Instant at, double extra_time = 0);

// What the tick reads of an in-progress session.
struct RunningSession {
    std::string id;
    std::optional<std::string> expectedEndTime;
};

// Every in-progress session, in the database's order; one unreadable row fails the read.
Result<std::vector<RunningSession>> in_progress_sessions_query(sql::Connection& conn);

// The tick time plus the remaining seconds truncated to whole milliseconds; a sum past the
// last representable instant is held there.
Instant timer_expected_end(Instant tick_time, double remaining_secs);

// Submits the session with its answers as stored, unless, when the writer comes to store
// it, an extension has given it time or a reset of it is under way (then it runs on);
// failures end in a log line and keep a spent timer for the next tick, except that a
// session found gone loses its timer. With `due_by`, a session without a live timer is
// submitted only if its stored end still lies at or before it then.
asio::awaitable<void> auto_submit_session(std::shared_ptr<HostState> state, std::string session_id,
                                          std::optional<Instant> due_by = std::nullopt);

// One tick at `tick_time`. Each countdown's end is stored counted from `tick_time` plus the
// time until its write runs. The sessions due in it are submitted side by side, first those
// whose timer ran out, then those an earlier run left. Fails only when the in-progress
// sessions cannot be read.
asio::awaitable<Result<void>> timekeeper_tick(std::shared_ptr<HostState> state, Instant tick_time);

// The deadline after a tick due at `deadline` that ended at `now`: one period on, or, when
// that has passed, the next multiple of the period counted from `deadline` (missed ticks
// are skipped, not made up).
MonoClock::time_point next_tick_skipping(MonoClock::time_point deadline, MonoClock::duration period,
                                         MonoClock::time_point now);

// Ticks at once and then every `period` until the process ends; `tick_limit` stops it
// after that many ticks (for tests).
asio::awaitable<void> timekeeper_loop(std::shared_ptr<HostState> state,
                                      MonoClock::duration period = timekeeper_period,
                                      std::optional<std::uint64_t> tick_limit = std::nullopt);

// Starts `timekeeper_loop` detached on `executor`.
void spawn_timekeeper(const asio::any_io_executor& executor, std::shared_ptr<HostState> state);

}  // namespace quorvex
