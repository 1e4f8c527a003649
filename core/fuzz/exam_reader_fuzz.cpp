// An exam download read from arbitrary JSON text: the strict reader first, then the exam
// reader on whatever value it gives.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "db/exam_reader.hpp"
#include "fuzz_check.hpp"
#include "lib/json_reader.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace quorvex;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto value = parse_json(text, Trailing::refuse);
    if (!value) return 0;
    auto exam = exam_from_json(*value);
    // A refusal always names its cause.
    if (!exam) FUZZ_CHECK(!exam.error().message().empty());
    return 0;
}
