// What the desktop program asks of the operating system and the toolkit beyond the
// window itself: running jobs on the GTK main thread, native dialogs, opening links in
// the system's handler, and restarting the program. Dialogs run on the main thread only.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

typedef struct _GtkWindow GtkWindow;

namespace quorvex::app::native {

// Queues `job` on the GTK main loop; safe from any thread.
void post_main(std::function<void()> job);

struct FileFilter {
    std::string name;                   // "Database files"
    std::vector<std::string> patterns;  // "*.db"
};

// Blocking native file choosers; nullopt when the user cancels.
std::optional<std::string> choose_file_to_open(GtkWindow* parent, std::string_view title,
                                               std::span<const FileFilter> filters = {});
std::optional<std::string> choose_file_to_save(GtkWindow* parent, std::string_view title,
                                               std::string_view suggested_name,
                                               std::span<const FileFilter> filters = {});

enum class MessageKind { info, warning, error };
void show_message(GtkWindow* parent, MessageKind kind, std::string_view title, std::string_view text);
// True when the user confirms.
bool ask_confirmation(GtkWindow* parent, std::string_view title, std::string_view text);

// Addresses the console may hand to the system's handler.
bool is_external_address(std::string_view uri);
// Hands an external address to xdg-open (argument vector, no shell) off the main thread;
// anything else is refused.
void open_external(std::string uri);

// Remembers the program's arguments for restart_program; call once from main.
void remember_arguments(int argc, char** argv);
// Replaces the process with a fresh run of the same program and arguments. The listening
// sockets are close-on-exec, so the new run gets its port back. Returns only on failure.
void restart_program();

}  // namespace quorvex::app::native
