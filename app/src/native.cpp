#include "native.hpp"

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include <gtk/gtk.h>
#include <unistd.h>

#include "lib/log.hpp"
#include "logger.hpp"
#include "platform/platform.hpp"

namespace quorvex::app::native {
namespace {

std::vector<std::string>& saved_arguments() {
    static auto* args = new std::vector<std::string>();  // outlives every thread
    return *args;
}

gboolean run_posted(gpointer data) {
    (*static_cast<std::function<void()>*>(data))();
    return G_SOURCE_REMOVE;
}

void delete_posted(gpointer data) { delete static_cast<std::function<void()>*>(data); }

void add_filters(GtkFileChooser* chooser, std::span<const FileFilter> filters) {
    for (const auto& f : filters) {
        GtkFileFilter* filter = gtk_file_filter_new();
        gtk_file_filter_set_name(filter, f.name.c_str());
        for (const auto& p : f.patterns) gtk_file_filter_add_pattern(filter, p.c_str());
        gtk_file_chooser_add_filter(chooser, filter);  // takes the floating reference
    }
}

std::optional<std::string> run_chooser(GtkFileChooserNative* chooser) {
    std::optional<std::string> chosen;
    if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(chooser)) == GTK_RESPONSE_ACCEPT) {
        if (char* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(chooser))) {
            chosen = name;
            g_free(name);
        }
    }
    g_object_unref(chooser);
    return chosen;
}

}  // namespace

void post_main(std::function<void()> job) {
    g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, run_posted, new std::function<void()>(std::move(job)),
                               delete_posted);
}

std::optional<std::string> choose_file_to_open(GtkWindow* parent, std::string_view title,
                                               std::span<const FileFilter> filters) {
    auto* chooser = gtk_file_chooser_native_new(std::string(title).c_str(), parent, GTK_FILE_CHOOSER_ACTION_OPEN,
                                               nullptr, nullptr);
    add_filters(GTK_FILE_CHOOSER(chooser), filters);
    return run_chooser(chooser);
}

std::optional<std::string> choose_file_to_save(GtkWindow* parent, std::string_view title,
                                               std::string_view suggested_name, std::span<const FileFilter> filters) {
    auto* chooser = gtk_file_chooser_native_new(std::string(title).c_str(), parent, GTK_FILE_CHOOSER_ACTION_SAVE,
                                               nullptr, nullptr);
    gtk_file_chooser_set_do_overwrite_confirmation(GTK_FILE_CHOOSER(chooser), TRUE);
    if (!suggested_name.empty())
        gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(chooser), std::string(suggested_name).c_str());
    add_filters(GTK_FILE_CHOOSER(chooser), filters);
    return run_chooser(chooser);
}

namespace {

int run_message(GtkWindow* parent, GtkMessageType type, GtkButtonsType buttons, std::string_view title,
                std::string_view text) {
    // "%s" keeps student-typed text from being read as a format.
    GtkWidget* dialog = gtk_message_dialog_new(parent, GTK_DIALOG_MODAL, type, buttons, "%s",
                                               std::string(text).c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), std::string(title).c_str());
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
        log->warn("refused to open a link outside the program: not an http, https, mailto or tel address");
        return;
    }
    // xdg-open may wait for the browser; keep the main thread free.
    std::thread([uri = std::move(uri)] {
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
    args.assign(argv, argv + argc);
}

void restart_program() {
    std::vector<char*> argv;
    for (auto& a : saved_arguments()) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv("/proc/self/exe", argv.data());
    log::get(app_log_target)->error("restart failed: {}", std::strerror(errno));
}

}  // namespace quorvex::app::native
