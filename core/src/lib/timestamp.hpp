// Timestamp text: RFC 3339 in UTC with a numeric "+00:00" offset and a fraction
// of 3, 6 or 9 digits only when it is not zero. Every time the host writes has this form.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "lib/error.hpp"

namespace quorvex {

using Instant = std::chrono::sys_time<std::chrono::nanoseconds>;

Instant now_utc();

// `t` plus the whole seconds of `secs` (truncated toward zero); nothing when `secs` is not
// finite or the sum leaves the clock's range.
std::optional<Instant> add_whole_seconds(Instant t, double secs);

std::string format_rfc3339(Instant t);

// Reads RFC 3339 text with any offset ("Z", "+00:00", "-05:30") and a fraction of any length.
Result<Instant> parse_rfc3339(std::string_view text);

}  // namespace quorvex
