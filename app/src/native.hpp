// What the desktop program asks of the operating system and the toolkit beyond the
// window itself: running jobs on the GTK main thread, native dialogs, the download folder,
// opening links in the system's handler, and restarting the program. Dialogs run on the
// main thread only.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/error.hpp"

typedef struct _GtkWindow GtkWindow;

namespace quorvex::app::native {

// Queues `job` on the GTK main loop; safe from any thread.
void post_main(std::function<void()> job);

enum class DialogKind { open, save };

struct FileFilter {
    std::string name;                     // "SQLite"
    std::vector<std::string> extensions;  // "db", without the dot

    friend bool operator==(const FileFilter&, const FileFilter&) = default;
};

// What the console asks of a file dialog; an open dialog always chooses one file.
struct DialogOptions {
    DialogKind kind = DialogKind::open;
    std::string title;
    std::optional<std::string> default_path;
    std::vector<FileFilter> filters;
};

// Reads a dialog call's options {title, defaultPath?, filters?, multiple?}; anything else
// is refused with a text the page can show.
Result<DialogOptions> parse_dialog_options(DialogKind kind, const nlohmann::json& options);

// The chooser pattern for an extension, in either letter case: "db" gives "*.[dD][bB]".
std::string extension_pattern(std::string_view extension);

// A native file chooser modal to `parent` that leaves the main loop running; `done` gets
// the chosen path, or nullopt when the user cancels.
void show_file_dialog(GtkWindow* parent, const DialogOptions& options,
                      std::function<void(std::optional<std::string>)> done);

// The dialog stand-in for automated runs: appends the call to <folder>/asked.jsonl as
// {"kind","title","defaultPath","filters"} and answers the path written in <folder>/answer,
// which is removed once read. No answer file, or an empty one, is a cancel.
Result<std::optional<std::string>> answer_from_folder(const std::filesystem::path& folder,
                                                      const DialogOptions& options);

// The user's download folder (the home folder when none is set up), created if missing.
Result<std::filesystem::path> download_folder();
// A plain file name from one a page suggests: its last path part, never empty, "." or "..".
std::string safe_file_name(std::string_view suggested);
// `name` inside `folder`, or the first of "stem (1).ext", "stem (2).ext", ... not taken yet.
std::filesystem::path unused_path(const std::filesystem::path& folder, std::string_view name);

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
