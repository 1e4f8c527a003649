/*
 * Unit tests for the core library helpers: error context chains, RFC 3339 formatting and parsing
 * of instants, version-4 UUID generation, Unicode white-space trimming, UTF-8 validation, and the
 * coroutine runtime's run_all and block_on. Most tests are table-driven, with each case traced by
 * its input text on failure. The timestamp tests share the `at` helper, which builds exact UTC
 * instants from calendar fields.
 */
#include <chrono>
#include <regex>
#include <set>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include "lib/error.hpp"
#include "lib/runtime.hpp"
#include "lib/text.hpp"
#include "lib/timestamp.hpp"
#include "lib/uuid.hpp"

using namespace quorvex;
using namespace std::chrono;

// context wraps the existing error, so message() gives the newest context and full() joins the
// chain from outermost to root cause with ": ".
TEST(ErrorTest, ContextChainsOutermostFirst) {
    Error e = Error("FOREIGN KEY constraint failed").context("apply migration 0001_init");
    EXPECT_EQ(e.message(), "apply migration 0001_init");
    EXPECT_EQ(e.full(), "apply migration 0001_init: FOREIGN KEY constraint failed");
    ASSERT_EQ(e.chain().size(), 2u);
    EXPECT_EQ(e.chain().back(), "FOREIGN KEY constraint failed");
}

// Builds a UTC instant from civil fields; sys_days counts from the epoch, so no time zone enters,
// and frac adds the sub-second part.
Instant at(int y, unsigned mo, unsigned d, int h, int mi, int s, nanoseconds frac = nanoseconds{0}) {
    return Instant{sys_days{year{y} / mo / d} + hours{h} + minutes{mi} + seconds{s} + frac};
}

TEST(TimestampTest, FormatsUtcWithShortestWholeFraction) {
    struct Case { nanoseconds frac; const char* text; };
    // The fraction uses the fewest of 3, 6 or 9 digits that hold it exactly: 250 ms needs three,
    // 2000 ns needs six, 1500 ns needs nine.
    const Case cases[] = {
        {nanoseconds{0}, "2024-05-01T08:00:00+00:00"},
        {milliseconds{250}, "2024-05-01T08:00:00.250+00:00"},
        {nanoseconds{2000}, "2024-05-01T08:00:00.000002+00:00"},
        {nanoseconds{1500}, "2024-05-01T08:00:00.000001500+00:00"},
        {nanoseconds{123456700}, "2024-05-01T08:00:00.123456700+00:00"},
        {nanoseconds{999999999}, "2024-05-01T08:00:00.999999999+00:00"},
    };
    for (const auto& c : cases) EXPECT_EQ(format_rfc3339(at(2024, 5, 1, 8, 0, 0, c.frac)), c.text);
    EXPECT_EQ(format_rfc3339(at(1999, 12, 31, 23, 59, 59)), "1999-12-31T23:59:59+00:00");
}

TEST(TimestampTest, ParsesAnyOffsetAndRoundTrips) {
    struct Case { const char* text; Instant want; };
    // Offsets are subtracted to reach UTC: 09:30 at +01:30 is 08:00, and 21:00 at -11:00 on the
    // 30th is 08:00 on the 1st. A fraction past nine digits is cut, not rounded: .1234567891 gives
    // 123456789 ns.
    const Case cases[] = {
        {"2024-05-01T08:00:00+00:00", at(2024, 5, 1, 8, 0, 0)},
        {"2024-05-01T08:00:00Z", at(2024, 5, 1, 8, 0, 0)},
        {"2024-05-01T09:30:00+01:30", at(2024, 5, 1, 8, 0, 0)},
        {"2024-04-30T21:00:00-11:00", at(2024, 5, 1, 8, 0, 0)},
        {"2024-05-01T08:00:00.25+00:00", at(2024, 5, 1, 8, 0, 0, milliseconds{250})},
        {"2024-05-01T08:00:00.1234567891+00:00", at(2024, 5, 1, 8, 0, 0, nanoseconds{123456789})},
    };
    for (const auto& c : cases) {
        auto r = parse_rfc3339(c.text);
        ASSERT_TRUE(r) << c.text;
        EXPECT_EQ(*r, c.want) << c.text;
    }
    // 6000 ns formats with six digits, and parsing that text must return the same instant.
    const Instant t = at(2030, 1, 2, 3, 4, 5, nanoseconds{6000});
    EXPECT_EQ(parse_rfc3339(format_rfc3339(t)), t);
}

TEST(TimestampTest, RefusesMalformedText) {
    // Each text breaks one rule: no time or offset, offset without a colon, empty fraction, month
    // 13, offset hour 24, or a trailing space.
    for (const char* bad : {"", "2024-05-01", "2024-05-01T08:00:00", "2024-05-01T08:00:00+0000",
                            "2024-05-01T08:00:00.+00:00", "2024-13-01T08:00:00+00:00", "2024-05-01T08:00:00+24:00",
                            "2024-05-01T08:00:00+00:00 "}) {
        EXPECT_FALSE(parse_rfc3339(bad)) << bad;
    }
}

TEST(UuidTest, VersionFourLowerCaseAndDistinct) {
    // Version nibble 4 and variant bits 10 show as a leading 8, 9, a or b; only lower-case hex
    // matches.
    const std::regex form("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
    std::set<std::string> seen;
    for (int i = 0; i < 100; ++i) {
        const auto id = new_uuid_v4();
        EXPECT_TRUE(std::regex_match(id, form)) << id;
        seen.insert(id);
    }
    // A set of 100 means no id repeated.
    EXPECT_EQ(seen.size(), 100u);
}

TEST(TextTest, TrimsUnicodeWhiteSpaceOnly) {
    struct Case { std::string in, out; };
    // Only code points with the Unicode White_Space property are trimmed, from both ends; anything
    // else, including invalid bytes, stays.
    const Case cases[] = {
        {"  ada\t\n", "ada"},
        {"\u00A01\u3000", "1"},
        {"\u2028\u2003x y\u205F\u0085", "x y"},
        {"1\u200B", "1\u200B"},        // zero-width space is not White_Space
        {"\uFEFFa", "\uFEFFa"},        // nor is the byte-order mark
        {"\u1680\u180E", "\u180E"},    // U+180E left the property long ago
        {"   ", ""},
        {"", ""},
        {"\xC2 a \xA0", "\xC2 a \xA0"},  // malformed bytes at the ends are kept
    };
    for (const auto& c : cases) EXPECT_EQ(trim_white_space(c.in), c.out) << c.in;
}

TEST(TextTest, ValidatesUtf8) {
    // Starts at 99 so the test shows the offset of the first bad sequence is written: 2 for
    // "ab\xC0\xAF".
    std::size_t bad = 99;
    EXPECT_TRUE(is_valid_utf8("h\u00e9llo \U0001F600"));
    EXPECT_FALSE(is_valid_utf8("ab\xC0\xAF", &bad));  // overlong slash
    EXPECT_EQ(bad, 2u);
    EXPECT_FALSE(is_valid_utf8("\xED\xA0\x80"));  // surrogate
    EXPECT_FALSE(is_valid_utf8("\xE2\x82"));      // cut short
}

TEST(RuntimeTest, RunAllWaitsForEveryTaskAndThenRethrowsTheFirstFailure) {
    int finished = 0;
    // Each late task waits on its timer then counts itself, so both finish after the failing task
    // has thrown.
    auto late = [&](std::chrono::milliseconds after) -> asio::awaitable<void> {
        asio::steady_timer timer(co_await asio::this_coro::executor, after);
        auto wait = timer.async_wait(asio::use_awaitable);
        co_await std::move(wait);
        ++finished;
    };
    auto failing = []() -> asio::awaitable<void> {
        throw std::runtime_error("first");
        co_return;
    };
    // Turns run_all's outcome into text: the exception's what(), or "done" when nothing threw.
    auto run = [](std::vector<asio::awaitable<void>> tasks) -> asio::awaitable<std::string> {
        auto all = run_all(co_await asio::this_coro::executor, std::move(tasks));
        try {
            co_await std::move(all);
        } catch (const std::exception& e) {
            co_return e.what();
        }
        co_return "done";
    };
    std::vector<asio::awaitable<void>> tasks;
    tasks.push_back(late(std::chrono::milliseconds(30)));
    tasks.push_back(failing());
    tasks.push_back(late(std::chrono::milliseconds(10)));
    // "first" together with finished at 2 shows run_all waited for both timers before rethrowing.
    EXPECT_EQ(block_on(run(std::move(tasks))), "first");
    EXPECT_EQ(finished, 2);
    // An empty task list completes at once without failure.
    EXPECT_EQ(block_on(run({})), "done");
}
