#include "server/routes/api.hpp"

#include <algorithm>
#include <array>
#include <functional>

#include <fmt/format.h>

#include "lib/json_reader.hpp"
#include "lib/json_writer.hpp"
#include "lib/text.hpp"
#include "save.hpp"

namespace quorvex {

ApiError ApiError::internal(const Error& error) { return ApiError{error.message(), 500}; }

ApiError ApiError::unauthorized(std::string message) { return ApiError{std::move(message), 401}; }

ApiError ApiError::bad_request(std::string message) { return ApiError{std::move(message), 400}; }

ApiError ApiError::busy() { return ApiError{"The exam host is busy. Try again in a moment.", 503}; }

HttpResponse ApiError::response() const {
    JsonWriter w;
    w.begin_object().key("error").string(message).end_object();
    return HttpResponse::json(status, w.take());
}

namespace {

constexpr std::string_view unsupported_type_text = "Expected request with `Content-Type: application/json`";
constexpr std::string_view too_large_text = "Failed to buffer the request body: length limit exceeded";
constexpr std::string_view syntax_prefix = "Failed to parse the request body as JSON: ";
constexpr std::string_view shape_prefix = "Failed to deserialize the JSON body into the target type: ";

// ---- content type ----

bool is_tchar(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

std::size_t token_end(std::string_view s, std::size_t i) {
    while (i < s.size() && is_tchar(s[i])) ++i;
    return i;
}

std::size_t skip_ows(std::string_view s, std::size_t i) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    return i;
}

bool ends_with_ascii_ci(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && iequals_ascii(s.substr(s.size() - suffix.size()), suffix);
}

// type "/" subtype *( OWS ";" OWS [ name "=" ( token / quoted-string ) ] ), surrounded by OWS.
bool is_json_media_type(std::string_view value) {
    std::size_t i = skip_ows(value, 0);
    const std::size_t type_at = i;
    i = token_end(value, i);
    const std::string_view type = value.substr(type_at, i - type_at);
    if (type.empty() || i >= value.size() || value[i] != '/') return false;
    const std::size_t subtype_at = ++i;
    i = token_end(value, i);
    const std::string_view subtype = value.substr(subtype_at, i - subtype_at);
    if (subtype.empty()) return false;

    for (i = skip_ows(value, i); i < value.size(); i = skip_ows(value, i)) {
        if (value[i] != ';') return false;
        i = skip_ows(value, i + 1);
        if (i >= value.size() || value[i] == ';') continue;  // an empty parameter
        const std::size_t name_at = i;
        i = token_end(value, i);
        if (i == name_at || i >= value.size() || value[i] != '=') return false;
        ++i;
        if (i < value.size() && value[i] == '"') {
            for (++i;; ++i) {
                if (i >= value.size()) return false;
                if (value[i] == '\\') {
                    if (++i >= value.size()) return false;
                    continue;
                }
                if (value[i] == '"') break;
            }
            ++i;
        } else {
            const std::size_t value_at = i;
            i = token_end(value, i);
            if (i == value_at) return false;
        }
    }
    // Header bytes outside visible ASCII are not a readable media type.
    for (char c : value)
        if (static_cast<unsigned char>(c) >= 0x7F || (static_cast<unsigned char>(c) < 0x20 && c != '\t'))
            return false;

    return iequals_ascii(type, "application") && (iequals_ascii(subtype, "json") || ends_with_ascii_ci(subtype, "+json"));
}

// ---- positions ----

bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Offset just past the first JSON value of `text`, which is known to parse.
std::size_t value_end(std::string_view text) {
    std::size_t i = 0;
    int depth = 0;
    do {
        while (i < text.size() && (is_json_space(text[i]) || text[i] == ',' || text[i] == ':')) ++i;
        if (i >= text.size()) break;
        const char c = text[i];
        if (c == '"') {
            for (++i; i < text.size() && text[i] != '"'; ++i)
                if (text[i] == '\\') ++i;
            ++i;
        } else if (c == '{' || c == '[') {
            ++depth;
            ++i;
        } else if (c == '}' || c == ']') {
            --depth;
            ++i;
        } else {
            while (i < text.size() && !is_json_space(text[i]) &&
                   std::string_view(",:[]{}\"").find(text[i]) == std::string_view::npos)
                ++i;
        }
    } while (depth > 0);
    return std::min(i, text.size());
}

// ---- reading values with the path of a fault ----

// Why a body does not fit. `path` is in the form ".key[0].key" (leading dot dropped when
// shown); `syntax` marks an array form longer than its table, which counts as a syntax fault.
struct Refusal {
    bool syntax = false;
    std::string path;
    Error error;
};

template <class T>
using Read = std::expected<T, Refusal>;

std::unexpected<Refusal> shape(Error e, std::string path = {}) {
    return std::unexpected(Refusal{false, std::move(path), std::move(e)});
}

std::unexpected<Refusal> too_long(std::size_t length) {
    return std::unexpected(Refusal{true, {}, json_read::invalid_length(length, "fewer elements in array")});
}

// The Answer element keys in table order, as the array form lists them.
constexpr std::array<std::string_view, 5> answer_keys{"questionId", "answer", "isCorrect", "score", "resources"};

// Which value inside a refused answer element is at fault: each known value is read on
// its own, beside valid required values, in the order the element reader visits them.
std::string answer_fault_path(const Json& element) {
    auto faulty = [](std::string_view key, const Json& value) {
        Json probe{{"questionId", ""}, {"answer", ""}};
        probe[std::string(key)] = value;
        return !answer_from_value(probe).has_value();
    };
    auto below = [&](std::string_view key, const Json& value) -> std::string {
        if (key != "resources" || !value.is_array()) return {};
        for (std::size_t i = 0; i < value.size(); ++i) {
            Json one = Json::array();
            one.push_back(value[i]);
            if (faulty(key, one)) return fmt::format("[{}]", i);
        }
        return {};
    };
    if (element.is_object()) {
        for (const auto& [key, value] : element.items()) {
            const bool known = std::find(answer_keys.begin(), answer_keys.end(), key) != answer_keys.end();
            if (known && faulty(key, value)) return "." + key + below(key, value);
        }
    } else if (element.is_array()) {
        for (std::size_t i = 0; i < element.size() && i < answer_keys.size(); ++i)
            if (faulty(answer_keys[i], element[i])) return fmt::format("[{}]", i) + below(answer_keys[i], element[i]);
    }
    return {};  // the element itself: wrong type, missing key or too short
}

Read<Answer> read_answer(const Json& element) {
    if (element.is_array() && element.size() > answer_keys.size()) {
        // The listed values are read before the extra ones are noticed.
        Json head = Json::array();
        for (std::size_t i = 0; i < answer_keys.size(); ++i) head.push_back(element[i]);
        if (auto r = read_answer(head); !r) return r;
        return too_long(element.size());
    }
    auto answer = answer_from_value(element);
    if (!answer) return shape(std::move(answer.error()), answer_fault_path(element));
    return std::move(*answer);
}

// The answers of a body, taken one element at a time while the body is parsed, so a batch
// is never held twice and one longer than its bound is never held at all.
struct AnswerStream {
    std::optional<std::size_t> keep;  // keep at most this many; none: check each, keep none
    std::vector<Answer> answers;
    std::size_t seen = 0;
    std::optional<Refusal> fault;  // the first element that does not fit
    bool over_bound = false;
    bool too_long = false;  // an answer larger than an answer may be

    bool take(Json&& element) {
        const std::size_t index = seen++;
        if (keep && seen > *keep) {
            over_bound = true;
            return false;
        }
        if (fault) return true;  // the rest is still parsed for its own faults, not read
        auto answer = read_answer(element);
        if (!answer) {
            fault = std::move(answer.error());
            fault->path = fmt::format("[{}]", index) + fault->path;
            return true;
        }
        if (answer_bytes(*answer) > max_answer_bytes) {
            too_long = true;
            return false;
        }
        if (keep) answers.push_back(std::move(*answer));
        return true;
    }
};

// One key of a body table; `read` stores the value into the body being built.
struct BodyField {
    std::string_view key;
    bool required;
    std::function<std::optional<Refusal>(const Json&)> read;
};

// A field read with one of the plain json_read readers.
template <class T, class Reader>
BodyField plain(std::string_view key, bool required, T& target, Reader reader) {
    return {key, required, [&target, reader](const Json& v) -> std::optional<Refusal> {
                auto r = reader(v);
                if (!r) return Refusal{false, {}, std::move(r.error())};
                target = std::move(*r);
                return std::nullopt;
            }};
}

// An array in the answers place was streamed into `stream`; the value left there is empty.
BodyField answers_field(bool required, std::vector<Answer>& target, AnswerStream& stream) {
    return {"answers", required, [&target, &stream](const Json& v) -> std::optional<Refusal> {
                if (!v.is_array()) return shape(json_read::invalid_type(v, json_read::expect_list)).error();
                if (stream.fault) return std::move(*stream.fault);
                target = std::move(stream.answers);
                return std::nullopt;
            }};
}

// Reads a body table as an object or as an array of its values, with the path of a fault.
std::optional<Refusal> read_table(const Json& v, std::string_view name, const std::vector<BodyField>& fields) {
    if (v.is_array() && v.size() > fields.size()) {
        // The listed values are read before the extra ones are noticed.
        Json head = Json::array();
        for (std::size_t i = 0; i < fields.size(); ++i) head.push_back(v[i]);
        if (auto r = read_table(head, name, fields)) return r;
        return too_long(v.size()).error();
    }

    std::optional<std::size_t> failed_index;
    std::optional<Refusal> failed;
    std::vector<json_read::Field> table;
    table.reserve(fields.size());
    for (std::size_t i = 0; i < fields.size(); ++i) {
        table.push_back({fields[i].key, fields[i].required, [&, i](const Json& value) -> Result<void> {
                             auto refusal = fields[i].read(value);
                             if (!refusal) return ok();
                             failed_index = i;
                             failed = std::move(refusal);
                             return fail(failed->error);
                         }});
    }
    auto r = json_read::record(v, name, table);
    if (r) return std::nullopt;
    if (!failed) return Refusal{false, {}, std::move(r.error())};
    const std::string segment = v.is_array() ? fmt::format("[{}]", *failed_index)
                                             : "." + std::string(fields[*failed_index].key);
    failed->path = segment + failed->path;
    return failed;
}

// What any body's value may take for its shape: far more than a request of the student
// application needs, and little beside the 2 MiB a body may hold.
constexpr std::size_t max_body_shape_bytes = 256 * 1024;

ParseOptions body_parse_options(Trailing trailing) {
    ParseOptions options;
    options.trailing = trailing;
    options.max_shape_bytes = max_body_shape_bytes;
    return options;
}

// The JSON body reader: content type (415), size (413), syntax (400), shape (422).
// `options` may stream a list out of the body.
template <class T>
BodyResult<T> read_json_body(const HttpRequest& request, std::string_view name,
                             const std::function<std::vector<BodyField>(T&)>& fields_of,
                             const ParseOptions& options = body_parse_options(Trailing::ignore)) {
    if (auto refusal = json_type_refusal(request)) return std::move(*refusal);
    if (request.body.size() > max_body_bytes) return HttpResponse::text(413, std::string(too_large_text));

    auto parsed = parse_json(request.body, options);
    if (!parsed) {
        const bool shape_fault = parsed.error().kind == JsonParseError::Kind::duplicate_key;
        return HttpResponse::text(shape_fault ? 422 : 400,
                                  std::string(shape_fault ? shape_prefix : syntax_prefix) + parsed.error().message);
    }

    T body;
    const auto fields = fields_of(body);
    auto refusal = read_table(*parsed, name, fields);
    if (!refusal) return body;
    // The position given is the end of the body's JSON value, not of the offending value.
    const std::string at = " at " + line_column(request.body, value_end(request.body));
    if (refusal->syntax)
        return HttpResponse::text(400, std::string(syntax_prefix) + refusal->error.message() + at);
    std::string text(shape_prefix);
    if (!refusal->path.empty()) text += refusal->path.substr(refusal->path.front() == '.' ? 1 : 0) + ": ";
    text += refusal->error.message() + at;
    return HttpResponse::text(422, std::move(text));
}

}  // namespace

std::optional<HttpResponse> json_type_refusal(const HttpRequest& request) {
    const auto content_type = request.header("content-type");
    if (!content_type || !is_json_media_type(*content_type))
        return HttpResponse::text(415, std::string(unsupported_type_text));
    return std::nullopt;
}

BodyResult<IdentifyReq> read_identify_body(const HttpRequest& request) {
    return read_json_body<IdentifyReq>(request, "an identify request", [](IdentifyReq& b) {
        return std::vector<BodyField>{
            plain("username", true, b.username, json_read::string),
            plain("pin", false, b.pin, json_read::optional_string),
        };
    });
}

BodyResult<SignupReq> read_signup_body(const HttpRequest& request) {
    return read_json_body<SignupReq>(request, "a sign-up request", [](SignupReq& b) {
        return std::vector<BodyField>{
            plain("username", true, b.username, json_read::string),
            plain("firstName", true, b.firstName, json_read::string),
            plain("lastName", true, b.lastName, json_read::string),
            plain("email", false, b.email, json_read::optional_string),
        };
    });
}

namespace {

// A body whose answers are streamed: refused with a JSON error when it holds more than `bound`.
template <class T>
BodyResult<T> read_answers_body(const HttpRequest& request, std::string_view name, std::optional<std::size_t> bound,
                                const std::function<std::vector<BodyField>(T&, AnswerStream&)>& fields_of) {
    AnswerStream stream;
    stream.keep = bound;
    ParseOptions options = body_parse_options(Trailing::ignore);
    options.stream = ParseOptions::Stream{"answers", 0, [&stream](Json&& element) {
                                              return stream.take(std::move(element));
                                          }};
    auto body = read_json_body<T>(request, name, [&](T& b) { return fields_of(b, stream); }, options);
    if (stream.over_bound) return too_many_answers(*bound).response();
    if (stream.too_long) return answer_too_long().response();
    return body;
}

}  // namespace

ApiError too_many_answers(std::size_t bound) {
    return ApiError::bad_request(fmt::format("Too many answers in one save: this exam takes at most {}.", bound));
}

ApiError answer_too_long() {
    return ApiError{fmt::format("This answer is too long to save: an answer may hold at most {} KiB.",
                                max_answer_bytes / 1024),
                    413};
}

ApiError answers_too_long() {
    return ApiError{fmt::format("Your answers are too long to save: an exam's answers may hold at most {} MiB in all.",
                                max_session_answer_bytes / (1024 * 1024)),
                    413};
}

BodyResult<SaveAnswersReq> read_save_answers_body(const HttpRequest& request, std::optional<std::size_t> bound) {
    return read_answers_body<SaveAnswersReq>(request, "an answers request", bound,
                                             [](SaveAnswersReq& b, AnswerStream& stream) {
                                                 return std::vector<BodyField>{
                                                     answers_field(true, b.answers, stream),
                                                     plain("warningCount", false, b.warningCount,
                                                           json_read::optional_i64),
                                                     plain("autoSubmit", false, b.autoSubmit, json_read::boolean),
                                                 };
                                             });
}

BodyResult<SubmitReq> read_submit_body(const HttpRequest& request, std::optional<std::size_t> bound) {
    return read_answers_body<SubmitReq>(request, "a submit request", bound, [](SubmitReq& b, AnswerStream& stream) {
        return std::vector<BodyField>{
            answers_field(false, b.answers, stream),
            plain("warningCount", false, b.warningCount, json_read::optional_i64),
        };
    });
}

StartReq read_start_body(const HttpRequest& request) {
    auto parsed = parse_json(request.body, body_parse_options(Trailing::refuse));
    if (!parsed) return {};
    StartReq body;
    const std::vector<BodyField> fields{plain("pin", false, body.pin, json_read::optional_string)};
    if (read_table(*parsed, "a start request", fields)) return {};
    return body;
}

}  // namespace quorvex
