/*
 * Implements the one-row reads; a query giving no row fails through only_row.
 */
#include "db/rows.hpp"

namespace quorvex {

Result<std::string> single_text(sql::Connection& conn, std::string_view query) {
    auto stmt = conn.prepare(query);
    if (!stmt) return fail(std::move(stmt.error()));
    return only_row(*stmt, [&](const sql::Row&) -> Result<std::string> {
        // Read by position on the raw handle, not by typed name, so any column type renders as
        // text.
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt->handle(), 0));
        return std::string(text != nullptr ? text : "");
    });
}

Result<std::int64_t> single_count(sql::Statement& stmt) {
    return only_row(stmt, [](const sql::Row& row) { return row.integer("count(*)"); });
}

}  // namespace quorvex
