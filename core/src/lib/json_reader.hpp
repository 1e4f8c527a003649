// The one strict JSON reader. Text is parsed into a value that refuses repeated keys
// and reports syntax faults with their line and column; records are then read from
// values with the error texts every reader shares ("missing field `id`",
// "invalid type: string \"x\", expected a boolean", ...).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/error.hpp"

namespace quorvex {

using Json = nlohmann::json;

enum class Trailing {
    refuse,  // only white space may follow the value
    ignore,  // text after the first complete value is not examined
};

struct JsonParseError {
    enum class Kind {
        syntax,
        duplicate_key,
        too_large,  // past ParseOptions::max_shape_bytes
        stopped,    // a streamed element's receiver asked to stop
    } kind;
    std::string message;  // description with " at line L column C"
};

// Arrays and objects nested deeper than this are refused as a syntax fault.
inline constexpr std::size_t max_json_depth = 128;

// What a reader of untrusted text asks of the parse beyond the text itself.
struct ParseOptions {
    Trailing trailing = Trailing::refuse;
    // Most bytes the value may take for its shape (containers, members, value slots; the
    // strings' own bytes aside), so the value stays within a small multiple of its text.
    std::optional<std::size_t> max_shape_bytes;
    // The elements of one array, handed over one at a time as each completes instead of
    // being kept, so a long list is never held whole: the array that is the value of `key`
    // in a top-level object, or the one at `index` of a top-level array, or with `whole` the
    // text's own value when it is an array. The array stays in the parsed value, empty.
    // `element` returning false stops the parse.
    struct Stream {
        std::string key;
        std::size_t index = 0;
        std::function<bool(Json&&)> element;
        bool whole = false;
    };
    std::optional<Stream> stream;
};

// Parses JSON text; a key repeated within one object is refused.
std::expected<Json, JsonParseError> parse_json(std::string_view text, Trailing trailing = Trailing::refuse);
std::expected<Json, JsonParseError> parse_json(std::string_view text, const ParseOptions& options);

namespace json_read {

// What a value is, in the words of the error texts ("integer `5`", "map", ...).
std::string describe(const Json& found);

Error invalid_type(const Json& found, std::string_view expected);
Error invalid_length(std::size_t length, std::string_view expected);
Error missing_field(std::string_view key);
Error duplicate_field(std::string_view key);

inline constexpr std::string_view expect_string = "a string";
inline constexpr std::string_view expect_bool = "a boolean";
inline constexpr std::string_view expect_i64 = "a signed 64-bit integer";
inline constexpr std::string_view expect_f64 = "a real number";
inline constexpr std::string_view expect_list = "a list";

Result<std::string> string(const Json& v);
Result<std::optional<std::string>> optional_string(const Json& v);  // null is absent
Result<bool> boolean(const Json& v);
Result<std::optional<bool>> optional_boolean(const Json& v);
Result<std::int64_t> i64(const Json& v);  // no fraction or exponent, within range
Result<std::optional<std::int64_t>> optional_i64(const Json& v);
Result<double> f64(const Json& v);  // any number
Result<std::optional<double>> optional_f64(const Json& v);
Result<std::vector<std::string>> string_list(const Json& v);

// One field of a record: its key, whether it must be given, and how its value is read
// into the record being built (defaults are set on the record beforehand).
struct Field {
    std::string_view key;
    bool required;
    std::function<Result<void>(const Json&)> read;
};

// Reads a record given as an object (keys visited in ascending byte order, unknown keys
// skipped, then required keys checked in field order) or as an array of its values in
// field order. `name` describes the record ("answer"), used in invalid-type and
// invalid-length texts.
Result<void> record(const Json& v, std::string_view name, std::span<const Field> fields);

// Reads every element of an array with `element`, stopping at the first failure.
template <class T, class F>
Result<std::vector<T>> list(const Json& v, F&& element) {
    if (!v.is_array()) return fail(invalid_type(v, expect_list));
    std::vector<T> out;
    out.reserve(v.size());
    for (const auto& item : v) {
        auto r = element(item);
        if (!r) return fail(std::move(r.error()));
        out.push_back(std::move(*r));
    }
    return out;
}

}  // namespace json_read
}  // namespace quorvex
