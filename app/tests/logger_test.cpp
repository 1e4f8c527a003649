#include <gtest/gtest.h>

#include "logger.hpp"

namespace quorvex::app {
namespace {

using L = spdlog::level::level_enum;

struct FilterCase {
    const char* text;
    L default_level;
    std::vector<std::pair<std::string, L>> targets;
};

class LogFilterTest : public testing::TestWithParam<FilterCase> {};

TEST_P(LogFilterTest, Parses) {
    const auto& c = GetParam();
    const auto filter = parse_log_filter(c.text);
    EXPECT_EQ(filter.default_level, c.default_level);
    EXPECT_EQ(filter.targets, c.targets);
}

INSTANTIATE_TEST_SUITE_P(
    Filters, LogFilterTest,
    testing::Values(
        // Unset or empty: info, so info, warn and error pass and debug does not.
        FilterCase{"", L::info, {}}, FilterCase{"warn", L::warn, {}}, FilterCase{" debug ", L::debug, {}},
        FilterCase{"error,quorvex_core::db=debug", L::err, {{"quorvex_core::db", L::debug}}},
        FilterCase{"quorvex_v2_lib = trace", L::info, {{"quorvex_v2_lib", L::trace}}},
        // spdlog would read an unknown word as "off" and silence everything.
        FilterCase{"loud", L::info, {}}, FilterCase{"warn,x=loud,=debug", L::warn, {}},
        FilterCase{"WARN", L::info, {}}));

}  // namespace
}  // namespace quorvex::app
