/*
 * Routes each console command. invoke looks up the name, runs main-thread commands inside a job
 * posted to the main thread, and spawns run_task on the runtime for the rest. Both paths check the
 * lock first. run_task then reads the arguments, awaits the body and posts the answer back, so
 * every responder call happens on the main thread.
 */
#include "dispatcher.hpp"

#include <cstdlib>
#include <exception>
#include <utility>

#include <boost/asio/co_spawn.hpp>

namespace quorvex::app {
namespace {

Answer run_shell_only(Command c, Shell& shell) {
    switch (c) {
        case Command::is_logged_in: return is_logged_in(shell);
        case Command::has_cloud_token: return has_cloud_token(shell);
        case Command::cloud_logout: return cloud_logout(shell);
        case Command::lock_app: return lock_app(shell);
        default: std::abort();  // only the main-thread commands come here
    }
}

// Moves the responder and the answer into the posted job, so the responder runs on the main thread
// exactly once.
void answer_on_main(const MainThreadPoster& post_main, Responder respond, Answer answer) {
    post_main([respond = std::move(respond), answer = std::move(answer)]() mutable { respond(std::move(answer)); });
}

asio::awaitable<void> run_task(Command c, std::shared_ptr<Shell> shell, nlohmann::json payload, TaskBody body,
                               MainThreadPoster post_main, Responder respond) {
    // The lock is checked before the arguments are read, so a locked console gets the lock text
    // even for a malformed payload.
    if (!shell->unlocked.load() && !allowed_when_locked(c)) {
        answer_on_main(post_main, std::move(respond), fail(std::string(console_locked_text)));
        co_return;
    }
    auto args = read_args(entry_of(c), payload);
    if (!args) {
        answer_on_main(post_main, std::move(respond), fail(std::move(args.error())));
        co_return;
    }
    auto op = body(std::move(shell), std::move(*args));
    Answer answer = co_await std::move(op);
    answer_on_main(post_main, std::move(respond), std::move(answer));
}

}  // namespace

Dispatcher::Dispatcher(std::shared_ptr<Shell> shell, asio::any_io_executor runtime, MainThreadPoster post_main,
                       TaskBodies bodies)
    : shell_(std::move(shell)), runtime_(std::move(runtime)), post_main_(std::move(post_main)),
      bodies_(std::move(bodies)) {
    // For instance, a missing body for sync_now, or a body placed in the is_logged_in slot, aborts
    // construction.
    for (const auto& entry : command_table)
        if ((entry.mode == Mode::task) != static_cast<bool>(bodies_[static_cast<std::size_t>(entry.command)]))
            std::abort();  // every task command needs a body, and only those
}

bool Dispatcher::invoke(std::string_view name, nlohmann::json args, Responder respond) const {
    const auto command = find_command(name);
    if (!command) return false;
    const Command c = *command;

    // Main-thread commands read no arguments, so args is dropped. Their lock check runs inside the
    // job when it executes, not when it is posted.
    if (entry_of(c).mode == Mode::main_thread) {
        post_main_([c, shell = shell_, respond = std::move(respond)]() mutable {
            Answer answer = !shell->unlocked.load() && !allowed_when_locked(c)
                                ? Answer(fail(std::string(console_locked_text)))
                                : run_shell_only(c, *shell);
            respond(std::move(answer));
        });
        return true;
    }

    auto task = run_task(c, shell_, std::move(args), bodies_[static_cast<std::size_t>(c)], post_main_,
                         std::move(respond));
    // Detached: nobody waits for or cancels a command. A body that throws has broken an
    // invariant, since failures travel as values.
    asio::co_spawn(runtime_, std::move(task), [](std::exception_ptr e) {
        if (e) std::abort();
    });
    return true;
}

}  // namespace quorvex::app
