/*
 * Checks the embedded console asset map against the built front-end folder on disk: each file
 * under the dist folder must appear under its "/"-prefixed relative key, in sorted order, and
 * decompress to the same bytes. Further tests cover exact-key lookup, content type chosen by file
 * extension, a separate buffer for each decompression, brotli decoding from empty to
 * multi-megabyte inputs, and corrupt input failing with an error that names the key. The helpers
 * read files and compress test data with the library encoder, so the decoder tests do not depend
 * on the generated map. Two tests skip when the console has not been built.
 */
#include "console_assets.hpp"

#include <brotli/encode.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config.hpp"

namespace quorvex::app {
namespace {

namespace fs = std::filesystem;

// The folder the map was built from (absolute; set by the build).
const fs::path dist = QUORVEX_CONSOLE_DIST;

// Reading in binary mode keeps line endings untranslated; a missing file gives an empty string
// because the stream just fails.
std::string read_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Each key is "/" plus the path relative to dist with forward slashes, so dist/assets/a.js becomes
// "/assets/a.js". The std::map keeps the keys sorted, which the comparison with the asset list
// relies on. A missing folder gives an empty map.
std::map<std::string, std::string> dist_files() {
    std::map<std::string, std::string> files;
    if (!fs::is_directory(dist)) return files;
    for (const auto& entry : fs::recursive_directory_iterator(dist))
        if (entry.is_regular_file())
            files["/" + entry.path().lexically_relative(dist).generic_string()] = read_bytes(entry.path());
    return files;
}

std::string compress(std::string_view bytes) {
    // The buffer is sized to the encoder's worst-case bound so one call always fits; size is
    // passed in as capacity, comes back as the written length, and resize then trims the buffer.
    std::string out(BrotliEncoderMaxCompressedSize(bytes.size()), '\0');
    std::size_t size = out.size();
    EXPECT_TRUE(BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, bytes.size(),
                                      reinterpret_cast<const std::uint8_t*>(bytes.data()), &size,
                                      reinterpret_cast<std::uint8_t*>(out.data())));
    out.resize(size);
    return out;
}

std::string start_page() {
    const auto* page = console_asset("/index.html");
    // Without an index page the result is empty, so the later find checks fail instead of
    // dereferencing null.
    if (page == nullptr) return {};
    auto bytes = decompress_console_asset(*page);
    EXPECT_TRUE(bytes.has_value());
    return bytes.value_or("");
}

TEST(ConsoleAssets, HoldsEveryBuiltFileByteForByte) {
    const auto files = dist_files();
    const auto assets = console_assets();
    // The map must already be sorted by key; comparing key vectors then checks both the set of
    // keys and their order against the folder listing.
    EXPECT_TRUE(std::ranges::is_sorted(assets, {}, &ConsoleAsset::key));

    std::vector<std::string> keys;
    for (const auto& asset : assets) keys.emplace_back(asset.key);
    std::vector<std::string> expected;
    for (const auto& [key, _] : files) expected.push_back(key);
    ASSERT_EQ(keys, expected);

    for (const auto& asset : assets) {
        const auto bytes = decompress_console_asset(asset);
        ASSERT_TRUE(bytes.has_value()) << asset.key << ": " << bytes.error().message();
        EXPECT_TRUE(*bytes == files.at(std::string(asset.key))) << asset.key;
        // Lookup must return a pointer to that very entry in the map.
        EXPECT_EQ(console_asset(asset.key), &asset);
    }
}

TEST(ConsoleAssets, StartPageLoadsScriptAndStyleSheetFromTheMap) {
    if (!fs::exists(dist / "index.html")) GTEST_SKIP() << "the console is not built: " << dist;
    const std::string page = start_page();
    EXPECT_NE(page.find("<!doctype html>"), std::string::npos);
    EXPECT_NE(page.find("<html lang=\"en\">"), std::string::npos);
    EXPECT_NE(page.find("<title>" + std::string(config::main_window.title) + "</title>"), std::string::npos);
    EXPECT_NE(page.find("<div id=\"root\"></div>"), std::string::npos);
    EXPECT_EQ(console_content_type("/index.html"), "text/html");

    // Group 1 captures the src or href value. The page uses "./assets/" relative paths, and
    // dropping the leading dot turns "./assets/x.js" into the map key "/assets/x.js".
    const std::regex script(R"re(<script type="module"[^>]* src="([^"]+)")re");
    const std::regex style(R"re(<link rel="stylesheet"[^>]* href="([^"]+)")re");
    for (const auto& [pattern, type] : {std::pair{&script, "text/javascript"}, std::pair{&style, "text/css"}}) {
        std::smatch match;
        ASSERT_TRUE(std::regex_search(page, match, *pattern)) << type;
        const std::string path = match[1];
        ASSERT_TRUE(path.starts_with("./assets/")) << path;
        const std::string key = path.substr(1);
        EXPECT_NE(console_asset(key), nullptr) << key;
        EXPECT_EQ(console_content_type(key), type);
    }
}

TEST(ConsoleAssets, LooksUpExactKeysOnly) {
    // Lookup does no normalisation: other letter case, trailing or doubled slashes, backslashes,
    // trailing spaces, a missing leading slash and bare directory names all miss.
    for (const std::string_view key :
         {"", "/", "index.html", "/INDEX.HTML", "/index.htm", "/index.html/", "//index.html", "/index.html ",
          "\\index.html", "/assets", "/assets/", "/missing.js"})
        EXPECT_EQ(console_asset(key), nullptr) << '"' << key << '"';
}

TEST(ConsoleAssets, ContentTypeByExtension) {
    // The extension matches case-insensitively ("/LOGO.PNG"), while a dot in a directory name
    // ("/assets.d/file") or a leading-dot name ("/.hidden") is not treated as an extension and
    // gets the octet-stream fallback.
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"/index.html", "text/html"},
        {"/assets/index-ab12.js", "text/javascript"},
        {"/assets/index-ab12.css", "text/css"},
        {"/logo.png", "image/png"},
        {"/LOGO.PNG", "image/png"},
        {"/icon.svg", "image/svg+xml"},
        {"/favicon.ico", "image/x-icon"},
        {"/manifest.json", "application/json"},
        {"/assets/KaTeX_Main-Regular.woff2", "font/woff2"},
        {"/assets/KaTeX_Main-Regular.woff", "application/font-woff"},
        {"/assets/KaTeX_Main-Regular.ttf", "font/ttf"},
        {"/file.unknown", "application/octet-stream"},
        {"/no-extension", "application/octet-stream"},
        {"/assets.d/file", "application/octet-stream"},
        {"/.hidden", "application/octet-stream"},
    };
    for (const auto& [key, type] : cases) EXPECT_EQ(console_content_type(key), type) << key;
}

TEST(ConsoleAssets, EveryDecompressionIsAFreshCopy) {
    if (console_assets().empty()) GTEST_SKIP() << "the console is not built: " << dist;
    const ConsoleAsset& asset = console_assets().front();
    const auto first = decompress_console_asset(asset);
    const auto second = decompress_console_asset(asset);
    ASSERT_TRUE(first.has_value() && second.has_value());
    EXPECT_EQ(*first, *second);
    // Equal contents in distinct buffers mean a caller can change one result without affecting the
    // map or any other caller.
    EXPECT_NE(first->data(), second->data());
}

TEST(ConsoleAssets, DecompressesAnySize) {
    // Highly compressible input makes the output outgrow its first guess many times.
    for (const std::string& bytes : {std::string(), std::string("x"), std::string(3'000'000, 'a')}) {
        const std::string packed = compress(bytes);
        // The asset is built inline from a key and brotli bytes, so the decoder is tested apart
        // from the generated map.
        const auto out = decompress_console_asset({"/file", packed});
        ASSERT_TRUE(out.has_value()) << out.error().message();
        EXPECT_TRUE(*out == bytes) << bytes.size();
    }
}

TEST(ConsoleAssets, BrokenEntriesFailWithTheirKey) {
    const std::string packed = compress(std::string(10'000, 'q'));
    // Garbage, a stream cut in half, and a valid stream with extra bytes after it must all fail,
    // so the decoder has to reject data past the end of the stream.
    const std::string cases[] = {
        "not brotli at all",
        packed.substr(0, packed.size() / 2),
        packed + "trailing",
    };
    for (const auto& brotli : cases) {
        const auto out = decompress_console_asset({"/assets/broken.js", brotli});
        ASSERT_FALSE(out.has_value()) << brotli.size();
        EXPECT_EQ(out.error().message(), "decompress /assets/broken.js");
        // A chain of two means the message naming the key wraps exactly one underlying cause.
        EXPECT_EQ(out.error().chain().size(), 2u);
    }
}

}  // namespace
}  // namespace quorvex::app
