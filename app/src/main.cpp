// The desktop program: logger, Shell, the compiled-in context, the window "main", the
// setup hook and the command dispatcher, then the GTK main loop. When the loop ends the
// process ends at once: the journal and SQLite's log repair whatever is left unfinished.
#include <utility>  // before Asio, see runtime.hpp

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <span>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <gtk/gtk.h>
#include <pthread.h>

#include "config.hpp"
#include "console_assets.hpp"
#include "dispatcher.hpp"
#include "lib/log.hpp"
#include "logger.hpp"
#include "platform/platform.hpp"
#include "native.hpp"
#include "setup.hpp"
#include "shell.hpp"
#include "window.hpp"

namespace quorvex::app {
namespace {

constexpr std::size_t context_stack_size = 8 * 1024 * 1024;

// What the window is built from, fixed at build time.
struct AppContext {
    const config::WindowConfig* window = nullptr;
    std::span<const ConsoleAsset> console;
    nlohmann::json updater;
};

AppContext build_context_on_big_stack() {
    AppContext context;
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0 || pthread_attr_setstacksize(&attr, context_stack_size) != 0) std::abort();
    pthread_t thread;
    const auto body = [](void* out) -> void* {
        auto& c = *static_cast<AppContext*>(out);
        c.window = &config::main_window;
        c.console = console_assets();
        c.updater = config::updater_settings();
        return nullptr;
    };
    if (pthread_create(&thread, &attr, body, &context) != 0 || pthread_join(thread, nullptr) != 0) std::abort();
    pthread_attr_destroy(&attr);
    return context;
}

// The async runtime: one worker per processor, never stopped.
asio::any_io_executor start_runtime() {
    auto* io = new asio::io_context();
    new asio::executor_work_guard<asio::io_context::executor_type>(io->get_executor());
    const unsigned count = std::max(2u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < count; ++i) std::thread([io] { io->run(); }).detach();
    return io->get_executor();
}

struct Flags {
    bool automation = false;
};

Flags read_flags(int argc, char** argv) {
    Flags flags;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--automation") {
            flags.automation = true;
        } else {
            log::get(app_log_target)->warn("ignoring unknown argument {}", arg);
        }
    }
    return flags;
}

[[noreturn]] void run(int argc, char** argv) {
    install_logger_from_env();
    native::remember_arguments(argc, argv);
    auto shell = std::make_shared<Shell>(config::cloud_endpoint_from_env());
    shell->set_restart([] {
        native::restart_program();
        return false;  // back here only when the restart failed
    });
    const AppContext context = build_context_on_big_stack();

    if (!gtk_init_check(&argc, &argv)) {
        log::get(app_log_target)->error("error while running quorvex v2: cannot open the display");
        std::_Exit(1);
    }
    const Flags flags = read_flags(argc, argv);
    const auto runtime = start_runtime();
    const auto* dispatcher = new Dispatcher(shell, runtime, native::post_main);
    MainWindow::create(*context.window, *dispatcher, WindowOptions{.automation = flags.automation});

    // Blocks the main thread for the host start; no command is served before it returns.
    if (auto setup = setup_host(*shell, runtime); !setup) {
        log::get(app_log_target)->error("error while running quorvex v2: setup failed: {}", setup.error().message());
        std::_Exit(1);
    }
    gtk_main();
    std::_Exit(0);
}

}  // namespace
}  // namespace quorvex::app

int main(int argc, char** argv) {
    quorvex::platform::limit_allocator_pools();
    quorvex::app::run(argc, argv);
}
