// The command dispatcher: maps a command message from the admin console to one of its
// commands. Shell-only commands run on the main thread; all the others run as detached
// tasks on the runtime. Every answer is handed back through the main-thread poster, so a
// responder always runs on the main thread. Holds no state beyond what it was built with.
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <string_view>

#include <nlohmann/json.hpp>

#include "admin/answer.hpp"
#include "commands.hpp"
#include "lib/error.hpp"
#include "lib/runtime.hpp"
#include "shell.hpp"

namespace quorvex::app {

// A command's answer: its JSON result, or the error whose plain text the console shows.
using Answer = admin::CommandResult;
// Called exactly once per handled message, on the main thread.
using Responder = std::function<void(Answer)>;
// Runs a job on the main thread (the window's event loop, or a test's stand-in).
using MainThreadPoster = std::function<void(std::function<void()>)>;

// The body of a task command, given its arguments already read and checked.
using TaskBody = std::function<asio::awaitable<Answer>(std::shared_ptr<Shell>, Args)>;
// Indexed by Command; the Shell-only slots stay empty.
using TaskBodies = std::array<TaskBody, command_count>;

TaskBodies standard_task_bodies();

class Dispatcher {
public:
    Dispatcher(std::shared_ptr<Shell> shell, asio::any_io_executor runtime, MainThreadPoster post_main,
               TaskBodies bodies = standard_task_bodies());

    // True when the message was taken over: answered already, or queued to be answered.
    // False for a name that is not a command: the message is dropped, `respond` is never
    // called, and the caller rejects the call as a command not found.
    bool invoke(std::string_view name, nlohmann::json args, Responder respond) const;

private:
    std::shared_ptr<Shell> shell_;
    asio::any_io_executor runtime_;
    MainThreadPoster post_main_;
    TaskBodies bodies_;
};

}  // namespace quorvex::app
