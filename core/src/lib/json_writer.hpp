// The one JSON writer: compact text, keys in the order they are written, minimal escapes,
// and the number layout every stored and served form shares. Generic values
// (nlohmann::json) are written with their object keys in ascending byte order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace quorvex {

void append_json_string(std::string& out, std::string_view text);
// The bytes append_json_string writes for `text`, its quotes included.
std::size_t json_string_length(std::string_view text);
// Shortest text that reads back to the same double; whole values keep ".0";
// plain notation for magnitudes in [1e-5, 1e16), an exponent otherwise; non-finite is null.
void append_json_real(std::string& out, double value);

class JsonWriter {
public:
    JsonWriter& begin_object();
    JsonWriter& end_object();
    JsonWriter& begin_array();
    JsonWriter& end_array();
    // Writes the key of the next member; the next call writes its value.
    JsonWriter& key(std::string_view name);

    JsonWriter& string(std::string_view text);
    JsonWriter& integer(std::int64_t value);
    JsonWriter& unsigned_integer(std::uint64_t value);
    JsonWriter& real(double value);
    JsonWriter& boolean(bool value);
    JsonWriter& null();
    // The value, or null when there is none.
    JsonWriter& string_or_null(const std::optional<std::string>& text);
    JsonWriter& real_or_null(const std::optional<double>& value);
    JsonWriter& boolean_or_null(const std::optional<bool>& value);
    JsonWriter& value(const nlohmann::json& value);
    // A value written by another JsonWriter, as its text stands.
    JsonWriter& written(std::string_view json);

    const std::string& text() const { return out_; }
    std::string take() { return std::move(out_); }

private:
    void before_value();

    std::string out_;
    std::vector<bool> has_items_;  // one per open container
    bool after_key_ = false;
};

// A generic value as text (keys in ascending byte order).
std::string to_json_text(const nlohmann::json& value);

// A number as a generic value; NaN and the infinities, which JSON cannot hold, become null.
nlohmann::json finite_or_null(double value);

}  // namespace quorvex
