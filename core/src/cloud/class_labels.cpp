/*
 * Fills missing class names on stored students from the cloud's class groups of a space.
 * fetch_class_groups sends one GraphQL query and turns each group's classes into labels keyed by
 * class id. backfill_class_labels checks for the host first, then fetches the labels. It then runs
 * backfill_class_names through write_labels on the database's write path and answers the number of
 * students changed.
 */
#include "cloud/class_labels.hpp"

#include "cloud/records.hpp"
#include "state.hpp"

namespace quorvex::cloud {

const std::string_view get_class_groups_query =
    "\nquery GetClassGroups($spaceId: ID!) {\n  getClassGroups(spaceId: $spaceId) {\n    name\n    classes { id name "
    "}\n  }\n}";

namespace {

constexpr std::string_view backfill_sql =
    "UPDATE Student SET className = ?2\n"
    "                     WHERE classId = ?1 AND (className IS NULL OR className = '')";

asio::awaitable<Result<std::int64_t>> write_labels(const Db& db, std::vector<std::pair<std::string, std::string>> labels) {
    return db.write([l = std::move(labels)](sql::Connection& c) { return backfill_class_names(c, l); });
}

}  // namespace

asio::awaitable<Result<ClassLabels>> fetch_class_groups(CloudClient client, std::string space_id) {
    auto op = graphql_post(std::move(client), std::string(get_class_groups_query), {{"spaceId", std::move(space_id)}});
    auto data = co_await std::move(op);
    if (!data) co_return fail(std::move(data.error()));
    ClassLabels labels;
    const auto list = member(*data, {"getClassGroups"});
    // An absent getClassGroups is not an error; the caller then answers 0 without a database
    // write.
    if (!list) co_return labels;
    auto groups = json_read::list<RawClassGroup>(*list, read_raw_class_group);
    if (!groups) co_return fail(std::move(groups.error()));
    for (const auto& group : *groups)
        for (const auto& c : group.classes) labels[c.id] = group.name + "-" + c.name;
    co_return labels;
}

Result<std::int64_t> backfill_class_names(sql::Connection& conn,
                                          const std::vector<std::pair<std::string, std::string>>& labels) {
    // All updates share one transaction, and any failure returns before the commit.
    auto tx = sql::Transaction::begin(conn, /*immediate=*/false);
    if (!tx) return fail(std::move(tx.error()));
    std::int64_t changed = 0;
    for (const auto& [class_id, label] : labels) {
        auto stmt = conn.prepare_cached(backfill_sql);
        if (!stmt) return fail(std::move(stmt.error()));
        stmt->bind_all(class_id, label);
        if (auto r = stmt->run(); !r) return fail(std::move(r.error()));
        // changes() counts only the rows the last UPDATE touched, and students that already have a
        // label do not match its WHERE, so a second run over the same labels answers 0.
        changed += conn.changes();
    }
    if (auto r = tx->commit(); !r) return fail(std::move(r.error()));
    return changed;
}

asio::awaitable<admin::CommandResult> backfill_class_labels(std::shared_ptr<Shell> shell, std::string space_id) {
    // The host is checked first, so a missing host fails without contacting the cloud.
    auto host = shell->host_handle();
    if (!host) co_return fail(std::move(host.error()));
    auto op = fetch_class_groups(cloud_client(*shell), std::move(space_id));
    auto labels = co_await std::move(op);
    // The administrator must learn that nothing could be labelled, not read it as "0 missing".
    if (!labels) co_return fail(std::move(labels.error()));
    if (labels->empty()) co_return nlohmann::json(0);
    // Map order is arbitrary, but each class id appears once and each UPDATE touches only that
    // class, so the order does not change the result.
    std::vector<std::pair<std::string, std::string>> pairs(labels->begin(), labels->end());
    auto write_op = write_labels((*host)->db, std::move(pairs));
    auto changed = co_await std::move(write_op);
    if (!changed) co_return fail(std::move(changed.error()));
    co_return nlohmann::json(*changed);
}

}  // namespace quorvex::cloud
