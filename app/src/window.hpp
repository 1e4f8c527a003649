// The window "main": a GTK window holding the web view that shows the admin console.
// The console is served from the program's own URI scheme with a strict content-security
// policy, its calls reach the dispatcher through one script message handler and its file
// dialogs through another, and the view never leaves the app scheme: outside links go to
// the system's handler and only files the console builds itself are downloaded.
#pragma once

#include <string>
#include <string_view>

#include "config.hpp"
#include "dispatcher.hpp"

typedef struct _GtkWindow GtkWindow;
typedef struct _WebKitWebView WebKitWebView;

namespace quorvex::app {

inline constexpr std::string_view app_scheme = "quorvex";
inline constexpr std::string_view app_origin = "quorvex://localhost";

// Sent with every response of the app scheme. The console renders text typed by students,
// so only our own files may run or style it; KaTeX needs inline style attributes, nothing
// needs inline scripts, remote connections or plugins. A corrected script shows question
// pictures and media from the addresses stored with the questions: the web or this host.
inline constexpr std::string_view console_csp =
    "default-src 'none'; script-src quorvex:; style-src quorvex:; style-src-elem quorvex:; "
    "style-src-attr 'unsafe-inline'; img-src quorvex: data: blob: http: https:; font-src quorvex: data:; "
    "media-src quorvex: blob: http: https:; connect-src 'none'; object-src 'none'; frame-src 'none'; "
    "worker-src 'none'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

// The error text a page sees for a name the dispatcher does not know.
inline constexpr std::string_view command_not_found_text = "command not found";

// Address of a console page ("index.html") in the app scheme.
std::string console_url(std::string_view page);

// Whether the main view may show `uri`: the app scheme's own origin only.
bool is_console_address(std::string_view uri);
// Whether `uri` is a blob the console made ("blob:quorvex://localhost/…"): the only
// downloads the window saves.
bool is_console_blob(std::string_view uri);

// With --automation, names a folder that answers file dialogs instead of the user.
inline constexpr std::string_view automation_dialogs_variable = "QUORVEX_AUTOMATION_DIALOGS";

struct WindowOptions {
    // Lets WebKitWebDriver drive the window (its sessions get the main view).
    bool automation = false;
};

class MainWindow {
public:
    // Creates, shows and loads the window; the dispatcher must outlive it. Closing the
    // window ends the GTK main loop.
    static MainWindow& create(const config::WindowConfig& window, const Dispatcher& dispatcher, WindowOptions options);

    GtkWindow* gtk_window() const { return window_; }
    WebKitWebView* view() const { return view_; }

private:
    MainWindow() = default;
    GtkWindow* window_ = nullptr;
    WebKitWebView* view_ = nullptr;
};

}  // namespace quorvex::app
