// One logger per target ("quorvex_core::db", ...), all writing to one shared set of sinks
// so that the run routine and the tests can redirect every target at once.
#pragma once

#include <memory>
#include <string_view>

#include <spdlog/sinks/dist_sink.h>
#include <spdlog/spdlog.h>

namespace quorvex::log {

// The logger for a target; created on first use with the shared sinks and level.
std::shared_ptr<spdlog::logger> get(std::string_view target);

// The sinks every target writes to (a console sink until someone replaces it).
std::shared_ptr<spdlog::sinks::dist_sink_mt> sinks();

// Level filter applied to every target, existing and future.
void set_level(spdlog::level::level_enum level);

}  // namespace quorvex::log
