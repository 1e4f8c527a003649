// Who is connected right now: every approved student of the roster, with whether the
// student's page was heard from in the last 30 s and what it was doing. The only place
// stale presence entries are dropped.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "admin/answer.hpp"
#include "db/records.hpp"
#include "lib/runtime.hpp"
#include "shell.hpp"
#include "state.hpp"

namespace quorvex::admin {

struct LiveEntry {
    std::string studentId;
    std::string name;  // first name, a space, last name
    std::string username;
    bool connected = false;
    std::optional<std::string> state;  // "in_progress", "submitted", "connected"; none when not connected
};

struct LiveStatus {
    std::uint64_t connected = 0;
    std::uint64_t total = 0;
    std::vector<LiveEntry> entries;
};

// Prunes the monitor at `now`, then looks up each approved student in roster order.
LiveStatus presence_of(const std::vector<Student>& roster, Monitor& monitor, MonoClock::time_point now);
void write_live_status(JsonWriter& w, const LiveStatus& status);

asio::awaitable<CommandResult> live_status(std::shared_ptr<Shell> shell);

}  // namespace quorvex::admin
