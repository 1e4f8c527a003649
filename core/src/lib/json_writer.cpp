/*
 * Writes JSON text: strings escaped, reals in a fixed shortest form, and whole documents built
 * either call by call through JsonWriter or from a nlohmann value. JsonWriter appends to one
 * buffer and keeps, for each open container, a flag telling whether it has an item yet, plus a
 * flag set after a key, so commas fall between items without the caller placing them. Calls must
 * nest as JSON does: each end matches the latest begin, and every key in an object is followed by
 * exactly one value.
 */
#include "lib/json_writer.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace quorvex {

void append_json_string(std::string& out, std::string_view text) {
    static constexpr char hex[] = "0123456789abcdef";
    // Reserved for the text with no escapes; escapes grow the string past this as needed.
    out.reserve(out.size() + text.size() + 2);
    out += '"';
    // Runs that need no escape go in whole: a long answer costs one copy, not a push per byte.
    std::size_t plain = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        // Bytes 0x80 and up pass unchanged, so UTF-8 text is copied as it is; only control bytes,
        // the quote and the backslash are escaped.
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        // Copy the unescaped run before this byte, then start the next run after it.
        out.append(text, plain, i - plain);
        plain = i + 1;
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\f': out += "\\f"; break;
            case '\r': out += "\\r"; break;
            default:
                out += "\\u00";
                out += hex[c >> 4];
                out += hex[c & 0xF];
        }
    }
    out.append(text, plain, text.size() - plain);
    out += '"';
}

std::size_t json_string_length(std::string_view text) {
    std::size_t n = text.size() + 2;
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        const bool short_escape = c == '"' || c == '\\' || c == '\b' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
        n += short_escape ? 1 : 5;
    }
    return n;
}

void append_json_real(std::string& out, double value) {
    // JSON has no NaN or infinity, so these become null.
    if (!std::isfinite(value)) {
        out += "null";
        return;
    }
    // Zero keeps its sign and is written with a fraction, so it reads back as a float.
    if (value == 0.0) {
        out += std::signbit(value) ? "-0.0" : "0.0";
        return;
    }
    // Shortest round-trip digits in scientific form, e.g. "-1.2345e+20".
    char buf[64];
    // With no precision given, to_chars writes the fewest digits that read back to the same
    // double.
    const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
    if (sci.front() == '-') {
        out += '-';
        sci.remove_prefix(1);
    }
    const std::size_t e = sci.find('e');
    std::string digits;
    for (const char c : sci.substr(0, e))
        if (c != '.') digits += c;
    // For "1.2345e+02" this leaves digits 12345 and exponent 2.
    const int exp = std::atoi(std::string(sci.substr(e + 1)).c_str());
    const int n = static_cast<int>(digits.size());

    // Exponents from -5 to 15 give plain decimals: 123.45 has point 3 and reads 123.45; 0.0015 has
    // exponent -3, point -2, giving "0." then two zeros then 15; 1e15 gives 1, fifteen zeros and
    // ".0".
    if (exp >= -5 && exp < 16) {
        const int point = exp + 1;  // digits before the decimal point
        if (point <= 0) {
            out += "0.";
            out.append(static_cast<std::size_t>(-point), '0');
            out += digits;
        } else if (point < n) {
            out.append(digits, 0, static_cast<std::size_t>(point));
            out += '.';
            out.append(digits, static_cast<std::size_t>(point));
        } else {
            out += digits;
            out.append(static_cast<std::size_t>(point - n), '0');
            // Whole numbers end in .0 so a reader keeps them floating point.
            out += ".0";
        }
    } else {
        // Outside that range the exponent is written without a plus sign or padding: 1e16 becomes
        // 1e16 and 1.5e-7 stays 1.5e-7.
        out += digits[0];
        if (n > 1) {
            out += '.';
            out.append(digits, 1);
        }
        out += 'e';
        out += std::to_string(exp);
    }
}

// Called before each value or key: right after a key nothing is added, inside a container a comma
// precedes every item but the first, and with no container open nothing is added.
void JsonWriter::before_value() {
    if (after_key_) {
        after_key_ = false;
        return;
    }
    if (!has_items_.empty()) {
        if (has_items_.back()) out_ += ',';
        has_items_.back() = true;
    }
}

JsonWriter& JsonWriter::begin_object() {
    before_value();
    out_ += '{';
    has_items_.push_back(false);
    return *this;
}

// Closing adds no comma and drops the flag of the latest open container, so each end must pair
// with that container's begin.
JsonWriter& JsonWriter::end_object() {
    out_ += '}';
    has_items_.pop_back();
    return *this;
}

JsonWriter& JsonWriter::begin_array() {
    before_value();
    out_ += '[';
    has_items_.push_back(false);
    return *this;
}

JsonWriter& JsonWriter::end_array() {
    out_ += ']';
    has_items_.pop_back();
    return *this;
}

// The comma, if any, goes before the key; after_key_ then keeps one from being placed between the
// key and its value.
JsonWriter& JsonWriter::key(std::string_view name) {
    before_value();
    append_json_string(out_, name);
    out_ += ':';
    after_key_ = true;
    return *this;
}

JsonWriter& JsonWriter::string(std::string_view text) {
    before_value();
    append_json_string(out_, text);
    return *this;
}

JsonWriter& JsonWriter::integer(std::int64_t value) {
    before_value();
    out_ += std::to_string(value);
    return *this;
}

JsonWriter& JsonWriter::unsigned_integer(std::uint64_t value) {
    before_value();
    out_ += std::to_string(value);
    return *this;
}

JsonWriter& JsonWriter::real(double value) {
    before_value();
    append_json_real(out_, value);
    return *this;
}

JsonWriter& JsonWriter::boolean(bool value) {
    before_value();
    out_ += value ? "true" : "false";
    return *this;
}

JsonWriter& JsonWriter::null() {
    before_value();
    out_ += "null";
    return *this;
}

JsonWriter& JsonWriter::string_or_null(const std::optional<std::string>& text) {
    return text ? string(*text) : null();
}

JsonWriter& JsonWriter::real_or_null(const std::optional<double>& value) { return value ? real(*value) : null(); }

JsonWriter& JsonWriter::boolean_or_null(const std::optional<bool>& value) {
    return value ? boolean(*value) : null();
}

// The text is appended as one value without being checked, so it must already be valid JSON.
JsonWriter& JsonWriter::written(std::string_view json) {
    before_value();
    out_ += json;
    return *this;
}

// Objects come out in nlohmann's key order and in the same compact form as every other call, with
// no spaces.
JsonWriter& JsonWriter::value(const nlohmann::json& v) {
    using T = nlohmann::json::value_t;
    switch (v.type()) {
        case T::object:
            begin_object();
            for (const auto& [k, item] : v.items()) key(k).value(item);
            return end_object();
        case T::array:
            begin_array();
            for (const auto& item : v) value(item);
            return end_array();
        case T::string: return string(v.get_ref<const std::string&>());
        case T::boolean: return boolean(v.get<bool>());
        case T::number_integer: return integer(v.get<std::int64_t>());
        case T::number_unsigned: return unsigned_integer(v.get<std::uint64_t>());
        case T::number_float: return real(v.get<double>());
        case T::null:
        // Values with no JSON text form are written as null.
        case T::discarded:
        case T::binary: return null();
    }
    return null();
}

std::string to_json_text(const nlohmann::json& value) {
    JsonWriter w;
    w.value(value);
    return w.take();
}

// Non-finite doubles become null here as well, matching what append_json_real writes.
nlohmann::json finite_or_null(double value) {
    return std::isfinite(value) ? nlohmann::json(value) : nlohmann::json(nullptr);
}

}  // namespace quorvex
