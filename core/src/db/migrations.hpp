// The schema of "exam.db": thirteen migrations applied in order, gated by PRAGMA user_version.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "db/sqlite.hpp"

namespace quorvex {

struct Migration {
    std::string_view name;  // "0001_init"
    std::string_view sql;   // one batch of statements
};

// Every migration, in order; migration i (from 1) brings user_version to i.
std::span<const Migration> migrations();

// Applies the migrations the file has not had yet, each with its version write in one
// transaction, logging "applied migration <name>" for each.
Result<void> run_migrations(sql::Connection& connection);

Result<void> set_user_version(sql::Connection& connection, std::int64_t version);

}  // namespace quorvex
