/*
 * Keeps one spdlog logger per target name in a process-wide registry, all built on a single
 * distributing sink, so replacing that sink's contents redirects every target at once. get creates
 * loggers lazily under the registry mutex with the current default level, and set_level changes
 * that default and every logger already made. install swaps in a console sink with the requested
 * colour mode, then applies the filter: the default level first, then the per-target levels, so a
 * target entry overrides the default.
 */
#include "lib/log.hpp"

#include <array>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_color_sinks.h>

namespace quorvex::log {
namespace {

// Builds a fresh stderr sink in the shared layout; times are taken in UTC to match the literal Z
// in the pattern, and %^...%$ marks the level as the coloured span.
std::shared_ptr<spdlog::sinks::sink> console_sink(spdlog::color_mode mode) {
    auto sink = std::make_shared<spdlog::sinks::stderr_color_sink_mt>(mode);
    sink->set_formatter(std::make_unique<spdlog::pattern_formatter>("%Y-%m-%dT%H:%M:%S.%fZ %^%l%$ %n: %v",
                                                                    spdlog::pattern_time_type::utc));
    return sink;
}

// The mutex guards loggers and level; level starts at info, which is what any logger made before
// install receives.
struct Registry {
    std::mutex mutex;
    std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers;
    std::shared_ptr<spdlog::sinks::dist_sink_mt> sinks;
    spdlog::level::level_enum level = spdlog::level::info;

    Registry() {
        sinks = std::make_shared<spdlog::sinks::dist_sink_mt>();
        sinks->add_sink(console_sink(spdlog::color_mode::automatic));
    }
};

Registry& registry() {
    static Registry* r = new Registry();  // never destroyed: detached threads may log at exit
    return *r;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// spdlog's own parser turns any unknown word into "off", which would silence the program.
std::optional<spdlog::level::level_enum> parse_level(std::string_view word) {
    using L = spdlog::level::level_enum;
    // Matching is exact and case-sensitive: "Info" or "warning" give nullopt and the entry is
    // skipped; "error" maps to spdlog's err.
    static constexpr std::array<std::pair<std::string_view, L>, 7> names{{
        {"trace", L::trace}, {"debug", L::debug}, {"info", L::info}, {"warn", L::warn},
        {"error", L::err}, {"critical", L::critical}, {"off", L::off},
    }};
    for (const auto& [name, level] : names)
        if (word == name) return level;
    return std::nullopt;
}

}  // namespace

// Lookup and insertion happen under one lock, so two threads asking for a new target at once
// receive the same logger; the transparent comparator lets find take the string_view directly.
std::shared_ptr<spdlog::logger> get(std::string_view target) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    if (auto it = r.loggers.find(target); it != r.loggers.end()) return it->second;
    auto logger = std::make_shared<spdlog::logger>(std::string(target), r.sinks);
    logger->set_level(r.level);
    r.loggers.emplace(std::string(target), logger);
    return logger;
}

std::shared_ptr<spdlog::sinks::dist_sink_mt> sinks() { return registry().sinks; }

// get reads r.level under the same mutex, so a logger created concurrently cannot miss the new
// level.
void set_level(spdlog::level::level_enum level) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    r.level = level;
    for (auto& [_, logger] : r.loggers) logger->set_level(level);
}

// Example: "warn, db=debug, x=loud, =info" gives default warn and one target (db, debug); "loud"
// is no known level and "=info" has an empty target, so both are dropped. A later bare level
// overrides an earlier one, and empty entries are skipped.
Filter parse_filter(std::string_view text) {
    Filter filter;
    while (!text.empty()) {
        const auto comma = text.find(',');
        const auto entry = trim(text.substr(0, comma));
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

// A null style counts as "auto" and a null filter as empty; any other style word also falls back
// to automatic colour.
void install(const char* filter_text, const char* style) {
    const std::string_view s = style ? style : "auto";
    const auto mode = s == "always"  ? spdlog::color_mode::always
                      : s == "never" ? spdlog::color_mode::never
                                     : spdlog::color_mode::automatic;
    // set_sinks replaces the whole list inside the shared dist sink, so existing and future
    // loggers all write through the new console sink.
    sinks()->set_sinks({console_sink(mode)});

    const auto filter = parse_filter(filter_text ? filter_text : "");
    set_level(filter.default_level);
    // Target levels come after set_level, which would otherwise overwrite them; get creates
    // loggers for targets not yet used.
    for (const auto& [target, level] : filter.targets) get(target)->set_level(level);
}

void install_from_env() { install(std::getenv(filter_variable), std::getenv(style_variable)); }

}  // namespace quorvex::log
