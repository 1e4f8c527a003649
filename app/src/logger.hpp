// The program's logger: the host library's shared one (lib/log.hpp), under the names the
// desktop code uses.
#pragma once

#include <string_view>

#include "lib/log.hpp"

namespace quorvex::app {

inline constexpr const char* log_filter_variable = log::filter_variable;
inline constexpr const char* log_style_variable = log::style_variable;
// This subsystem's target.
inline constexpr std::string_view app_log_target = "quorvex_v2_lib";

using LogFilter = log::Filter;

inline LogFilter parse_log_filter(std::string_view text) { return log::parse_filter(text); }
inline void install_logger(const char* filter, const char* style) { log::install(filter, style); }
inline void install_logger_from_env() { log::install_from_env(); }

}  // namespace quorvex::app
