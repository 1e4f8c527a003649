// Reading rows into values, the one way every module does it: a column reader that fills
// a record, a statement's first or every row mapped through a function, and the reads of
// a query that always gives one row (a single value, a count). Such a query that gives no
// row is a wrong query, not an empty answer: it fails with "Query returned no rows".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "db/sqlite.hpp"
#include "lib/error.hpp"

namespace quorvex {

// Reads a row's columns one after another into a record. The first column error is kept
// and every later read is skipped, so the error reported is the first in read order.
class ColumnReader {
public:
    explicit ColumnReader(const sql::Row& row) : row_(row) {}

    ColumnReader& text(std::string_view column, std::string& out) { return take(row_.text(column), out); }
    ColumnReader& optional_text(std::string_view column, std::optional<std::string>& out) {
        return take(row_.optional_text(column), out);
    }
    ColumnReader& integer(std::string_view column, std::int64_t& out) { return take(row_.integer(column), out); }
    ColumnReader& optional_integer(std::string_view column, std::optional<std::int64_t>& out) {
        return take(row_.optional_integer(column), out);
    }
    ColumnReader& boolean(std::string_view column, bool& out) { return take(row_.boolean(column), out); }
    ColumnReader& real(std::string_view column, double& out) { return take(row_.real(column), out); }
    ColumnReader& optional_real(std::string_view column, std::optional<double>& out) {
        return take(row_.optional_real(column), out);
    }

    // The record, or the first column error.
    template <class T>
    Result<std::remove_cvref_t<T>> finish(T&& record) {
        if (error_) return fail(std::move(*error_));
        return std::forward<T>(record);
    }

    bool failed() const { return error_.has_value(); }

private:
    template <class T>
    ColumnReader& take(Result<T> read, T& out) {
        if (error_) return *this;
        if (read)
            out = std::move(*read);
        else
            error_ = std::move(read.error());
        return *this;
    }

    const sql::Row& row_;
    std::optional<Error> error_;
};

template <class F>
using Mapped = typename std::invoke_result_t<F&, const sql::Row&>::value_type;

// Maps the statement's first row; no row is absent, not an error.
template <class F>
Result<std::optional<Mapped<F>>> first_row(sql::Statement& stmt, F map) {
    auto has_row = stmt.step();
    if (!has_row) return fail(std::move(has_row.error()));
    if (!*has_row) return std::optional<Mapped<F>>();
    auto value = map(stmt.row());
    if (!value) return fail(std::move(value.error()));
    return std::optional<Mapped<F>>(std::move(*value));
}

// Maps every row in the order they come; the first row that fails fails the lot.
template <class F>
Result<std::vector<Mapped<F>>> all_rows(sql::Statement& stmt, F map) {
    std::vector<Mapped<F>> out;
    for (;;) {
        auto has_row = stmt.step();
        if (!has_row) return fail(std::move(has_row.error()));
        if (!*has_row) return out;
        auto value = map(stmt.row());
        if (!value) return fail(std::move(value.error()));
        out.push_back(std::move(*value));
    }
}

// Maps the row of a statement that always gives one; no row fails.
template <class F>
Result<Mapped<F>> only_row(sql::Statement& stmt, F map) {
    auto row = first_row(stmt, std::move(map));
    if (!row) return fail(std::move(row.error()));
    if (!*row) return fail(std::string(sql::no_rows_text));
    return std::move(**row);
}

// The single value of a query without parameters (a pragma, say): the first column of
// its row as SQLite renders it in text, whatever its type; NULL reads as "".
Result<std::string> single_text(sql::Connection& conn, std::string_view query);

// The value of a `SELECT count(*) ...`. An aggregate without GROUP BY always gives its
// one row, so a missing row fails like any other one-row read.
Result<std::int64_t> single_count(sql::Statement& stmt);

}  // namespace quorvex
