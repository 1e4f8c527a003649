// The student API's body readers on arbitrary bodies and content types. The first byte
// picks the reader (low bits) and the declared content type (high bits); the rest is the
// body. With the last content-type choice the type itself comes from the input, up to the
// first newline, so the media-type parser is explored too.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "fuzz_check.hpp"
#include "lib/json_reader.hpp"
#include "server/routes/api.hpp"

namespace {

using namespace quorvex;

constexpr std::array<std::optional<std::string_view>, 7> fixed_types{
    "application/json",
    "application/json; charset=utf-8",
    " Application/JSON ;charset=\"utf-8\" ; q=1",
    "application/problem+json",
    "text/plain",
    "application/jsonx",
    std::nullopt,  // no Content-Type header at all
};

// A refusal is one of the four plain-text answers the reader documents, or the JSON 400 of
// a save holding more answers than its caller's bound.
void check_refusal(const HttpResponse& r, std::optional<std::size_t> bound) {
    if (r.header("content-type") == "application/json") {
        FUZZ_CHECK(bound && r.status == 400);
        return;
    }
    FUZZ_CHECK(r.status == 400 || r.status == 413 || r.status == 415 || r.status == 422);
    FUZZ_CHECK(r.header("content-type") == "text/plain; charset=utf-8");
    FUZZ_CHECK(!r.body.empty());
    FUZZ_CHECK(!r.file);
}

template <class T>
void check(const BodyResult<T>& result, const HttpRequest& request, std::optional<std::size_t> bound = {}) {
    if (const auto* refused = std::get_if<HttpResponse>(&result)) {
        check_refusal(*refused, bound);
        return;
    }
    // Accepted: the body read as JSON (anything after the value is not looked at).
    FUZZ_CHECK(parse_json(request.body, Trailing::ignore).has_value());
    // A batch is kept only for a caller with a bound, and never past it.
    if constexpr (requires { std::get<T>(result).answers; })
        FUZZ_CHECK(std::get<T>(result).answers.size() <= bound.value_or(0));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::uint8_t choice = data[0];
    std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);

    HttpRequest request;
    request.method = "POST";
    request.target = request.path = "/v2/student/identify";
    const std::size_t type_choice = (choice >> 3) % (fixed_types.size() + 1);
    if (type_choice < fixed_types.size()) {
        if (fixed_types[type_choice]) request.headers.emplace_back("Content-Type", std::string(*fixed_types[type_choice]));
    } else {
        const std::size_t newline = rest.find('\n');
        const std::string_view type = rest.substr(0, newline);
        request.headers.emplace_back("content-type", std::string(type));
        rest = newline == std::string_view::npos ? std::string_view{} : rest.substr(newline + 1);
    }
    request.body = std::string(rest);

    // A caller owning a session with a small bound, or none.
    const std::optional<std::size_t> bound = (choice & 8) ? std::optional<std::size_t>(4) : std::nullopt;
    switch ((choice & 7) % 5) {
        case 0: check(read_identify_body(request), request); break;
        case 1: check(read_signup_body(request), request); break;
        case 2: check(read_save_answers_body(request, bound), request, bound); break;
        case 3: check(read_submit_body(request, bound), request, bound); break;
        case 4: {
            // Never refuses; a PIN comes only from a body that reads as JSON.
            const StartReq start = read_start_body(request);
            if (start.pin) FUZZ_CHECK(parse_json(request.body, Trailing::refuse).has_value());
            break;
        }
    }
    return 0;
}
