/*
 * Defines the configuration values that need code rather than plain constants: the updater's JSON
 * settings block, the main window's grant list and the cloud endpoint. All are built from the
 * constants in config.hpp. The only outside input is the one environment variable read for the
 * endpoint.
 */
#include "config.hpp"

#include <cstdlib>

#include "lib/text.hpp"

namespace quorvex::app::config {

// Builds the updater block: "active" and "dialog" set to true, and "endpoints" as a one-element
// array holding update_endpoint. The {{target}}, {{arch}} and {{current_version}} placeholders are
// left unexpanded here. The public key text is copied as is.
nlohmann::json updater_settings() {
    return {{"active", true},
            {"dialog", true},
            {"endpoints", nlohmann::json::array({std::string(update_endpoint)})},
            {"pubkey", std::string(update_pubkey)}};
}

// "app_version" stands for the query of the window shell's own version.
const std::array<Grant, 102> main_window_grants = {{
    // app
    {"app", "bundle_type"}, {"app", "identifier"}, {"app", "name"}, {"app", "register_listener"},
    {"app", "remove_listener"}, {"app", "supports_multiple_windows"}, {"app", "version"},
    {"app", "app_version"},
    // dialog
    {"dialog", "message"}, {"dialog", "open"}, {"dialog", "save"},
    // event
    {"event", "emit"}, {"event", "emit_to"}, {"event", "listen"}, {"event", "unlisten"},
    // image
    {"image", "from_bytes"}, {"image", "from_path"}, {"image", "new"}, {"image", "rgba"}, {"image", "size"},
    // menu
    {"menu", "append"}, {"menu", "create_default"}, {"menu", "get"}, {"menu", "insert"},
    {"menu", "is_checked"}, {"menu", "is_enabled"}, {"menu", "items"}, {"menu", "new"}, {"menu", "popup"},
    {"menu", "prepend"}, {"menu", "remove"}, {"menu", "remove_at"}, {"menu", "set_accelerator"},
    {"menu", "set_as_app_menu"}, {"menu", "set_as_help_menu_for_nsapp"}, {"menu", "set_as_window_menu"},
    {"menu", "set_as_windows_menu_for_nsapp"}, {"menu", "set_checked"}, {"menu", "set_enabled"},
    {"menu", "set_icon"}, {"menu", "set_text"}, {"menu", "text"},
    // path
    {"path", "basename"}, {"path", "dirname"}, {"path", "extname"}, {"path", "is_absolute"}, {"path", "join"},
    {"path", "normalize"}, {"path", "resolve"}, {"path", "resolve_directory"},
    // process
    {"process", "restart"},
    // resources
    {"resources", "close"},
    // shell
    {"shell", "open"},
    // tray
    {"tray", "get_by_id"}, {"tray", "new"}, {"tray", "remove_by_id"}, {"tray", "set_icon"},
    {"tray", "set_icon_as_template"}, {"tray", "set_icon_with_as_template"}, {"tray", "set_menu"},
    {"tray", "set_show_menu_on_left_click"}, {"tray", "set_temp_dir_path"}, {"tray", "set_title"},
    {"tray", "set_tooltip"}, {"tray", "set_visible"},
    // updater
    {"updater", "check"}, {"updater", "download"}, {"updater", "download_and_install"},
    {"updater", "install"},
    // webview
    {"webview", "get_all_webviews"}, {"webview", "internal_toggle_devtools"}, {"webview", "webview_position"},
    {"webview", "webview_size"},
    // window
    {"window", "activity_name"}, {"window", "available_monitors"}, {"window", "current_monitor"},
    {"window", "cursor_position"}, {"window", "get_all_windows"}, {"window", "inner_position"},
    {"window", "inner_size"}, {"window", "internal_toggle_maximize"}, {"window", "is_always_on_top"},
    {"window", "is_closable"}, {"window", "is_decorated"}, {"window", "is_enabled"}, {"window", "is_focused"},
    {"window", "is_fullscreen"}, {"window", "is_maximizable"}, {"window", "is_maximized"},
    {"window", "is_minimizable"}, {"window", "is_minimized"}, {"window", "is_resizable"},
    {"window", "is_visible"}, {"window", "monitor_from_point"}, {"window", "outer_position"},
    {"window", "outer_size"}, {"window", "primary_monitor"}, {"window", "scale_factor"},
    {"window", "scene_identifier"}, {"window", "start_dragging"}, {"window", "theme"}, {"window", "title"},
}};

// Taking the value as a parameter lets the choice be exercised without touching the process
// environment. nullptr, meaning the variable is unset, or bytes that fail the UTF-8 check give the
// default. Anything else is returned verbatim.
std::string cloud_endpoint(const char* variable_value) {
    if (variable_value == nullptr || !is_valid_utf8(variable_value)) return std::string(default_cloud_endpoint);
    return variable_value;
}

// .data() is handed to getenv as a C string. This holds only because the view refers to a string
// literal, which ends in a NUL.
std::string cloud_endpoint_from_env() { return cloud_endpoint(std::getenv(cloud_endpoint_variable.data())); }

}  // namespace quorvex::app::config
