#include "window.hpp"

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

// Defines window.quorvex.invoke(name, args) on every console page. A user script is not
// subject to the page's policy, and the page cannot replace or reconfigure it.
constexpr const char* bridge_script = R"js((() => {
  const handler = window.webkit.messageHandlers.quorvex;
  const text = (e) => (e instanceof Error ? e.message : String(e));
  const invoke = (name, args) =>
    handler.postMessage(JSON.stringify({ name: String(name), args: args ?? {} })).then(
      (answer) => JSON.parse(answer),
      (e) => { throw text(e); });
  Object.defineProperty(window, "quorvex", {
    value: Object.freeze({ invoke }), writable: false, configurable: false, enumerable: false });
})();)js";

constexpr const char* empty_console_page =
    "<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\"><title>Brindlewax Quorvex</title></head>"
    "<body><p>The admin console is not part of this build.</p></body></html>";

void finish(WebKitURISchemeRequest* request, int status, std::string_view content_type, std::string body) {
    auto* owned = new std::string(std::move(body));
    GBytes* bytes = g_bytes_new_with_free_func(owned->data(), owned->size(),
                                               [](gpointer p) { delete static_cast<std::string*>(p); }, owned);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
    webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), nullptr);
    webkit_uri_scheme_response_set_content_type(response, std::string(content_type).c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    // The response's own content type is dropped once headers are set: without it here,
    // nosniff makes the engine refuse the style sheet.
    soup_message_headers_append(headers, "Content-Type", std::string(content_type).c_str());
    soup_message_headers_append(headers, "Content-Security-Policy", std::string(console_csp).c_str());
    soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
    soup_message_headers_append(headers, "Cache-Control", "no-store");
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

// Each request decompresses its file afresh; nothing is cached.
void serve_console(WebKitURISchemeRequest* request, gpointer) {
    const std::string_view uri = webkit_uri_scheme_request_get_uri(request);
    const char* raw_path = webkit_uri_scheme_request_get_path(request);
    std::string path = raw_path && *raw_path ? raw_path : "/";
    if (path == "/") path = "/index.html";

    if (!is_console_address(uri)) return finish(request, 403, "text/plain; charset=utf-8", "forbidden");
    if (console_assets().empty() && path == "/index.html")
        return finish(request, 200, "text/html; charset=utf-8", empty_console_page);
    const ConsoleAsset* asset = console_asset(path);
    if (!asset) return finish(request, 404, "text/plain; charset=utf-8", "not found");
    auto body = decompress_console_asset(*asset);
    if (!body) {
        log::get(app_log_target)->error("console file {} could not be read: {}", path, body.error().full());
        return finish(request, 500, "text/plain; charset=utf-8", "console file could not be read");
    }
    finish(request, 200, console_content_type(path), std::move(*body));
}

// Keeps the message's reply and the script context it came from until the answer exists.
struct PendingReply {
    WebKitScriptMessageReply* reply;
    JSCContext* context;

    PendingReply(WebKitScriptMessageReply* r, JSCContext* c)
        : reply(webkit_script_message_reply_ref(r)), context(JSC_CONTEXT(g_object_ref(c))) {}
    PendingReply(const PendingReply&) = delete;
    PendingReply& operator=(const PendingReply&) = delete;
    ~PendingReply() {
        webkit_script_message_reply_unref(reply);
        g_object_unref(context);
    }

    void answer(const Answer& a) {
        if (!a) {
            webkit_script_message_reply_return_error_message(reply, a.error().message().c_str());
            return;
        }
        JSCValue* value = jsc_value_new_string(context, a->text().c_str());
        webkit_script_message_reply_return_value(reply, value);
        g_object_unref(value);
    }
};

gboolean on_invoke(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply, gpointer data) {
    const auto& dispatcher = *static_cast<const Dispatcher*>(data);
    if (!jsc_value_is_string(message)) {
        webkit_script_message_reply_return_error_message(reply, "invalid command message");
        return TRUE;
    }
    char* raw = jsc_value_to_string(message);
    auto parsed = parse_json(raw);
    g_free(raw);
    if (!parsed || !parsed->is_object() || !parsed->contains("name") || !(*parsed)["name"].is_string()) {
        webkit_script_message_reply_return_error_message(reply, "invalid command message");
        return TRUE;
    }
    const std::string name = (*parsed)["name"].get<std::string>();
    nlohmann::json args = parsed->value("args", nlohmann::json::object());
    if (args.is_null()) args = nlohmann::json::object();

    auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(message));
    const bool handled = dispatcher.invoke(name, std::move(args), [pending](Answer a) { pending->answer(a); });
    if (!handled) webkit_script_message_reply_return_error_message(reply, command_not_found_text.data());
    return TRUE;
}

// The main view stays on the console; outside addresses go to the system's handler and
// everything else is dropped.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
        return FALSE;
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    const std::string_view target = uri ? uri : "";
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && is_console_address(target)) {
        webkit_policy_decision_use(decision);
        return TRUE;
    }
    webkit_policy_decision_ignore(decision);
    if (native::is_external_address(target)) {
        native::open_external(std::string(target));
    } else if (!is_console_address(target)) {
        log::get(app_log_target)->warn("refused to leave the console for an address outside the app scheme");
    }
    return TRUE;
}

WebKitWebView* on_automation_create_view(WebKitAutomationSession*, gpointer view) {
    return WEBKIT_WEB_VIEW(view);
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer view) {
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, std::string(config::product_name).c_str());
    webkit_application_info_set_version(info, config::version.major, config::version.minor, config::version.patch);
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_view), view);
}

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
    webkit_settings_set_enable_developer_extras(s, c.devtools.value_or(devtools_by_default));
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

MainWindow& MainWindow::create(const config::WindowConfig& c, const Dispatcher& dispatcher, WindowOptions options) {
    auto* self = new MainWindow();  // lives until the process ends

    WebKitWebContext* context = webkit_web_context_get_default();
    webkit_web_context_register_uri_scheme(context, app_scheme.data(), serve_console, nullptr, nullptr);
    webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(context),
                                                          app_scheme.data());

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    WebKitUserScript* script =
        webkit_user_script_new(bridge_script, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
    g_signal_connect(content, "script-message-with-reply-received::quorvex", G_CALLBACK(on_invoke),
                     const_cast<Dispatcher*>(&dispatcher));
    webkit_user_content_manager_register_script_message_handler_with_reply(content, "quorvex", nullptr);

    WebKitSettings* settings = view_settings(c);
    self->view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                               content, "settings", settings, "is-controlled-by-automation",
                                               options.automation ? TRUE : FALSE, nullptr));
    g_object_unref(settings);
    g_object_unref(content);
    g_signal_connect(self->view_, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);

    if (options.automation) {
        webkit_web_context_set_automation_allowed(context, TRUE);
        g_signal_connect(context, "automation-started", G_CALLBACK(on_automation_started), self->view_);
    }

    self->window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    apply_window_settings(self->window_, c);
    gtk_container_add(GTK_CONTAINER(self->window_), GTK_WIDGET(self->view_));
    g_signal_connect(self->window_, "destroy", G_CALLBACK(gtk_main_quit), nullptr);

    webkit_web_view_load_uri(self->view_, console_url(c.url).c_str());
    gtk_widget_show_all(GTK_WIDGET(self->window_));
    if (!c.visible) gtk_widget_hide(GTK_WIDGET(self->window_));
    return *self;
}

}  // namespace quorvex::app
