// Class labels for the roster: the cloud's class groups of a space turned into a map from
// class id to "group-class", and the filling of every stored student that has no label.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "admin/answer.hpp"
#include "cloud/client.hpp"
#include "db/sqlite.hpp"
#include "shell.hpp"

namespace quorvex::cloud {

using ClassLabels = std::unordered_map<std::string, std::string>;

extern const std::string_view get_class_groups_query;

// An absent getClassGroups is an empty map; a class id listed twice keeps its last label.
asio::awaitable<Result<ClassLabels>> fetch_class_groups(CloudClient client, std::string space_id);

// Labels students whose class is known and whose label is missing or empty; all or none.
Result<std::int64_t> backfill_class_names(sql::Connection& conn,
                                          const std::vector<std::pair<std::string, std::string>>& labels);

// Answers how many students got a label.
asio::awaitable<admin::CommandResult> backfill_class_labels(std::shared_ptr<Shell> shell, std::string space_id);

}  // namespace quorvex::cloud
