#include "lib/log.hpp"

#include <map>
#include <mutex>
#include <string>

#include <spdlog/sinks/stdout_color_sinks.h>

namespace quorvex::log {
namespace {

struct Registry {
    std::mutex mutex;
    std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers;
    std::shared_ptr<spdlog::sinks::dist_sink_mt> sinks;
    spdlog::level::level_enum level = spdlog::level::info;

    Registry() {
        sinks = std::make_shared<spdlog::sinks::dist_sink_mt>();
        sinks->add_sink(std::make_shared<spdlog::sinks::stderr_color_sink_mt>());
    }
};

Registry& registry() {
    static Registry* r = new Registry();  // never destroyed: detached threads may log at exit
    return *r;
}

}  // namespace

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

void set_level(spdlog::level::level_enum level) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    r.level = level;
    for (auto& [_, logger] : r.loggers) logger->set_level(level);
}

}  // namespace quorvex::log
