// Text helpers shared by the store and the host.
#pragma once

#include <string>
#include <string_view>

namespace quorvex {

// Strips characters with the Unicode White_Space property from both ends.
// Bytes that are not valid UTF-8 are never stripped.
std::string_view trim_white_space(std::string_view text);

// Strips spaces and tabs from both ends: the white space around HTTP header values and
// list items.
std::string_view trim_spaces_and_tabs(std::string_view text);

// Equality that ignores ASCII letter case only (header and column names).
bool iequals_ascii(std::string_view a, std::string_view b);

bool is_valid_utf8(std::string_view text, std::size_t* bad_at = nullptr);

// "line L column C" of a byte offset, as error texts give a position: lines counted from
// 1, columns as the bytes before the offset on its line.
std::string line_column(std::string_view text, std::size_t offset);

}  // namespace quorvex
