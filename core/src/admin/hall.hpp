// Steering the hall from the console: open or lock it, allow walk-in sign-up, broadcast a
// message, give one session extra time. Only the hall settings and the countdowns change;
// the one write is an extended countdown, stored and synced before the answer (or refused
// with a reason), so that a crash right after it loses nothing. Every lock is released
// before a live event goes out.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "admin/answer.hpp"
#include "lib/runtime.hpp"
#include "shell.hpp"

namespace quorvex::admin {

inline constexpr std::string_view extra_time_not_finite_text = "Extra time must be a finite number of minutes.";
inline constexpr std::string_view extra_time_too_long_text =
    "That much extra time would leave more than 100 years on the countdown.";
inline constexpr std::string_view extra_time_too_late_text =
    "This session's time has run out and it is being submitted now; reset the session to give it more time.";
inline constexpr std::string_view extra_time_submitted_text =
    "This session has been submitted; reset the session to give it more time.";
inline constexpr std::string_view extra_time_during_reset_text =
    "This session is being reset now; give it extra time once the reset is done.";
inline constexpr std::string_view extra_time_not_started_text =
    "This session's exam has not been started, so it has no countdown to extend yet.";

// Locking sends "hall_locked" every time; opening sends nothing.
asio::awaitable<CommandResult> set_hall_open(std::shared_ptr<Shell> shell, bool open);
asio::awaitable<CommandResult> set_public_signup(std::shared_ptr<Shell> shell, bool enabled);
// Stored as the hall's message and sent to every page as it is (pages show it as text).
asio::awaitable<CommandResult> broadcast_message(std::shared_ptr<Shell> shell, std::string message);
// A live countdown is extended and stored. A session in progress without one (its student
// not back since a restart) gets the time in its row: its resume starts from it and its end
// moves with it. Refused, each with a text that says so: a session not found, submitted,
// never started, being submitted or reset, or given more than a hundred years (or, while
// its student is away, more than the exam's length). Then "time_extended" goes out.
asio::awaitable<CommandResult> extend_time(std::shared_ptr<Shell> shell, std::string session_id, double extra_minutes);

}  // namespace quorvex::admin
