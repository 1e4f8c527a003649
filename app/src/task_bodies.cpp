// The bodies behind the 43 task commands. Commands not built yet still have their
// arguments read and checked by the dispatcher, then answer "not available yet".
#include "app_lock.hpp"
#include "dispatcher.hpp"

namespace quorvex::app {
namespace {

inline constexpr std::string_view not_available_text = "not available yet";

asio::awaitable<Answer> not_available(std::shared_ptr<Shell>, Args) { co_return fail(std::string(not_available_text)); }

}  // namespace

TaskBodies standard_task_bodies() {
    TaskBodies bodies;
    for (const auto& entry : command_table)
        if (entry.mode == Mode::task) bodies[static_cast<std::size_t>(entry.command)] = not_available;
    bodies[static_cast<std::size_t>(Command::app_bootstrap)] = app_bootstrap;
    return bodies;
}

}  // namespace quorvex::app
