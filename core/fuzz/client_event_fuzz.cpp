// Messages a browser sends on the live channel, as arbitrary text.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <variant>

#include "events.hpp"
#include "fuzz_check.hpp"
#include "lib/json_reader.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace quorvex;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto event = client_event_from_json(text);
    if (!event) return 0;
    // Only an object whose "type" names the event it became is taken.
    auto value = parse_json(text, Trailing::refuse);
    FUZZ_CHECK(value && value->is_object());
    const auto type = value->find("type");
    FUZZ_CHECK(type != value->end() && type->is_string());
    FUZZ_CHECK(*type == (std::holds_alternative<Heartbeat>(*event) ? "heartbeat" : "progress"));
    return 0;
}
