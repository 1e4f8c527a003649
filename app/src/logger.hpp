// The program's logger, set up once from two environment variables: the level filter
// (a default level and optional per-target levels) and the output style (colour).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <spdlog/common.h>

namespace quorvex::app {

// "warn" or "info,quorvex_core::db=debug": entries separated by commas; a bare level is
// the default for every target, "target=level" sets one target.
inline constexpr const char* log_filter_variable = "QUORVEX_LOG";
// "always", "never" or "auto" (colour only on a terminal, also when unset).
inline constexpr const char* log_style_variable = "QUORVEX_LOG_STYLE";
// This subsystem's target.
inline constexpr std::string_view app_log_target = "quorvex_v2_lib";

struct LogFilter {
    spdlog::level::level_enum default_level = spdlog::level::info;
    std::vector<std::pair<std::string, spdlog::level::level_enum>> targets;
};

// Entries that do not parse are skipped: a bad filter never stops the program.
LogFilter parse_log_filter(std::string_view text);

// Writes to standard error; call once, before any other thread logs.
void install_logger(const char* filter, const char* style);
void install_logger_from_env();

}  // namespace quorvex::app
