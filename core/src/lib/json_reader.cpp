/*
 * Parses JSON text through nlohmann's SAX interface into a Json value, and reads typed values and
 * records out of parsed values. parse_json drives DomBuilder over a TrackedIter pair that share
 * one cursor, so each failure the builder records can name the line and column the parser had
 * reached. DomBuilder keeps a stack of the containers still open, refuses repeated keys and
 * over-deep nesting, and charges an estimated memory cost against an optional budget. It can also
 * hand each element of one chosen array to a callback instead of storing it. The json_read
 * functions check a value's type and build the shared error texts, with describe naming the value
 * found.
 */
#include "lib/json_reader.hpp"

#include <iterator>
#include <limits>

#include <fmt/format.h>

#include "lib/json_writer.hpp"
#include "lib/text.hpp"

namespace quorvex {
namespace {

// An input iterator that publishes how far the parser has read, so the SAX handler
// can tell where a repeated key stands.
struct TrackedIter {
    using iterator_category = std::input_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = const char&;

    // Where this iterator stands; `shared` points at the one cursor that parse_json owns, that
    // every copy updates and that DomBuilder reads.
    const char* at;
    const char** shared;

    reference operator*() const { return *at; }
    // Every advance publishes the new position, so the cursor shows how far the parser has
    // consumed whenever a callback runs.
    TrackedIter& operator++() {
        *shared = ++at;
        return *this;
    }
    TrackedIter operator++(int) {
        TrackedIter old = *this;
        ++*this;
        return old;
    }
    // Only the position counts for equality, which is how the parser recognises the end iterator.
    bool operator==(const TrackedIter& o) const { return at == o.at; }
};

// A SAX handler that builds the parsed value itself; a callback returning false stops nlohmann's
// parse at once, and error_ holds the reason wherever one is recorded.
class DomBuilder : public nlohmann::json_sax<Json> {
public:
    DomBuilder(std::string_view text, const char** cursor, const ParseOptions& options)
        : text_(text), cursor_(cursor), options_(options) {}

    bool null() override { return put(Json(nullptr)); }
    bool boolean(bool v) override { return put(Json(v)); }
    bool number_integer(number_integer_t v) override { return put(Json(v)); }
    bool number_unsigned(number_unsigned_t v) override { return put(Json(v)); }
    bool number_float(number_float_t v, const string_t&) override { return put(Json(v)); }
    // Strings cost a heap block on top of their slot, since their text lives outside the value.
    bool string(string_t& v) override { return put(Json(std::move(v)), heap_cost); }
    // Returning false here records no error, so parse_json falls back to its generic syntax
    // message.
    bool binary(binary_t&) override { return false; }

    bool start_object(std::size_t) override { return open(Json::object(), false); }
    bool key(string_t& k) override {
        Json& obj = *stack_.back();
        // The member was inserted when its key first came, so a repeat of the key within this
        // object is found here, before anything is charged.
        if (obj.contains(k)) {
            error_ = JsonParseError{JsonParseError::Kind::duplicate_key,
                                    fmt::format("duplicate field `{}` at {}", k, position())};
            return false;
        }
        if (!charge(member_cost)) return false;
        // Only keys of the top-level object are remembered, for opens_stream to match against the
        // stream's key.
        if (stack_.size() == 1) top_key_ = k;
        // obj[k] inserts the member as null; place fills it in through this pointer when the value
        // arrives.
        pending_key_ = &obj[k];
        return true;
    }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override { return open(Json::array(), true); }
    bool end_array() override { return close(); }
    bool parse_error(std::size_t pos, const std::string&, const nlohmann::detail::exception& ex) override {
        // nlohmann's text reads "[json.exception.parse_error.101] parse error at line 1,
        // column 4: syntax error while parsing ..."; keep what follows the location.
        std::string what = ex.what();
        // The first ": " after nlohmann's own location marks where the message proper begins; the
        // builder appends its own location below.
        if (auto at = what.find(": "); at != std::string::npos && what.find("parse error") != std::string::npos)
            what = what.substr(at + 2);
        // A message without that location may still carry the bracketed exception id, which is
        // removed alone.
        if (auto bracket = what.find("] "); bracket != std::string::npos && what.front() == '[')
            what = what.substr(bracket + 2);
        // The location passed on is `pos` itself, or the first position when nothing was read.
        const std::size_t offset = pos == 0 ? 0 : pos - 1;
        error_ = JsonParseError{JsonParseError::Kind::syntax,
                                fmt::format("{} at {}", what, line_column(text_, offset + 1))};
        return false;
    }

    // The finished value, meaningful only when the parse succeeded.
    Json root;
    // The first failure the builder met; parse_json returns it in place of nlohmann's bare result.
    std::optional<JsonParseError> error_;

private:
    // Rough bytes of a value's shape in memory: a slot for every value, a heap block for a
    // string or container, a node for an object member.
    static constexpr std::size_t slot_cost = 16;
    static constexpr std::size_t heap_cost = 48;
    // Worked example: {"a":1} costs 64 for the object, 64 for the member and 16 for the integer,
    // 144 bytes for a 7-byte text.
    static constexpr std::size_t member_cost = 64;

    // Copying, comparing and writing a value recurse once per level, so a body of a few
    // hundred kilobytes of brackets would overflow the stack; nothing we read nests deeply.
    bool too_deep() {
        // Checked before a container opens, so 128 containers may be open at once and opening a
        // 129th fails; a streamed element's own container counts too.
        if (stack_.size() < max_json_depth) return false;
        error_ = JsonParseError{JsonParseError::Kind::syntax, fmt::format("recursion limit exceeded at {}", position())};
        return true;
    }
    bool charge(std::size_t bytes) {
        shape_ += bytes;
        // Without a budget every charge passes, though the running total still grows.
        if (!options_.max_shape_bytes || shape_ <= *options_.max_shape_bytes) return true;
        error_ = JsonParseError{JsonParseError::Kind::too_large,
                                fmt::format("too many values for a text of {} bytes at {}", text_.size(), position())};
        return false;
    }
    // Whether a new value goes straight into the streamed array.
    bool in_stream() const { return stream_ && !stack_.empty() && stack_.back() == stream_; }
    // Whether an array opening now is the one whose elements are streamed.
    bool opens_stream() const {
        // Only one array is ever streamed: once stream_ is set, no later array opens another.
        if (!options_.stream || stream_) return false;
        // With `whole`, only the root array qualifies, opened while nothing else is.
        if (options_.stream->whole) return stack_.empty();
        if (stack_.size() != 1) return false;
        const Json& top = *stack_.back();
        // Inside a top-level object the latest key names the member now opening; inside a
        // top-level array the count of elements so far is the index the new one takes, so index 2
        // matches after two elements.
        return top.is_object() ? top_key_ == options_.stream->key : top.size() == options_.stream->index;
    }
    bool hand_over(Json element) {
        // Rewinding the total to where this element began keeps elements from adding up: the
        // budget covers what preceded the stream plus one element at a time.
        shape_ = element_start_;
        // The element is moved out and never placed, so the streamed array itself stays empty.
        if (options_.stream->element(std::move(element))) return true;
        error_ = JsonParseError{JsonParseError::Kind::stopped, fmt::format("stopped at {}", position())};
        return false;
    }
    bool open(Json container, bool array) {
        if (too_deep()) return false;
        // Decided before anything is pushed, since opens_stream looks at the current top of the
        // stack.
        const bool streams = array && opens_stream();
        // A container that is itself a streamed element is built in element_ rather than in the
        // array; containers nested in it go through place into element_, because in_stream is
        // false while element_ tops the stack.
        if (in_stream()) {
            element_start_ = shape_;
            element_ = std::move(container);
            if (!charge(slot_cost + heap_cost)) return false;
            stack_.push_back(&element_);
            return true;
        }
        if (!charge(slot_cost + heap_cost)) return false;
        Json* made = place(std::move(container));
        stack_.push_back(made);
        // The streamed array is placed in its parent like any other and remembered, so each value
        // whose container is this array goes to hand_over.
        if (streams) stream_ = made;
        return true;
    }
    bool close() {
        const Json* closed = stack_.back();
        stack_.pop_back();
        // Only element_ itself, closing with the streamed array back on top, is handed over;
        // containers nested inside it close normally.
        if (closed == &element_ && in_stream()) return hand_over(std::move(element_));
        return true;
    }
    bool put(Json v, std::size_t extra = 0) {
        // A scalar element of the streamed array is handed over at once and never charged.
        if (in_stream()) {
            element_start_ = shape_;
            return hand_over(std::move(v));
        }
        if (!charge(slot_cost + extra)) return false;
        place(std::move(v));
        return true;
    }
    // A container's pointer stays on the stack only while it is open, and its parent gets no new
    // member or element until it closes, so the parent's storage growing never moves a container
    // still in use.
    Json* place(Json v) {
        if (stack_.empty()) {
            root = std::move(v);
            return &root;
        }
        Json& parent = *stack_.back();
        if (parent.is_array()) {
            parent.push_back(std::move(v));
            return &parent.back();
        }
        *pending_key_ = std::move(v);
        return pending_key_;
    }
    std::string position() const {
        // The cursor tells how many bytes the parser had read when the fault was found.
        return line_column(text_, static_cast<std::size_t>(*cursor_ - text_.data()));
    }

    std::string_view text_;
    const char** cursor_;
    const ParseOptions& options_;
    // Pointers to the containers still open, outermost first; the back is where new values go.
    std::vector<Json*> stack_;
    Json* pending_key_ = nullptr;
    std::string top_key_;         // the latest key of a top-level object
    Json* stream_ = nullptr;      // the streamed array, once it has opened
    Json element_;                // the streamed element being built
    // The total shape_ had when the current streamed element began, restored once it is handed
    // over.
    std::size_t element_start_ = 0;
    // Running estimate of bytes charged so far.
    std::size_t shape_ = 0;
};

}  // namespace

// Default options: no shape budget and no streaming.
std::expected<Json, JsonParseError> parse_json(std::string_view text, Trailing trailing) {
    ParseOptions options;
    options.trailing = trailing;
    return parse_json(text, options);
}

std::expected<Json, JsonParseError> parse_json(std::string_view text, const ParseOptions& options) {
    // nlohmann skips a leading byte-order mark; JSON text allows only white space there.
    if (text.starts_with("\xEF\xBB\xBF"))
        return std::unexpected(JsonParseError{JsonParseError::Kind::syntax,
                                              "byte-order mark before the value at line 1 column 1"});
    // Both iterators point at this cursor, which each TrackedIter advance moves forward.
    const char* cursor = text.data();
    DomBuilder builder(text, &cursor, options);
    TrackedIter first{text.data(), &cursor}, last{text.data() + text.size(), &cursor};
    // The last argument makes nlohmann refuse anything but white space after the value; with
    // Trailing::ignore the parse ends after the first complete value.
    const bool ok = Json::sax_parse(first, last, &builder, nlohmann::json::input_format_t::json,
                                    options.trailing == Trailing::refuse);
    if (!ok) {
        if (builder.error_) return std::unexpected(std::move(*builder.error_));
        // A callback stopped the parse without recording a reason, so only a generic location can
        // be given.
        return std::unexpected(JsonParseError{JsonParseError::Kind::syntax, "invalid JSON at line 1 column 0"});
    }
    return std::move(builder.root);
}

namespace json_read {

// Numbers and strings are shown as they would be written, a float through append_json_real and a
// string quoted and escaped, so 2.0 reads as floating point `2.0`.
std::string describe(const Json& v) {
    using T = Json::value_t;
    switch (v.type()) {
        case T::null: return "null";
        case T::boolean: return fmt::format("boolean `{}`", v.get<bool>());
        case T::number_integer: return fmt::format("integer `{}`", v.get<std::int64_t>());
        case T::number_unsigned: return fmt::format("integer `{}`", v.get<std::uint64_t>());
        case T::number_float: {
            std::string num;
            append_json_real(num, v.get<double>());
            return fmt::format("floating point `{}`", num);
        }
        case T::string: {
            std::string quoted;
            append_json_string(quoted, v.get_ref<const std::string&>());
            return "string " + quoted;
        }
        case T::array: return "sequence";
        case T::object: return "map";
        default: return "unknown value";
    }
}

Error invalid_type(const Json& found, std::string_view expected) {
    return Error(fmt::format("invalid type: {}, expected {}", describe(found), expected));
}
Error invalid_length(std::size_t length, std::string_view expected) {
    return Error(fmt::format("invalid length {}, expected {}", length, expected));
}
Error missing_field(std::string_view key) { return Error(fmt::format("missing field `{}`", key)); }
Error duplicate_field(std::string_view key) { return Error(fmt::format("duplicate field `{}`", key)); }

Result<std::string> string(const Json& v) {
    if (!v.is_string()) return fail(invalid_type(v, expect_string));
    return v.get<std::string>();
}

Result<std::optional<std::string>> optional_string(const Json& v) {
    // Null means absent; any other wrong type keeps the plain reader's error text.
    if (v.is_null()) return std::optional<std::string>{};
    auto s = string(v);
    if (!s) return fail(std::move(s.error()));
    return std::optional<std::string>{std::move(*s)};
}

Result<bool> boolean(const Json& v) {
    if (!v.is_boolean()) return fail(invalid_type(v, expect_bool));
    return v.get<bool>();
}

Result<std::optional<bool>> optional_boolean(const Json& v) {
    if (v.is_null()) return std::optional<bool>{};
    auto b = boolean(v);
    if (!b) return fail(std::move(b.error()));
    return std::optional<bool>{*b};
}

Result<std::int64_t> i64(const Json& v) {
    // nlohmann counts unsigned values as integers too, so they are excluded here and range-checked
    // below.
    if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<std::int64_t>();
    if (v.is_number_unsigned()) {
        const auto u = v.get<std::uint64_t>();
        // A non-negative integer may be held unsigned; anything above the signed maximum, such as
        // 9223372036854775808, is refused rather than wrapped.
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return fail(fmt::format("invalid value: integer `{}`, expected {}", u, expect_i64));
        return static_cast<std::int64_t>(u);
    }
    return fail(invalid_type(v, expect_i64));
}

Result<std::optional<std::int64_t>> optional_i64(const Json& v) {
    if (v.is_null()) return std::optional<std::int64_t>{};
    auto i = i64(v);
    if (!i) return fail(std::move(i.error()));
    return std::optional<std::int64_t>{*i};
}

Result<double> f64(const Json& v) {
    // Integers are accepted and converted, so 3 reads as 3.0.
    if (!v.is_number()) return fail(invalid_type(v, expect_f64));
    return v.get<double>();
}

Result<std::optional<double>> optional_f64(const Json& v) {
    if (v.is_null()) return std::optional<double>{};
    auto d = f64(v);
    if (!d) return fail(std::move(d.error()));
    return std::optional<double>{*d};
}

Result<std::vector<std::string>> string_list(const Json& v) {
    return list<std::string>(v, [](const Json& item) { return string(item); });
}

Result<void> record(const Json& v, std::string_view name, std::span<const Field> fields) {
    if (v.is_object()) {
        // One flag per field, to find the required fields that no key supplied.
        std::vector<bool> seen(fields.size(), false);
        // nlohmann keeps object keys sorted by byte value, which is the order we visit them in.
        for (const auto& [k, value] : v.items()) {
            // A key matching no field is skipped; the first field with that key takes it.
            for (std::size_t i = 0; i < fields.size(); ++i) {
                if (fields[i].key != k) continue;
                if (seen[i]) return fail(duplicate_field(k));
                seen[i] = true;
                // A read failure ends the record at once, leaving later keys unread.
                if (auto r = fields[i].read(value); !r) return r;
                break;
            }
        }
        // Required fields are checked in field order, so the first one missing is the one named.
        for (std::size_t i = 0; i < fields.size(); ++i)
            if (fields[i].required && !seen[i]) return fail(missing_field(fields[i].key));
        return ok();
    }
    if (v.is_array()) {
        // Elements map to fields by position, so more elements than fields cannot be read.
        if (v.size() > fields.size()) return fail(invalid_length(v.size(), "fewer elements in array"));
        for (std::size_t i = 0; i < v.size(); ++i)
            if (auto r = fields[i].read(v[i]); !r) return r;
        // A short array passes only when every field past its end is optional; with three fields
        // of record `answer` and the third required, two elements give "invalid length 2, expected
        // answer array of 3 elements".
        for (std::size_t i = v.size(); i < fields.size(); ++i)
            if (fields[i].required)
                return fail(invalid_length(v.size(), fmt::format("{} array of {} elements", name, fields.size())));
        return ok();
    }
    // Neither map nor sequence: the error names the record's description as the expected type.
    return fail(invalid_type(v, name));
}

}  // namespace json_read
}  // namespace quorvex
