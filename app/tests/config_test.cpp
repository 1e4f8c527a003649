/*
 * Checks the configuration constants against fixed expectations: the identity and package strings,
 * the main window's size and flags, the updater settings and icon list, the main window's
 * permission grants counted per plugin, and how cloud_endpoint picks a URL from an optional
 * variable value. Each test reads the constants straight from the config namespace, so changing
 * any configured value means updating this file too.
 */
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "config.hpp"

namespace quorvex::app::config {
namespace {

TEST(Config, IdentityAndPackage) {
    EXPECT_EQ(product_name, "Brindlewax Quorvex");
    // The version is pinned both as text and as numeric parts, so the two must be changed
    // together.
    EXPECT_EQ(version_text, "2.1.2");
    EXPECT_EQ(version.major, 2);
    EXPECT_EQ(version.minor, 1);
    EXPECT_EQ(version.patch, 2);
    EXPECT_EQ(identifier, "com.brindlewax.quorvex.v2");
    EXPECT_EQ(package_name, "quorvex-v2");
    EXPECT_EQ(package_description, "quorvex v2 \xE2\x80\x94 LAN exam server (admin console shell)");
    EXPECT_EQ(package_authors, "");
    EXPECT_EQ(frontend_dist, "../ui-admin/dist");
    EXPECT_EQ(dev_url, "http://localhost:5173/");
}

TEST(Config, MainWindow) {
    const auto& w = main_window;
    EXPECT_EQ(w.label, "main");
    EXPECT_EQ(w.url, "index.html");
    EXPECT_EQ(w.title, "Brindlewax Quorvex \xE2\x80\x94 Admin Console");
    // Width and height are compared as pairs so a failure prints both numbers; the minimum size of
    // 920x640 stays below the default of 1180x820.
    EXPECT_EQ(std::pair(w.width, w.height), std::pair(1180, 820));
    EXPECT_EQ(std::pair(w.min_width, w.min_height), std::pair(920, 640));
    // An unset maximum means the window can grow without limit.
    EXPECT_FALSE(w.max_width.has_value());
    EXPECT_FALSE(w.max_height.has_value());
    EXPECT_TRUE(w.center && w.resizable && w.maximizable && w.minimizable && w.closable);
    EXPECT_FALSE(w.fullscreen || w.maximized);
    EXPECT_TRUE(w.visible && w.focused && w.focusable && w.decorations && w.shadow);
    EXPECT_FALSE(w.transparent || w.always_on_top || w.always_on_bottom || w.visible_on_all_workspaces);
    EXPECT_FALSE(w.content_protected || w.skip_taskbar);
    EXPECT_TRUE(w.drag_drop);
    EXPECT_FALSE(w.zoom_hotkeys || w.browser_extensions || w.https_scheme || w.incognito);
    EXPECT_TRUE(w.scripts && w.link_preview && w.autofill);
    // Devtools is left unset rather than set to an explicit value.
    EXPECT_FALSE(w.devtools.has_value());
}

TEST(Config, UpdaterSettingsAndIcons) {
    const auto u = updater_settings();
    EXPECT_EQ(u["active"], true);
    EXPECT_EQ(u["dialog"], true);
    ASSERT_EQ(u["endpoints"].size(), 1u);
    const std::string endpoint = u["endpoints"][0];
    EXPECT_TRUE(endpoint.starts_with("https://"));
    EXPECT_TRUE(endpoint.ends_with("/{{target}}/{{arch}}/{{current_version}}"));
    // Only the key's length is pinned, not its content.
    EXPECT_EQ(u["pubkey"].get<std::string>().size(), 31u);
    // Four keys in all, so the settings carry nothing beyond active, dialog, endpoints and pubkey.
    EXPECT_EQ(u.size(), 4u);

    EXPECT_EQ(packaging_icons, (std::array<std::string_view, 5>{"icons/32x32.png", "icons/128x128.png",
                                                                "icons/128x128@2x.png", "icons/icon.icns",
                                                                "icons/icon.ico"}));
}

TEST(Config, MainWindowGrantsPerPlugin) {
    std::map<std::string_view, int> per_plugin;
    for (const auto& g : main_window_grants) ++per_plugin[g.plugin];
    // Exact map equality means adding, removing or moving any grant fails the test; the counts add
    // up to 102 grants.
    const std::map<std::string_view, int> expected = {
        {"app", 8},     {"dialog", 3},    {"event", 4},   {"image", 5},    {"menu", 22},  {"path", 8},  {"process", 1},
        {"resources", 1}, {"shell", 1}, {"tray", 12}, {"updater", 4}, {"webview", 4}, {"window", 29}};
    EXPECT_EQ(per_plugin, expected);
    // No window grant may have an operation beginning with "set_".
    for (const auto& g : main_window_grants)
        EXPECT_FALSE(g.plugin == "window" && g.operation.starts_with("set_")) << "setters stay refused";
}

TEST(Config, CloudEndpointFromTheVariable) {
    struct Case {
        const char* value;
        std::string expected;
    };
    // The cases show the rules: an unset variable gives the default, an empty value stays empty,
    // surrounding spaces are kept untrimmed, and a value with a 0xFF byte (never valid UTF-8)
    // falls back to the default.
    const Case cases[] = {
        {nullptr, std::string(default_cloud_endpoint)},
        {"", ""},
        {"  https://staging.example/graphql/query ", "  https://staging.example/graphql/query "},
        {"https://x\xFF/q", std::string(default_cloud_endpoint)},
    };
    // The failure message prints "(unset)" for the null case, because streaming a null char
    // pointer is undefined.
    for (const auto& c : cases) EXPECT_EQ(cloud_endpoint(c.value), c.expected) << (c.value ? c.value : "(unset)");
    EXPECT_TRUE(default_cloud_endpoint.starts_with("https://"));
    EXPECT_TRUE(default_cloud_endpoint.ends_with("/graphql/query"));
}

}  // namespace
}  // namespace quorvex::app::config
