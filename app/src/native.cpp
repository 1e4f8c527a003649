/*
 * Bridges the desktop program to GTK, the filesystem and the process. post_main hands a heap-held
 * job to the default main context, which runs it once and then frees it. File dialogs take JSON
 * options checked by parse_dialog_options and either show a native chooser, whose heap DialogRun
 * is freed in the response handler, or answer from files in a folder. Downloads go through
 * safe_file_name and then unused_path. Message boxes block in a nested loop. open_external vets an
 * address and launches xdg-open on a detached thread. remember_arguments must run before
 * restart_program re-executes the binary.
 */
#include "native.hpp"

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <thread>

#include <fmt/format.h>

#include <gtk/gtk.h>
#include <unistd.h>

#include "lib/json_writer.hpp"
#include "lib/log.hpp"
#include "logger.hpp"
#include "platform/platform.hpp"

namespace quorvex::app::native {
namespace {

// Filled by remember_arguments and read by restart_program. If it is never filled, a restart gets
// an argument vector holding only the terminating null.
std::vector<std::string>& saved_arguments() {
    static auto* args = new std::vector<std::string>();  // outlives every thread
    return *args;
}

// Returning G_SOURCE_REMOVE makes each posted job run exactly once, and GLib then calls
// delete_posted on the same pointer.
gboolean run_posted(gpointer data) {
    (*static_cast<std::function<void()>*>(data))();
    return G_SOURCE_REMOVE;
}

void delete_posted(gpointer data) { delete static_cast<std::function<void()>*>(data); }

void add_filters(GtkFileChooser* chooser, const std::vector<FileFilter>& filters) {
    for (const auto& f : filters) {
        GtkFileFilter* filter = gtk_file_filter_new();
        gtk_file_filter_set_name(filter, f.name.c_str());
        for (const auto& e : f.extensions) gtk_file_filter_add_pattern(filter, extension_pattern(e).c_str());
        gtk_file_chooser_add_filter(chooser, filter);  // takes the floating reference
    }
}

// A bare name only names the file; an absolute path also picks the folder it is in.
void apply_default_path(GtkFileChooser* chooser, const DialogOptions& o) {
    // A missing or empty defaultPath leaves the chooser at its own starting folder and name.
    if (!o.default_path || o.default_path->empty()) return;
    const std::filesystem::path path(*o.default_path);
    std::error_code ec;
    // An existing directory only sets the folder and suggests no file name. A failing check counts
    // as "not a directory" because ec is read nowhere.
    if (path.is_absolute() && std::filesystem::is_directory(path, ec)) {
        gtk_file_chooser_set_current_folder(chooser, path.c_str());
        return;
    }
    if (path.is_absolute() && std::filesystem::is_directory(path.parent_path(), ec))
        gtk_file_chooser_set_current_folder(chooser, path.parent_path().c_str());
    // Example: a save with "/home/u/out.csv", where /home/u exists, opens in /home/u named
    // "out.csv". A bare "out.csv" only fills the name. An open dialog preselects a path only when
    // it is absolute and an existing regular file.
    if (o.kind == DialogKind::save) {
        if (path.has_filename()) gtk_file_chooser_set_current_name(chooser, path.filename().c_str());
    } else if (path.is_absolute() && std::filesystem::is_regular_file(path, ec)) {
        gtk_file_chooser_set_filename(chooser, path.c_str());
    }
}

struct DialogRun {
    std::function<void(std::optional<std::string>)> done;
};

// Taking the DialogRun into a unique_ptr frees it after done returns. Disconnecting first stops
// any later response from reaching the freed pointer.
void on_dialog_response(GtkNativeDialog* dialog, gint response, gpointer data) {
    std::unique_ptr<DialogRun> run(static_cast<DialogRun*>(data));
    g_signal_handlers_disconnect_by_data(dialog, data);
    std::optional<std::string> chosen;
    if (response == GTK_RESPONSE_ACCEPT) {
        // Cancel, close, or a choice with no local filename all leave chosen empty, which reaches
        // done as nullopt.
        if (char* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
            chosen = name;
            g_free(name);
        }
    }
    // The chooser is still emitting; let it go once that is over.
    post_main([dialog] { g_object_unref(dialog); });
    run->done(std::move(chosen));
}

bool has_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

// Values checked here later reach GTK through c_str(), where an embedded NUL would silently cut
// the text short.
Result<std::string> text_option(const nlohmann::json& v, std::string_view what) {
    if (!v.is_string()) return fail(fmt::format("{} must be a text", what));
    auto text = v.get<std::string>();
    if (has_nul(text)) return fail(fmt::format("{} must not contain a NUL character", what));
    return text;
}

// Example: "db", "tar.gz" and "c++" pass, while "", ".db", "db.", "a..b" and "c/d" are refused.
// Only ASCII letters and digits plus the marks . _ - + are allowed.
bool is_plain_extension(std::string_view e) {
    if (e.empty() || e.front() == '.' || e.back() == '.' || e.find("..") != std::string_view::npos) return false;
    for (const unsigned char c : e)
        if (!g_ascii_isalnum(c) && c != '.' && c != '_' && c != '-' && c != '+') return false;
    return true;
}

// Unknown keys are reported before missing ones, so {"name":"x","ext":[]} fails on "ext".
// Extensions stop at the first bad entry, and the error quotes its JSON form, e.g. 5 or ".db".
Result<FileFilter> parse_filter(const nlohmann::json& v) {
    constexpr std::string_view shape = "each dialog filter must be an object {name, extensions}";
    if (!v.is_object()) return fail(std::string(shape));
    for (const auto& [key, _] : v.items())
        if (key != "name" && key != "extensions") return fail(fmt::format("unknown dialog filter field \"{}\"", key));
    if (!v.contains("name") || !v.contains("extensions")) return fail(std::string(shape));
    FileFilter filter;
    auto name = text_option(v["name"], "a dialog filter's name");
    if (!name) return fail(std::move(name.error()));
    filter.name = std::move(*name);
    const auto& extensions = v["extensions"];
    if (!extensions.is_array() || extensions.empty())
        return fail(fmt::format("dialog filter \"{}\" needs a list of extensions", filter.name));
    for (const auto& e : extensions) {
        if (!e.is_string() || !is_plain_extension(e.get_ref<const std::string&>()))
            return fail(fmt::format("dialog filter \"{}\" has {} where an extension such as \"json\" belongs",
                                    filter.name, e.dump()));
        filter.extensions.push_back(e.get<std::string>());
    }
    return filter;
}

}  // namespace

void post_main(std::function<void()> job) {
    g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, run_posted, new std::function<void()>(std::move(job)),
                               delete_posted);
}

// Keys are checked in the order the object yields them, and the first problem returns. The title
// requirement is checked last, so an unknown key is reported ahead of a missing title. A null
// defaultPath, filters or multiple counts as absent, and multiple:false is accepted but changes
// nothing.
Result<DialogOptions> parse_dialog_options(DialogKind kind, const nlohmann::json& options) {
    if (!options.is_object()) return fail("dialog options must be an object");
    DialogOptions out;
    out.kind = kind;
    for (const auto& [key, value] : options.items()) {
        if (key == "title") {
            auto title = text_option(value, "the dialog's title");
            if (!title) return fail(std::move(title.error()));
            out.title = std::move(*title);
        } else if (key == "defaultPath") {
            if (value.is_null()) continue;
            auto path = text_option(value, "the dialog's defaultPath");
            if (!path) return fail(std::move(path.error()));
            out.default_path = std::move(*path);
        } else if (key == "filters") {
            if (value.is_null()) continue;
            if (!value.is_array()) return fail("the dialog's filters must be a list");
            for (const auto& f : value) {
                auto filter = parse_filter(f);
                if (!filter) return fail(std::move(filter.error()));
                out.filters.push_back(std::move(*filter));
            }
        } else if (key == "multiple") {
            if (!value.is_null() && !value.is_boolean()) return fail("the dialog's multiple must be true or false");
            if (value.is_boolean() && value.get<bool>()) return fail("only one file can be chosen");
        } else {
            return fail(fmt::format("unknown dialog option \"{}\"", key));
        }
    }
    if (!options.contains("title")) return fail("the dialog needs a title");
    return out;
}

// Only ASCII letters get a bracket pair, so "mp4" becomes "*.[mM][pP]4".
std::string extension_pattern(std::string_view extension) {
    std::string pattern = "*.";
    for (const char c : extension) {
        if (g_ascii_isalpha(c)) {
            pattern += '[';
            pattern += g_ascii_tolower(c);
            pattern += g_ascii_toupper(c);
            pattern += ']';
        } else {
            pattern += c;
        }
    }
    return pattern;
}

void show_file_dialog(GtkWindow* parent, const DialogOptions& options,
                      std::function<void(std::optional<std::string>)> done) {
    const bool save = options.kind == DialogKind::save;
    auto* chooser = gtk_file_chooser_native_new(options.title.c_str(), parent,
                                               save ? GTK_FILE_CHOOSER_ACTION_SAVE : GTK_FILE_CHOOSER_ACTION_OPEN,
                                               nullptr, nullptr);
    auto* file_chooser = GTK_FILE_CHOOSER(chooser);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
    gtk_file_chooser_set_select_multiple(file_chooser, FALSE);
    if (save) gtk_file_chooser_set_do_overwrite_confirmation(file_chooser, TRUE);
    // Filters go in before the default path, and the chooser preselects the first filter added.
    add_filters(file_chooser, options.filters);
    apply_default_path(file_chooser, options);
    // DialogRun owns done until on_dialog_response deletes it, since GTK only carries the raw
    // pointer.
    g_signal_connect(chooser, "response", G_CALLBACK(on_dialog_response), new DialogRun{std::move(done)});
    // Returns as soon as the chooser is shown, and done runs later from the response signal on the
    // main thread.
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

// Each call appends one line, e.g. {"kind":"open","title":"Pick","defaultPath":null,"filters":[]},
// and the stream is flushed before its state is checked, so a failed write is reported rather than
// lost.
Result<std::optional<std::string>> answer_from_folder(const std::filesystem::path& folder,
                                                      const DialogOptions& options) {
    JsonWriter w;
    w.begin_object().key("kind").string(options.kind == DialogKind::save ? "save" : "open");
    w.key("title").string(options.title).key("defaultPath").string_or_null(options.default_path);
    w.key("filters").begin_array();
    for (const auto& f : options.filters) {
        w.begin_object().key("name").string(f.name).key("extensions").begin_array();
        for (const auto& e : f.extensions) w.string(e);
        w.end_array().end_object();
    }
    w.end_array().end_object();
    std::string line = w.take();
    line += '\n';

    const auto asked = folder / "asked.jsonl";
    {
        std::ofstream out(asked, std::ios::binary | std::ios::app);
        out << line;
        out.flush();
        if (!out) return fail(fmt::format("could not record the dialog in {}", asked.string()));
    }

    const auto answer = folder / "answer";
    std::error_code ec;
    // A missing answer file is a cancel. Only an error from the existence check is a failure.
    if (!std::filesystem::exists(answer, ec)) {
        if (ec) return fail(fmt::format("could not read {}: {}", answer.string(), ec.message()));
        return std::optional<std::string>{};
    }
    std::string path;
    {
        std::ifstream in(answer, std::ios::binary);
        // The whole file is read, so a path written across several lines would be kept as is,
        // apart from the trailing line breaks stripped below.
        path.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        if (in.bad() || !in.is_open()) return fail(fmt::format("could not read {}", answer.string()));
    }
    // The answer is removed before it is returned so the next dialog call does not reuse it. A
    // false return without an error, because the file is already gone, is not a failure.
    if (!std::filesystem::remove(answer, ec) && ec)
        return fail(fmt::format("could not remove {}: {}", answer.string(), ec.message()));
    while (!path.empty() && (path.back() == '\n' || path.back() == '\r')) path.pop_back();
    if (path.empty()) return std::optional<std::string>{};
    return std::optional<std::string>(std::move(path));
}

Result<std::filesystem::path> download_folder() {
    const char* special = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
    // A download directory that is unset or set to an empty string falls back to the home folder.
    std::filesystem::path folder = special && *special ? special : g_get_home_dir();
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) return fail(fmt::format("could not create the download folder {}: {}", folder.string(), ec.message()));
    return folder;
}

// Example: "../x\ty.txt" becomes "x_y.txt", while "dir/" leaves nothing and becomes "download".
// Only '/' splits path parts, and bytes 0x00–0x1F and 0x7F become '_'.
std::string safe_file_name(std::string_view suggested) {
    if (const auto slash = suggested.rfind('/'); slash != std::string_view::npos) suggested.remove_prefix(slash + 1);
    std::string name;
    for (const char c : suggested) name += static_cast<unsigned char>(c) < 0x20 || c == 0x7f ? '_' : c;
    if (name.empty() || name == "." || name == "..") return "download";
    return name;
}

std::filesystem::path unused_path(const std::filesystem::path& folder, std::string_view name) {
    // A dangling link counts as taken. A name that cannot be looked at counts as free: the
    // write then fails and says why, where counting on would never end.
    const auto free = [](const std::filesystem::path& p) {
        std::error_code ec;
        // symlink_status does not follow links, so a dangling link reports symlink and counts as
        // taken. A status error yields none and counts as free.
        const auto type = std::filesystem::symlink_status(p, ec).type();
        return type == std::filesystem::file_type::not_found || type == std::filesystem::file_type::none;
    };
    auto candidate = folder / std::string(name);
    if (free(candidate)) return candidate;
    // "results.csv" goes on as "results (1).csv"; a leading dot starts no extension.
    const auto dot = name.rfind('.');
    // Example: "archive.tar.gz" continues as "archive.tar (1).gz", while ".bashrc", with its dot
    // at 0, continues as ".bashrc (1)".
    const auto split = dot == std::string_view::npos || dot == 0 ? name.size() : dot;
    const std::string_view stem = name.substr(0, split), extension = name.substr(split);
    // The loop has no upper bound and stops at the first free candidate.
    for (unsigned n = 1;; ++n) {
        candidate = folder / fmt::format("{} ({}){}", stem, n, extension);
        if (free(candidate)) return candidate;
    }
}

namespace {

int run_message(GtkWindow* parent, GtkMessageType type, GtkButtonsType buttons, std::string_view title,
                std::string_view text) {
    // "%s" keeps student-typed text from being read as a format.
    GtkWidget* dialog = gtk_message_dialog_new(parent, GTK_DIALOG_MODAL, type, buttons, "%s",
                                               std::string(text).c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), std::string(title).c_str());
    // gtk_dialog_run spins a nested main loop and blocks the caller until a button is pressed or
    // the window is closed. It returns that response id, and the dialog is destroyed before
    // returning.
    const int response = gtk_dialog_run(GTK_DIALOG(dialog));
    gtk_widget_destroy(dialog);
    return response;
}

}  // namespace

void show_message(GtkWindow* parent, MessageKind kind, std::string_view title, std::string_view text) {
    const auto type = kind == MessageKind::error     ? GTK_MESSAGE_ERROR
                      : kind == MessageKind::warning ? GTK_MESSAGE_WARNING
                                                     : GTK_MESSAGE_INFO;
    run_message(parent, type, GTK_BUTTONS_OK, title, text);
}

bool ask_confirmation(GtkWindow* parent, std::string_view title, std::string_view text) {
    // Closing the window or pressing Cancel gives a response other than GTK_RESPONSE_OK, so both
    // count as refusal.
    return run_message(parent, GTK_MESSAGE_QUESTION, GTK_BUTTONS_OK_CANCEL, title, text) == GTK_RESPONSE_OK;
}

bool is_external_address(std::string_view uri) {
    static constexpr std::array<std::string_view, 4> prefixes{"http://", "https://", "mailto:", "tel:"};
    for (auto p : prefixes)
        if (uri.size() > p.size() && g_ascii_strncasecmp(uri.data(), p.data(), p.size()) == 0) return true;
    return false;
}

void open_external(std::string uri) {
    const auto log = log::get(app_log_target);
    if (!is_external_address(uri)) {
        // The refused address itself is left out of the log.
        log->warn("refused to open a link outside the program: not an http, https, mailto or tel address");
        return;
    }
    // xdg-open may wait for the browser; keep the main thread free.
    std::thread([uri = std::move(uri)] {
        // The address is passed as one argument under a 30-second limit. Failures are only logged,
        // and the caller is never told.
        auto run = platform::run_process("xdg-open", {uri}, std::chrono::seconds(30));
        if (!run) {
            log::get(app_log_target)->warn("could not open a link in the system browser: {}", run.error().message());
        } else if (!run->succeeded()) {
            log::get(app_log_target)->warn("could not open a link in the system browser: xdg-open exited with {}",
                                           run->exit_code);
        }
    }).detach();
}

void remember_arguments(int argc, char** argv) {
    auto& args = saved_arguments();
    // Every argument is copied, including argv[0], so restart_program does not depend on argv
    // staying alive.
    args.assign(argv, argv + argc);
}

void restart_program() {
    std::vector<char*> argv;
    // The pointers point into the saved strings, which stay alive because that vector is never
    // freed, and execv needs the closing null.
    for (auto& a : saved_arguments()) argv.push_back(a.data());
    argv.push_back(nullptr);
    // /proc/self/exe re-runs the same binary whatever argv[0] says. On success nothing after this
    // line runs.
    execv("/proc/self/exe", argv.data());
    log::get(app_log_target)->error("restart failed: {}", std::strerror(errno));
}

}  // namespace quorvex::app::native
