// The desktop program's compiled-in configuration: identity, the one window, the admin
// console's front-end folder, packaging icons, the self-update settings and the window's
// grants, plus the cloud endpoint's default. Fixed at build time; nothing reads a file.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace quorvex::app::config {

struct Version {
    int major;
    int minor;
    int patch;
};

// Identity and package information.
inline constexpr std::string_view product_name = "Brindlewax Quorvex";
inline constexpr std::string_view version_text = "2.1.2";
inline constexpr Version version{2, 1, 2};
inline constexpr std::string_view identifier = "com.brindlewax.quorvex.v2";  // names the data folder
inline constexpr std::string_view package_name = "quorvex-v2";
inline constexpr std::string_view package_description = "quorvex v2 \u2014 LAN exam server (admin console shell)";
inline constexpr std::string_view package_authors = "";

// Front end. The development address serves development builds only.
inline constexpr std::string_view dev_url = "http://localhost:5173/";
inline constexpr std::string_view frontend_dist = "../ui-admin/dist";  // relative to app/

struct WindowConfig {
    std::string_view label;
    std::string_view url;  // a page of the embedded console
    std::string_view title;
    int width, height;
    int min_width, min_height;
    std::optional<int> max_width, max_height;
    bool center;
    bool resizable, maximizable, minimizable, closable;
    bool fullscreen, maximized;
    bool visible, focused, focusable;
    bool decorations, shadow, transparent;
    bool always_on_top, always_on_bottom, visible_on_all_workspaces;
    bool content_protected, skip_taskbar;
    bool drag_drop;  // the shell's own handling of files dropped on the window
    bool zoom_hotkeys, browser_extensions;
    bool https_scheme;  // false: the plain form of the application scheme
    bool incognito, scripts, link_preview, autofill;
    std::optional<bool> devtools;  // unset: the shell's default for the kind of build
};

inline constexpr WindowConfig main_window{
    .label = "main",
    .url = "index.html",
    .title = "Brindlewax Quorvex \u2014 Admin Console",
    .width = 1180,
    .height = 820,
    .min_width = 920,
    .min_height = 640,
    .max_width = std::nullopt,
    .max_height = std::nullopt,
    .center = true,
    .resizable = true,
    .maximizable = true,
    .minimizable = true,
    .closable = true,
    .fullscreen = false,
    .maximized = false,
    .visible = true,
    .focused = true,
    .focusable = true,
    .decorations = true,
    .shadow = true,
    .transparent = false,
    .always_on_top = false,
    .always_on_bottom = false,
    .visible_on_all_workspaces = false,
    .content_protected = false,
    .skip_taskbar = false,
    .drag_drop = true,
    .zoom_hotkeys = false,
    .browser_extensions = false,
    .https_scheme = false,
    .incognito = false,
    .scripts = true,
    .link_preview = true,
    .autofill = true,
    .devtools = std::nullopt,
};

inline constexpr std::array<std::string_view, 5> packaging_icons = {
    "icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns", "icons/icon.ico"};

// Self-update: the updater reads "endpoints" and "pubkey" only. The key is a placeholder
// until a real Ed25519 key is issued, so no update can be verified before then.
inline constexpr std::string_view update_endpoint =
    "https://updates.brindlewax.com/quorvex-v2/{{target}}/{{arch}}/{{current_version}}";
inline constexpr std::string_view update_pubkey = "REPLACE_WITH_ED25519_PUBLIC_KEY";
nlohmann::json updater_settings();

// Operations of the window shell granted to the window "main", for local content only.
struct Grant {
    std::string_view plugin;
    std::string_view operation;
};
extern const std::array<Grant, 102> main_window_grants;

// The cloud endpoint: BRINDLEWAX_API exactly as set (an empty value stays empty), or the
// default when it is absent or not valid UTF-8.
inline constexpr std::string_view cloud_endpoint_variable = "BRINDLEWAX_API";
inline constexpr std::string_view default_cloud_endpoint = "https://api.brindlewax.com/graphql/query";
std::string cloud_endpoint(const char* variable_value);
std::string cloud_endpoint_from_env();

}  // namespace quorvex::app::config
