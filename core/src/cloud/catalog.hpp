// The catalog cache: per learning space, a copy of the cloud's exam groups and their
// offline exams, so the console can draw the catalog without a connection. A refresh asks
// the cloud for everything first and then replaces the space's rows in one transaction,
// so a failure anywhere leaves the former copy whole.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "admin/answer.hpp"
#include "cloud/exam_groups.hpp"
#include "db/sqlite.hpp"
#include "shell.hpp"

namespace quorvex::cloud {

struct Catalog {
    std::vector<ExamGroupSummary> groups;
    std::vector<ExamSummary> exams;
};

void write_catalog_json(JsonWriter& w, const Catalog& catalog);

Result<void> replace_catalog_cache(sql::Connection& conn, const std::string& space_id, const Catalog& catalog);
Result<Catalog> catalog_cache_query(sql::Connection& conn, const std::string& space_id);

asio::awaitable<admin::CommandResult> refresh_catalog(std::shared_ptr<Shell> shell, std::string space_id,
                                                      std::optional<std::string> session_id,
                                                      std::optional<std::string> term_id);
asio::awaitable<admin::CommandResult> cached_catalog(std::shared_ptr<Shell> shell, std::string space_id);

}  // namespace quorvex::cloud
