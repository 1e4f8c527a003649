/*
 * Builds the main GTK window around a WebKit view that shows the admin console from the app's own
 * URI scheme. serve_console answers every request of that scheme from the embedded, compressed
 * console files, and finish adds the policy and caching headers to each response. A user script
 * injected at document start gives the page window.quorvex, whose invoke and dialog calls arrive
 * as script messages in on_invoke and on_dialog. Both keep the reply in a shared PendingReply, so
 * the dispatcher or the file dialog can answer after the signal handler has returned. Navigation,
 * response and download signals keep the view on the console's origin and save only blobs that
 * origin made, and MainWindow::create wires all of this before it loads the first page.
 */
#include "window.hpp"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "console_assets.hpp"
#include "lib/json_reader.hpp"
#include "lib/json_writer.hpp"
#include "lib/log.hpp"
#include "logger.hpp"
#include "native.hpp"

namespace quorvex::app {
namespace {

// Defines window.quorvex.invoke(name, args) and window.quorvex.dialog.open/save(options) on
// every console page. A user script is not subject to the page's policy, and the page
// cannot replace or reconfigure it.
constexpr const char* bridge_script = R"js((() => {
  const handler = window.webkit.messageHandlers.quorvex;
  const dialogHandler = window.webkit.messageHandlers.quorvexDialog;
  const text = (e) => (e instanceof Error ? e.message : String(e));
  const invoke = (name, args) =>
    handler.postMessage(JSON.stringify({ name: String(name), args: args ?? {} })).then(
      (answer) => JSON.parse(answer),
      (e) => { throw text(e); });
  const ask = (kind) => (options) => {
    let message;
    try {
      message = JSON.stringify({ kind, options: options ?? {} });
    } catch (e) {
      return Promise.reject(text(e));
    }
    return dialogHandler.postMessage(message).then(
      (path) => (typeof path === "string" ? path : null),
      (e) => { throw text(e); });
  };
  const dialog = Object.freeze({ open: ask("open"), save: ask("save") });
  Object.defineProperty(window, "quorvex", {
    value: Object.freeze({ invoke, dialog }), writable: false, configurable: false, enumerable: false });
})();)js";

// Served for the root page only when no console files are embedded, so the window still shows a
// page instead of a 404.
constexpr const char* empty_console_page =
    "<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\"><title>Brindlewax Quorvex</title></head>"
    "<body><p>The admin console is not part of this build.</p></body></html>";

// Hands the body to WebKit without copying it: the string moves to the heap, and the GBytes free
// function deletes it when the last reference to the bytes goes. The stream and the response hold
// their own references, so the unrefs at the end only drop this function's references.
void finish(WebKitURISchemeRequest* request, int status, std::string_view content_type, std::string body) {
    auto* owned = new std::string(std::move(body));
    GBytes* bytes = g_bytes_new_with_free_func(owned->data(), owned->size(),
                                               [](gpointer p) { delete static_cast<std::string*>(p); }, owned);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    // The declared length is the byte count of the body, taken from the GBytes and not from a
    // separate count.
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
    webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), nullptr);
    webkit_uri_scheme_response_set_content_type(response, std::string(content_type).c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    // The response's own content type is dropped once headers are set: without it here,
    // nosniff makes the engine refuse the style sheet.
    soup_message_headers_append(headers, "Content-Type", std::string(content_type).c_str());
    // Every response of the scheme carries the policy, including the 403, 404 and 500 texts.
    soup_message_headers_append(headers, "Content-Security-Policy", std::string(console_csp).c_str());
    soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
    // With no-store, each load comes back to this handler, which decompresses the file again.
    soup_message_headers_append(headers, "Cache-Control", "no-store");
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response);
    // The request holds the response once it is finished, so the local references are dropped only
    // after that call.
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

// Each request decompresses its file afresh; nothing is cached.
void serve_console(WebKitURISchemeRequest* request, gpointer) {
    // The full address is used for the origin check, and the path alone is used for the file
    // lookup.
    const std::string_view uri = webkit_uri_scheme_request_get_uri(request);
    const char* raw_path = webkit_uri_scheme_request_get_path(request);
    std::string path = raw_path && *raw_path ? raw_path : "/";
    if (path == "/") path = "/index.html";

    if (!is_console_address(uri)) return finish(request, 403, "text/plain; charset=utf-8", "forbidden");
    // Any other path goes on to the normal lookup, even when nothing is embedded.
    if (console_assets().empty() && path == "/index.html")
        return finish(request, 200, "text/html; charset=utf-8", empty_console_page);
    const ConsoleAsset* asset = console_asset(path);
    if (!asset) return finish(request, 404, "text/plain; charset=utf-8", "not found");
    // The decompression error is logged in full, while the page receives only a fixed text.
    auto body = decompress_console_asset(*asset);
    if (!body) {
        log::get(app_log_target)->error("console file {} could not be read: {}", path, body.error().full());
        return finish(request, 500, "text/plain; charset=utf-8", "console file could not be read");
    }
    // The content type comes from the path, so the style sheets and scripts that nosniff checks
    // get their proper types.
    finish(request, 200, console_content_type(path), std::move(*body));
}

// Keeps the message's reply and the script context it came from until the answer exists.
struct PendingReply {
    // Both fields are owned references, taken in the constructor and released in the destructor.
    WebKitScriptMessageReply* reply;
    JSCContext* context;

    // The extra references keep the reply and its script context valid after the signal handler
    // returns, until a later answer uses them.
    PendingReply(WebKitScriptMessageReply* r, JSCContext* c)
        : reply(webkit_script_message_reply_ref(r)), context(JSC_CONTEXT(g_object_ref(c))) {}
    // Copying would release both references twice, so the handlers share one instance through
    // shared_ptr instead.
    PendingReply(const PendingReply&) = delete;
    PendingReply& operator=(const PendingReply&) = delete;
    ~PendingReply() {
        webkit_script_message_reply_unref(reply);
        g_object_unref(context);
    }

    // An error rejects the page's promise with its message. A success returns the answer's JSON
    // text as a JavaScript string, which the bridge script turns back into a value with
    // JSON.parse.
    void answer(const Answer& a) {
        if (!a) {
            webkit_script_message_reply_return_error_message(reply, a.error().message().c_str());
            return;
        }
        JSCValue* value = jsc_value_new_string(context, a->text().c_str());
        webkit_script_message_reply_return_value(reply, value);
        g_object_unref(value);
    }

    // A dialog's path as text, or null when it was cancelled.
    void answer_path(const Result<std::optional<std::string>>& path) {
        if (!path) {
            webkit_script_message_reply_return_error_message(reply, path.error().message().c_str());
            return;
        }
        // The page only ever sees UTF-8; a name in another encoding could not be handed back intact.
        if (*path && !g_utf8_validate((*path)->data(), static_cast<gssize>((*path)->size()), nullptr)) {
            webkit_script_message_reply_return_error_message(reply, "the chosen file's name is not valid UTF-8");
            return;
        }
        // A cancelled dialog becomes JavaScript null. The bridge script maps any non-string result
        // to null as well.
        JSCValue* value = *path ? jsc_value_new_string(context, (*path)->c_str()) : jsc_value_new_null(context);
        webkit_script_message_reply_return_value(reply, value);
        g_object_unref(value);
    }
};

// Returning TRUE tells WebKit that this handler owns the reply, whether it is answered now or
// later from the dispatcher's callback.
gboolean on_invoke(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply, gpointer data) {
    // The pointer is the Dispatcher given to MainWindow::create, which must outlive the window.
    const auto& dispatcher = *static_cast<const Dispatcher*>(data);
    // The bridge script always posts the output of JSON.stringify, so a non-string means the
    // message did not come from invoke.
    if (!jsc_value_is_string(message)) {
        webkit_script_message_reply_return_error_message(reply, "invalid command message");
        return TRUE;
    }
    char* raw = jsc_value_to_string(message);
    auto parsed = parse_json(raw);
    g_free(raw);
    // A message needs an object with a string "name". For example, {"name":5} or a bare array is
    // refused with the same text.
    if (!parsed || !parsed->is_object() || !parsed->contains("name") || !(*parsed)["name"].is_string()) {
        webkit_script_message_reply_return_error_message(reply, "invalid command message");
        return TRUE;
    }
    const std::string name = (*parsed)["name"].get<std::string>();
    // A missing "args" key becomes an empty object. An explicit null passes through value()
    // unchanged, so the next line replaces it as well.
    nlohmann::json args = parsed->value("args", nlohmann::json::object());
    if (args.is_null()) args = nlohmann::json::object();

    // The reply is shared because the dispatcher may copy the callback and call it after this
    // handler has returned.
    auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(message));
    const bool handled = dispatcher.invoke(name, std::move(args), [pending](Answer a) { pending->answer(a); });
    // For an unknown name, the dispatcher does not use the callback, so the reply is answered here
    // with the fixed text that pages can compare against.
    if (!handled) webkit_script_message_reply_return_error_message(reply, command_not_found_text.data());
    return TRUE;
}

// What the dialog handler needs: the window its dialogs belong to and, in automated runs,
// the folder that stands in for the user.
struct DialogHost {
    // Set by MainWindow::create right after the window exists, so dialogs have a parent window.
    GtkWindow* window = nullptr;
    // Filled only in automation runs, from the environment variable named in the header.
    std::optional<std::filesystem::path> answers;
};

// Unlike on_invoke, every bad input (a non-string, broken JSON or a non-object) leaves parsed
// null, so the single kind check below refuses all of them.
gboolean on_dialog(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply, gpointer data) {
    const auto& host = *static_cast<const DialogHost*>(data);
    nlohmann::json parsed;
    if (jsc_value_is_string(message)) {
        char* raw = jsc_value_to_string(message);
        if (auto p = parse_json(raw); p && p->is_object()) parsed = std::move(*p);
        g_free(raw);
    }
    // The kind must be exactly the JSON string "open" or "save". "Open", a number or a missing key
    // are all refused.
    const auto kind = parsed.is_object() ? parsed.value("kind", nlohmann::json()) : nlohmann::json();
    if (kind != "open" && kind != "save") {
        webkit_script_message_reply_return_error_message(reply, "invalid dialog message");
        return TRUE;
    }
    // Missing options become an empty object. parse_dialog_options checks them for the chosen
    // kind, and its error message goes to the page unchanged.
    auto options = native::parse_dialog_options(kind == "save" ? native::DialogKind::save : native::DialogKind::open,
                                                parsed.value("options", nlohmann::json::object()));
    if (!options) {
        webkit_script_message_reply_return_error_message(reply, options.error().message().c_str());
        return TRUE;
    }
    auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(message));
    // In automation runs the folder answers at once, with no window shown. A failure is logged and
    // also rejects the page's promise through answer_path.
    if (host.answers) {
        auto answer = native::answer_from_folder(*host.answers, *options);
        if (!answer) log::get(app_log_target)->warn("dialog stand-in: {}", answer.error().message());
        pending->answer_path(answer);
        return TRUE;
    }
    // The dialog answers later through this callback. nullopt means the user cancelled, and the
    // page then receives null.
    native::show_file_dialog(host.window, *options,
                             [pending](std::optional<std::string> path) { pending->answer_path(path); });
    return TRUE;
}

// The main view stays on the console; outside addresses go to the system's handler and
// everything else is dropped. The one exception is a file the console builds itself (a
// blob of its own origin) behind a download link: WebKit turns such a navigation into a
// download before any response arrives, so a blob that does come back as a response was
// a plain navigation that would replace the console, and is dropped there.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
        auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
        const char* uri = webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(response));
        // FALSE leaves every other response to WebKit's default handling.
        if (!uri || !is_console_blob(uri)) return FALSE;
        webkit_policy_decision_ignore(decision);
        log::get(app_log_target)->warn("refused to show a file the console made in place of the console");
        return TRUE;
    }
    // Other decision types also get the default handling.
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
        return FALSE;
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    const std::string_view target = uri ? uri : "";
    // Only same-view navigations to the console or its blobs are allowed. A new-window request is
    // never used, even for a console address.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && (is_console_address(target) || is_console_blob(target))) {
        webkit_policy_decision_use(decision);
        return TRUE;
    }
    // Each case that reaches this point is ignored first. A new window aimed at a console address
    // is dropped without a log line, because it is neither external nor outside the scheme.
    webkit_policy_decision_ignore(decision);
    if (native::is_external_address(target)) {
        native::open_external(std::string(target));
    } else if (!is_console_address(target)) {
        log::get(app_log_target)->warn("refused to leave the console for an address outside the app scheme");
    }
    return TRUE;
}

// A marker on the download object. WebKit emits finished after failed as well, and
// on_download_finished uses the marker to tell the two apart.
constexpr const char* download_failed_key = "quorvex-download-failed";

// Returning TRUE tells WebKit that the destination has been decided here, or that the download was
// cancelled.
gboolean on_decide_destination(WebKitDownload* download, gchar* suggested, gpointer) {
    const auto log = log::get(app_log_target);
    auto folder = native::download_folder();
    if (!folder) {
        log->warn("could not save a download: {}", folder.error().message());
        webkit_download_cancel(download);
        return TRUE;
    }
    // The suggested name is cleaned first and then made unique within the folder. Together with
    // the disabled overwrite, this means no existing file is replaced.
    const auto path = native::unused_path(*folder, native::safe_file_name(suggested ? suggested : ""));
    // WebKit takes the destination as a file URI. If the path cannot be turned into one, the
    // download is cancelled.
    char* destination = g_filename_to_uri(path.c_str(), nullptr, nullptr);
    if (!destination) {
        log->warn("could not save a download: no address for {}", path.string());
        webkit_download_cancel(download);
        return TRUE;
    }
    webkit_download_set_destination(download, destination);
    g_free(destination);
    return TRUE;
}

void on_download_failed(WebKitDownload* download, GError* error, gpointer) {
    // The marker is set before anything else, so the finished handler skips its success log for
    // every failure, cancellations included.
    g_object_set_data(G_OBJECT(download), download_failed_key, GINT_TO_POINTER(1));
    // Cancellations, including the ones that webkit_download_cancel makes in these handlers, are
    // not logged a second time.
    if (error && g_error_matches(error, WEBKIT_DOWNLOAD_ERROR, WEBKIT_DOWNLOAD_ERROR_CANCELLED_BY_USER)) return;
    log::get(app_log_target)->warn("a download failed: {}", error ? error->message : "unknown error");
}

void on_download_finished(WebKitDownload* download, gpointer) {
    if (g_object_get_data(G_OBJECT(download), download_failed_key)) return;
    const char* destination = webkit_download_get_destination(download);
    char* path = destination ? g_filename_from_uri(destination, nullptr, nullptr) : nullptr;
    // The log shows the local path when the URI converts, and falls back to the raw destination
    // otherwise.
    log::get(app_log_target)->info("saved a download to {}", path ? path : (destination ? destination : ""));
    g_free(path);
}

// Only the console's own files are saved; the view's other downloads are stopped at once.
void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer view) {
    const char* uri = webkit_uri_request_get_uri(webkit_download_get_request(download));
    // The default context is shared, so downloads from any other view are refused here, along with
    // any address that is not a console blob.
    if (webkit_download_get_web_view(download) != view || !uri || !is_console_blob(uri)) {
        log::get(app_log_target)->warn("refused a download that the console did not make");
        webkit_download_cancel(download);
        return;
    }
    webkit_download_set_allow_overwrite(download, FALSE);
    // These handlers are connected per download, only for the downloads that are accepted.
    g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), nullptr);
    g_signal_connect(download, "failed", G_CALLBACK(on_download_failed), nullptr);
    g_signal_connect(download, "finished", G_CALLBACK(on_download_finished), nullptr);
}

// Each WebDriver session drives the existing main view; no second view is ever created.
WebKitWebView* on_automation_create_view(WebKitAutomationSession*, gpointer view) {
    return WEBKIT_WEB_VIEW(view);
}

// The name and version come from the build configuration and are reported to the automation
// session.
void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer view) {
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, std::string(config::product_name).c_str());
    webkit_application_info_set_version(info, config::version.major, config::version.minor, config::version.patch);
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_view), view);
}

// A minimum size is always hinted. A maximum is hinted only when both bounds are set, so a
// max_width without a max_height sets no maximum at all.
void apply_window_settings(GtkWindow* w, const config::WindowConfig& c) {
    gtk_window_set_title(w, std::string(c.title).c_str());
    gtk_window_set_default_size(w, c.width, c.height);
    GdkGeometry geometry{};
    auto hints = GDK_HINT_MIN_SIZE;
    geometry.min_width = c.min_width;
    geometry.min_height = c.min_height;
    if (c.max_width && c.max_height) {
        geometry.max_width = *c.max_width;
        geometry.max_height = *c.max_height;
        hints = static_cast<GdkWindowHints>(hints | GDK_HINT_MAX_SIZE);
    }
    gtk_window_set_geometry_hints(w, nullptr, &geometry, hints);
    if (c.center) gtk_window_set_position(w, GTK_WIN_POS_CENTER);
    gtk_window_set_resizable(w, c.resizable);
    gtk_window_set_deletable(w, c.closable);
    gtk_window_set_decorated(w, c.decorations);
    gtk_window_set_skip_taskbar_hint(w, c.skip_taskbar);
    gtk_window_set_keep_above(w, c.always_on_top);
    gtk_window_set_keep_below(w, c.always_on_bottom);
    gtk_window_set_accept_focus(w, c.focusable);
    gtk_window_set_focus_on_map(w, c.focused);
    if (c.visible_on_all_workspaces) gtk_window_stick(w);
    if (c.maximized) gtk_window_maximize(w);
    if (c.fullscreen) gtk_window_fullscreen(w);
}

WebKitSettings* view_settings(const config::WindowConfig& c) {
    WebKitSettings* s = webkit_settings_new();
    webkit_settings_set_enable_javascript(s, c.scripts);
#ifdef NDEBUG
    constexpr bool devtools_by_default = false;
#else
    constexpr bool devtools_by_default = true;
#endif
    // An explicit devtools setting wins. Otherwise devtools are on in builds without NDEBUG and
    // off in release builds.
    webkit_settings_set_enable_developer_extras(s, c.devtools.value_or(devtools_by_default));
    // Page scripts cannot open windows on their own, and file URLs get no extra access.
    webkit_settings_set_javascript_can_open_windows_automatically(s, FALSE);
    webkit_settings_set_allow_file_access_from_file_urls(s, FALSE);
    webkit_settings_set_allow_universal_access_from_file_urls(s, FALSE);
    return s;
}

}  // namespace

std::string console_url(std::string_view page) {
    std::string url(app_origin);
    url += '/';
    url += page;
    return url;
}

bool is_console_address(std::string_view uri) {
    return uri == app_origin || (uri.starts_with(app_origin) && uri.substr(app_origin.size()).starts_with('/'));
}

bool is_console_blob(std::string_view uri) {
    constexpr std::string_view blob = "blob:";
    return uri.starts_with(blob) && is_console_address(uri.substr(blob.size()));
}

MainWindow& MainWindow::create(const config::WindowConfig& c, const Dispatcher& dispatcher, WindowOptions options) {
    auto* self = new MainWindow();  // lives until the process ends

    WebKitWebContext* context = webkit_web_context_get_default();
    // The scheme is registered on the default context before any view loads, so the first page
    // load already reaches serve_console.
    webkit_web_context_register_uri_scheme(context, app_scheme.data(), serve_console, nullptr, nullptr);
    // Marks the app scheme as secure in the context's security manager.
    webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(context),
                                                          app_scheme.data());

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    // Injected into the top frame at document start, so window.quorvex exists before any of the
    // page's own scripts run.
    WebKitUserScript* script =
        webkit_user_script_new(bridge_script, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
    // The detail after "::" selects the messages for one handler name. That name must match both
    // the registration below and the bridge script's messageHandlers.quorvex. The const_cast only
    // fits gpointer; on_invoke reads the dispatcher as const.
    g_signal_connect(content, "script-message-with-reply-received::quorvex", G_CALLBACK(on_invoke),
                     const_cast<Dispatcher*>(&dispatcher));
    webkit_user_content_manager_register_script_message_handler_with_reply(content, "quorvex", nullptr);
    // The signal handler keeps this pointer for as long as the content manager lives, so it is
    // never freed.
    auto* dialogs = new DialogHost();  // lives until the process ends
    if (options.automation) {
        // An unset or empty variable leaves answers empty, and real dialogs are shown even in
        // automation runs.
        if (const char* folder = g_getenv(automation_dialogs_variable.data()); folder && *folder) {
            dialogs->answers = folder;
            log::get(app_log_target)->info("file dialogs answered from {}", folder);
        }
    }
    g_signal_connect(content, "script-message-with-reply-received::quorvexDialog", G_CALLBACK(on_dialog), dialogs);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, "quorvexDialog", nullptr);

    WebKitSettings* settings = view_settings(c);
    // The context, content manager, settings and automation flag are all given at construction, so
    // the view starts with the scheme, the bridge script and the handlers already in place.
    self->view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                               content, "settings", settings, "is-controlled-by-automation",
                                               options.automation ? TRUE : FALSE, nullptr));
    // The view holds its own references to the settings and the content manager, so the local ones
    // are dropped.
    g_object_unref(settings);
    g_object_unref(content);
    g_signal_connect(self->view_, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
    // download-started is a context signal. The view is passed along so on_download_started can
    // refuse downloads from other views.
    g_signal_connect(context, "download-started", G_CALLBACK(on_download_started), self->view_);

    if (options.automation) {
        // WebDriver may connect only when the automation option is set.
        webkit_web_context_set_automation_allowed(context, TRUE);
        g_signal_connect(context, "automation-started", G_CALLBACK(on_automation_started), self->view_);
    }

    self->window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    dialogs->window = self->window_;
    apply_window_settings(self->window_, c);
    gtk_container_add(GTK_CONTAINER(self->window_), GTK_WIDGET(self->view_));
    // Destroying the window ends the GTK main loop.
    g_signal_connect(self->window_, "destroy", G_CALLBACK(gtk_main_quit), nullptr);

    webkit_web_view_load_uri(self->view_, console_url(c.url).c_str());
    gtk_widget_show_all(GTK_WIDGET(self->window_));
    // The window is shown and then hidden, so an invisible window is still fully built while the
    // page loads.
    if (!c.visible) gtk_widget_hide(GTK_WIDGET(self->window_));
    // The object is never deleted, so the reference stays valid for the rest of the process.
    return *self;
}

}  // namespace quorvex::app
