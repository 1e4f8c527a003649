/*
 * Byte-level helpers over UTF-8 text. decode validates one sequence strictly, and both
 * trim_white_space and is_valid_utf8 depend on it, so malformed bytes stop trimming and fail
 * validation. The ASCII helpers work on single bytes and never decode.
 */
#include "lib/text.hpp"

#include <cstdint>

#include <fmt/format.h>

namespace quorvex {
namespace {

// The code points with the Unicode White_Space property; the U+2000 to U+200A run is caught by the
// default branch.
bool is_white_space(char32_t c) {
    switch (c) {
        case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0:
        case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
            return true;
        default:
            return c >= 0x2000 && c <= 0x200A;
    }
}

// Decodes one well-formed UTF-8 sequence at text[i]; returns its length, 0 if malformed.
std::size_t decode(std::string_view text, std::size_t i, char32_t& out) {
    const auto b0 = static_cast<unsigned char>(text[i]);
    std::size_t len;
    char32_t c;
    if (b0 < 0x80) { out = b0; return 1; }
    // Lead bytes C0 and C1 are refused here because they could only begin overlong two-byte forms;
    // three- and four-byte overlongs are caught once the value is assembled.
    if (b0 >= 0xC2 && b0 <= 0xDF) { len = 2; c = b0 & 0x1F; }
    else if (b0 >= 0xE0 && b0 <= 0xEF) { len = 3; c = b0 & 0x0F; }
    else if (b0 >= 0xF0 && b0 <= 0xF4) { len = 4; c = b0 & 0x07; }
    else return 0;
    // A sequence cut off by the end of the text counts as malformed.
    if (i + len > text.size()) return 0;
    for (std::size_t k = 1; k < len; ++k) {
        const auto b = static_cast<unsigned char>(text[i + k]);
        if ((b & 0xC0) != 0x80) return 0;
        c = (c << 6) | (b & 0x3F);
    }
    // Overlong forms, surrogates and values above U+10FFFF.
    if ((len == 3 && c < 0x800) || (len == 4 && (c < 0x10000 || c > 0x10FFFF)) ||
        (c >= 0xD800 && c <= 0xDFFF))
        return 0;
    out = c;
    return len;
}

// Start of the last code point that ends at `end` (exclusive), or npos.
std::size_t last_start(std::string_view text, std::size_t end) {
    // Steps back over at most four bytes to the first one that is not a continuation byte
    // (10xxxxxx); four continuation bytes in a row leave no valid start, hence npos.
    std::size_t i = end;
    for (int k = 0; k < 4 && i > 0; ++k) {
        --i;
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) return i;
    }
    return std::string_view::npos;
}

}  // namespace

std::string_view trim_white_space(std::string_view text) {
    std::size_t begin = 0, end = text.size();
    char32_t c;
    while (begin < end) {
        const std::size_t n = decode(text, begin, c);
        if (n == 0 || !is_white_space(c)) break;
        begin += n;
    }
    // The back scan accepts a code point only if its decoded length reaches exactly to end.
    // Example: "a" then bytes E3 80 80: last_start(4) returns 1, decode gives length 3 = 4 - 1 and
    // U+3000 is white space, so end becomes 1.
    while (end > begin) {
        const std::size_t s = last_start(text, end);
        // s < begin stops the back scan from reaching into bytes the front scan already removed.
        if (s == std::string_view::npos || s < begin) break;
        const std::size_t n = decode(text, s, c);
        if (n != end - s || !is_white_space(c)) break;
        end = s;
    }
    return text.substr(begin, end - begin);
}

std::string_view trim_spaces_and_tabs(std::string_view text) {
    const auto begin = text.find_first_not_of(" \t");
    // Input made only of spaces and tabs, or empty input, gives an empty view.
    if (begin == std::string_view::npos) return {};
    return text.substr(begin, text.find_last_not_of(" \t") - begin + 1);
}

bool iequals_ascii(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

// bad_at receives the offset of the byte that starts the first malformed sequence and is left
// untouched when the text is valid.
bool is_valid_utf8(std::string_view text, std::size_t* bad_at) {
    char32_t c;
    for (std::size_t i = 0; i < text.size();) {
        if (static_cast<unsigned char>(text[i]) < 0x80) {  // ASCII, the common case, byte by byte
            ++i;
            continue;
        }
        const std::size_t n = decode(text, i, c);
        if (n == 0) {
            if (bad_at) *bad_at = i;
            return false;
        }
        i += n;
    }
    return true;
}

std::string line_column(std::string_view text, std::size_t offset) {
    std::size_t line = 1, column = 0;
    for (std::size_t i = 0; i < offset && i < text.size(); ++i) {
        if (text[i] == '\n') {
            ++line;
            column = 0;
        } else {
            ++column;
        }
    }
    return fmt::format("line {} column {}", line, column);
}

}  // namespace quorvex
