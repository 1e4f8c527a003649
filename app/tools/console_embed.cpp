// Build-time tool: compresses every file of the admin console's build folder with Brotli
// and writes a C++ source holding them as the console asset map (src/console_assets.hpp).
//
//   console_embed <dist folder> <output .cpp>
//
// A missing folder gives an empty map, so the program builds before the console does.
#include <brotli/encode.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "lib/error.hpp"

namespace fs = std::filesystem;
using quorvex::Result;
using quorvex::fail;

namespace {

struct Entry {
    std::string key;  // "/" + path relative to the folder
    std::string brotli;
};

Result<std::string> read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (!in && !in.eof()) return fail("read " + path.string());
    return bytes;
}

Result<std::string> compress(const std::string& bytes) {
    std::string out(BrotliEncoderMaxCompressedSize(bytes.size()), '\0');
    std::size_t size = out.size();
    if (out.empty() ||
        !BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, bytes.size(),
                               reinterpret_cast<const std::uint8_t*>(bytes.data()), &size,
                               reinterpret_cast<std::uint8_t*>(out.data())))
        return fail("brotli compression failed");
    out.resize(size);
    return out;
}

Result<std::vector<Entry>> collect(const fs::path& dist) {
    std::vector<Entry> entries;
    std::error_code ec;
    if (!fs::is_directory(dist, ec)) return entries;
    for (fs::recursive_directory_iterator it(dist, ec), end; !ec && it != end; it.increment(ec)) {
        if (!it->is_regular_file()) continue;
        auto bytes = read_file(it->path());
        if (!bytes) return fail(std::move(bytes.error()));
        auto packed = compress(*bytes);
        if (!packed) return fail("compress " + it->path().string());
        entries.push_back({"/" + it->path().lexically_relative(dist).generic_string(), std::move(*packed)});
    }
    if (ec) return fail("list " + dist.string() + ": " + ec.message());
    // Byte order, the order lookups compare in.
    std::ranges::sort(entries, {}, &Entry::key);
    return entries;
}

// Contents become \x escapes, which the compiler reads far faster than lists of numbers.
std::string data_literal(std::string_view bytes) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string out = "\"";
    std::size_t column = 0;
    for (const char c : bytes) {
        const auto b = static_cast<unsigned char>(c);
        out += "\\x";
        out += hex[b >> 4];
        out += hex[b & 15];
        // Adjacent literals join; a new line every 64 bytes keeps the file readable.
        if (++column % 64 == 0 && column < bytes.size()) out += "\"\n\"";
    }
    return out + "\"";
}

// Keys stay readable; other bytes become three-digit octal escapes, which, unlike \x,
// cannot swallow a following character.
std::string key_literal(std::string_view key) {
    std::string out = "\"";
    for (const char c : key) {
        const auto b = static_cast<unsigned char>(c);
        if (b >= 0x20 && b < 0x7f && c != '"' && c != '\\' && c != '?') {
            out += c;
        } else {
            out += '\\';
            out += static_cast<char>('0' + (b >> 6));
            out += static_cast<char>('0' + ((b >> 3) & 7));
            out += static_cast<char>('0' + (b & 7));
        }
    }
    return out + "\"";
}

std::string render(const std::vector<Entry>& entries) {
    std::string out =
        "// Generated at build time by console_embed; do not edit.\n"
        "#include \"console_assets.hpp\"\n\n"
        "namespace quorvex::app {\n\n";
    if (entries.empty())
        return out +
               "std::span<const ConsoleAsset> console_assets() { return {}; }\n\n"
               "}  // namespace quorvex::app\n";
    out += "namespace {\n\n";
    for (std::size_t i = 0; i < entries.size(); ++i)
        out += "constexpr char data_" + std::to_string(i) + "[] =\n" + data_literal(entries[i].brotli) + ";\n\n";
    out += "constexpr ConsoleAsset table[] = {\n";
    for (std::size_t i = 0; i < entries.size(); ++i)
        out += "    {" + key_literal(entries[i].key) + ", {data_" + std::to_string(i) + ", " +
               std::to_string(entries[i].brotli.size()) + "}},\n";
    out += "};\n\n}  // namespace\n\n"
           "std::span<const ConsoleAsset> console_assets() { return table; }\n\n"
           "}  // namespace quorvex::app\n";
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: console_embed <dist folder> <output .cpp>\n");
        return 2;
    }
    const auto entries = collect(argv[1]);
    if (!entries) {
        std::fprintf(stderr, "console_embed: %s\n", entries.error().message().c_str());
        return 1;
    }
    std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
    out << render(*entries);
    out.close();
    if (!out) {
        std::fprintf(stderr, "console_embed: cannot write %s\n", argv[2]);
        return 1;
    }
    return 0;
}
