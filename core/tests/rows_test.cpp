/*
 * Tests the row helpers `single_text` and `single_count` against an in-memory SQLite table `t`
 * holding 'a', 'a' and 'b'. `single_text` renders the first column of the first row as text or
 * returns an error with SQLite's message; `single_count` reads the count from a statement that
 * must yield a row.
 */
#include <string>

#include <gtest/gtest.h>

#include "db/rows.hpp"

using namespace quorvex;

namespace {

sql::Connection memory_db() {
    auto conn = sql::Connection::open(":memory:");
    EXPECT_TRUE(conn) << conn.error().full();
    // Two 'a' rows and one 'b' row make the count for 'a' equal to 2.
    EXPECT_TRUE(conn->exec("CREATE TABLE t (k TEXT); INSERT INTO t VALUES ('a'), ('a'), ('b');"));
    return std::move(*conn);
}

TEST(RowsSingleText, RendersTheFirstColumnWhateverItsType) {
    auto conn = memory_db();
    struct Case {
        const char* query;
        std::string expected;  // text, or the error message
        bool ok;
    };
    // Extra columns are ignored and numbers come back in SQLite's text form. NULL becomes an empty
    // string, while no row or a bad table is an error carrying the message.
    const Case cases[] = {
        {"SELECT 'ok', 'second'", "ok", true},
        {"SELECT 7", "7", true},
        {"SELECT 1.5", "1.5", true},
        {"SELECT NULL", "", true},
        {"PRAGMA user_version", "0", true},
        {"SELECT k FROM t WHERE k = 'none'", "Query returned no rows", false},
        {"SELECT k FROM nowhere", "no such table: nowhere", false},
    };
    for (const auto& c : cases) {
        auto text = single_text(conn, c.query);
        ASSERT_EQ(text.has_value(), c.ok) << c.query;
        EXPECT_EQ(c.ok ? *text : text.error().message(), c.expected) << c.query;
    }
}

TEST(RowsSingleCount, AnswersTheCountAndRefusesAQueryWithoutItsRow) {
    auto conn = memory_db();
    auto stmt = conn.prepare("SELECT COUNT(*) FROM t WHERE k = ?1");
    ASSERT_TRUE(stmt);
    stmt->bind(1, "a");
    EXPECT_EQ(single_count(*stmt), 2);

    auto none = conn.prepare("SELECT count(*) FROM t WHERE k = 'none'");
    ASSERT_TRUE(none);
    // Without GROUP BY, a count over no matches still yields one row, holding 0.
    EXPECT_EQ(single_count(*none), 0);

    // Grouped, a count over nothing gives no row at all.
    auto grouped = conn.prepare("SELECT count(*) FROM t WHERE k = 'none' GROUP BY k");
    ASSERT_TRUE(grouped);
    auto missing = single_count(*grouped);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), sql::no_rows_text);
}

}  // namespace
