// One logger per target ("quorvex_core::db", ...), all writing to one shared set of sinks
// so that the run routine and the tests can redirect every target at once. Every program
// writes the same line layout: time (UTC), level, target, message.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <spdlog/sinks/dist_sink.h>
#include <spdlog/spdlog.h>

namespace quorvex::log {

// The logger for a target; created on first use with the shared sinks and level.
std::shared_ptr<spdlog::logger> get(std::string_view target);

// The sinks every target writes to (a console sink until someone replaces it).
std::shared_ptr<spdlog::sinks::dist_sink_mt> sinks();

// Level filter applied to every target, existing and future.
void set_level(spdlog::level::level_enum level);

// "warn" or "info,quorvex_core::db=debug": entries separated by commas; a bare level is
// the default for every target, "target=level" sets one target.
inline constexpr const char* filter_variable = "QUORVEX_LOG";
// "always", "never" or "auto" (colour only on a terminal, also when unset).
inline constexpr const char* style_variable = "QUORVEX_LOG_STYLE";

struct Filter {
    spdlog::level::level_enum default_level = spdlog::level::info;
    std::vector<std::pair<std::string, spdlog::level::level_enum>> targets;
};

// Entries that do not parse are skipped: a bad filter never stops the program.
Filter parse_filter(std::string_view text);

// Standard error in the shared layout, with this filter and style; call once, before any
// other thread logs.
void install(const char* filter, const char* style);
void install_from_env();

}  // namespace quorvex::log
