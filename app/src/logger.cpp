/*
 * Parses a filter text into a default level plus per-target levels and installs a single stderr
 * colour sink that stamps each line with a UTC timestamp, the coloured level and the logger name.
 * install_logger replaces the shared sinks first and only then applies the levels.
 * install_logger_from_env passes the two environment variables straight through, and either one
 * may be null.
 */
#include "logger.hpp"

#include <array>
#include <cstdlib>
#include <memory>

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_color_sinks.h>

#include "lib/log.hpp"

namespace quorvex::app {
namespace {

// Only spaces and tabs are stripped, so a newline inside the filter text stays part of the entry.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// spdlog's own parser turns any unknown word into "off", which would silence the program.
std::optional<spdlog::level::level_enum> parse_level(std::string_view word) {
    using L = spdlog::level::level_enum;
    // Matching is exact and case-sensitive, so "WARN" or "warning" gives nullopt and the entry is
    // dropped.
    static constexpr std::array<std::pair<std::string_view, L>, 7> names{{
        {"trace", L::trace}, {"debug", L::debug}, {"info", L::info}, {"warn", L::warn},
        {"error", L::err}, {"critical", L::critical}, {"off", L::off},
    }};
    for (const auto& [name, level] : names)
        if (word == name) return level;
    return std::nullopt;
}

}  // namespace

// Worked example: " warn , db = trace ,bogus,,=info" gives default warn and targets [("db",
// trace)]. "bogus" and the empty entry fail parse_level, and "=info" has an empty target. A later
// bare level overrides an earlier one, a repeated target is appended again, and without any bare
// level the default stays whatever LogFilter starts with.
LogFilter parse_log_filter(std::string_view text) {
    LogFilter filter;
    while (!text.empty()) {
        const auto comma = text.find(',');
        const auto entry = trim(text.substr(0, comma));
        // With no comma left, substr(0, npos) took the whole remainder, so emptying text here ends
        // the loop. A trailing comma also leaves text empty, with no extra entry.
        text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
        if (const auto eq = entry.find('='); eq == std::string_view::npos) {
            if (const auto level = parse_level(entry)) filter.default_level = *level;
        } else if (const auto level = parse_level(trim(entry.substr(eq + 1)));
                   level && !trim(entry.substr(0, eq)).empty()) {
            filter.targets.emplace_back(std::string(trim(entry.substr(0, eq))), *level);
        }
    }
    return filter;
}

void install_logger(const char* filter_text, const char* style) {
    // A null style counts as "auto", and any word other than "always" or "never" also gives
    // automatic colour.
    const std::string_view s = style ? style : "auto";
    const auto mode = s == "always"  ? spdlog::color_mode::always
                      : s == "never" ? spdlog::color_mode::never
                                     : spdlog::color_mode::automatic;
    auto sink = std::make_shared<spdlog::sinks::stderr_color_sink_mt>(mode);
    sink->set_formatter(std::make_unique<spdlog::pattern_formatter>(
        "%Y-%m-%dT%H:%M:%S.%fZ %^%l%$ %n: %v", spdlog::pattern_time_type::utc));
    log::sinks()->set_sinks({sink});

    const auto filter = parse_log_filter(filter_text ? filter_text : "");
    log::set_level(filter.default_level);
    // Targets are applied in list order after the global level, so a repeated target ends with its
    // last level.
    for (const auto& [target, level] : filter.targets) log::get(target)->set_level(level);
}

void install_logger_from_env() { install_logger(std::getenv(log_filter_variable), std::getenv(log_style_variable)); }

}  // namespace quorvex::app
