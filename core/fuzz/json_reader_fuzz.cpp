// The strict JSON reader in both trailing modes, and the writer's text of what it reads:
// writing a parsed value and reading it back gives the same value, and writing that again
// gives the same text (keys sorted, shortest round-trip numbers).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "lib/json_reader.hpp"
#include "lib/json_writer.hpp"

namespace {

using namespace quorvex;

void check_error(const JsonParseError& e) {
    // Every refusal says where it stopped.
    FUZZ_CHECK(e.message.find(" at line ") != std::string::npos);
}

void check_round_trip(const Json& value) {
    const std::string text = to_json_text(value);
    auto again = parse_json(text, Trailing::refuse);
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(*again == value);
    FUZZ_CHECK(to_json_text(*again) == text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    auto strict = parse_json(text, Trailing::refuse);
    auto lenient = parse_json(text, Trailing::ignore);
    if (!strict) check_error(strict.error());
    if (!lenient) check_error(lenient.error());

    // What reads with nothing after it reads the same when trailing text is allowed.
    if (strict) {
        FUZZ_CHECK(lenient.has_value());
        FUZZ_CHECK(*lenient == *strict);
    }
    if (lenient) check_round_trip(*lenient);
    return 0;
}
