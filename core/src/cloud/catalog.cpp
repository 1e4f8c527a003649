/*
 * Keeps, per learning space, a copy of the cloud's exam catalog in the database and answers it as
 * JSON. refresh_catalog asks the cloud for the group list and then for each group's exams,
 * gathering everything into one in-memory Catalog before touching the database. write_cache then
 * runs replace_catalog_cache through the database's write path, deleting the space's rows and
 * inserting the new ones. cached_catalog reads the rows back through catalog_cache_query, with
 * both lists ordered by name. Both commands answer the same {"groups","exams"} object from
 * write_catalog_json.
 */
#include "cloud/catalog.hpp"

#include <utility>

#include "db/repo.hpp"
#include "db/rows.hpp"
#include "lib/timestamp.hpp"
#include "state.hpp"

namespace quorvex::cloud {
namespace {

// Both deletes are keyed only by spaceId, so a refresh never touches another space's rows.
constexpr std::string_view delete_groups_sql = "DELETE FROM CatalogExamGroup WHERE spaceId = ?1";
constexpr std::string_view delete_exams_sql = "DELETE FROM CatalogExam WHERE spaceId = ?1";
constexpr std::string_view insert_group_sql =
    "INSERT INTO CatalogExamGroup\n"
    "                       (id,spaceId,name,groupEnabled,description,cachedAt)\n"
    "                     VALUES (?1,?2,?3,?4,?5,?6)";
constexpr std::string_view insert_exam_sql =
    "INSERT INTO CatalogExam\n"
    "                       (id,spaceId,examGroupId,name,subjectId,subjectName,classGroupName,\n"
    "                        duration,questionCount,totalMark,enabled,cachedAt,questionsUpdatedAt)\n"
    "                     VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13)";
constexpr std::string_view select_groups_sql =
    "SELECT id,name,groupEnabled,description FROM CatalogExamGroup\n"
    "                 WHERE spaceId = ?1 ORDER BY name";
constexpr std::string_view select_exams_sql =
    "SELECT id,examGroupId,name,subjectId,subjectName,classGroupName,\n"
    "                        duration,questionCount,totalMark,enabled,questionsUpdatedAt\n"
    "                 FROM CatalogExam WHERE spaceId = ?1 ORDER BY name";

// Only the four columns the cache stores are read; a null description stays empty.
Result<ExamGroupSummary> catalog_group_from_row(const sql::Row& row) {
    ExamGroupSummary g;
    ColumnReader r(row);
    r.text("id", g.id)
        .text("name", g.name)
        .boolean("groupEnabled", g.groupEnabled)
        .optional_text("description", g.description);
    return r.finish(std::move(g));  // the cache keeps no exam ids: examCount reads 0
}

Result<ExamSummary> catalog_exam_from_row(const sql::Row& row) {
    ExamSummary e;
    ColumnReader r(row);
    std::string subject_id;
    std::optional<std::string> subject_name;
    r.text("id", e.id)
        .text("examGroupId", e.examGroupId)
        .text("name", e.name)
        .text("subjectId", subject_id)
        .optional_text("subjectName", subject_name)
        .optional_text("classGroupName", e.classGroupName)
        .integer("duration", e.duration)
        .integer("questionCount", e.questionCount)
        .real("totalMark", e.totalMark)
        .boolean("enabled", e.enabled)
        .optional_text("questionsUpdatedAt", e.questionsUpdatedAt);
    // The subject is stored as two columns and rebuilt only when the name is present: a row with
    // subjectId "s1" and a null subjectName yields no subject, and the id is dropped.
    if (subject_name) e.subject = NamedRef{std::move(subject_id), std::move(*subject_name)};
    return r.finish(std::move(e));  // dates, question ids and the offline flag are not kept
}

// The lambda owns its moved-in id and catalog, so the queued write refers to none of the caller's
// locals.
asio::awaitable<Result<void>> write_cache(const Db& db, std::string space_id, Catalog catalog) {
    return db.write([id = std::move(space_id), c = std::move(catalog)](sql::Connection& conn) {
        return replace_catalog_cache(conn, id, c);
    });
}

asio::awaitable<Result<Catalog>> read_cache(const Db& db, std::string space_id) {
    return db.read([id = std::move(space_id)](sql::Connection& c) { return catalog_cache_query(c, id); });
}

Result<void> run_all(sql::Connection& conn, const std::string& space_id, const Catalog& catalog) {
    // Taken once, so every row of one refresh carries the same cachedAt.
    const std::string cached_at = format_rfc3339(now_utc());
    // The deletes run before any insert, so rows the cloud no longer lists do not survive a
    // refresh; the first failing statement ends the run.
    for (auto sql : {delete_groups_sql, delete_exams_sql}) {
        auto stmt = conn.prepare_cached(sql);
        if (!stmt) return fail(std::move(stmt.error()));
        stmt->bind(1, space_id);
        if (auto r = stmt->run(); !r) return r;
    }
    for (const auto& g : catalog.groups) {
        auto stmt = conn.prepare_cached(insert_group_sql);
        if (!stmt) return fail(std::move(stmt.error()));
        stmt->bind_all(g.id, space_id, g.name, g.groupEnabled, g.description, cached_at);
        if (auto r = stmt->run(); !r) return r;
    }
    for (const auto& e : catalog.exams) {
        auto stmt = conn.prepare_cached(insert_exam_sql);
        if (!stmt) return fail(std::move(stmt.error()));
        // An exam without a subject is written as an empty subjectId with a null subjectName,
        // which catalog_exam_from_row reads back as no subject.
        const std::string subject_id = e.subject ? e.subject->id : std::string();
        const std::optional<std::string> subject_name =
            e.subject ? std::optional<std::string>(e.subject->name) : std::nullopt;
        stmt->bind_all(e.id, space_id, e.examGroupId, e.name, subject_id, subject_name, e.classGroupName, e.duration,
                       e.questionCount, e.totalMark, e.enabled, cached_at, e.questionsUpdatedAt);
        if (auto r = stmt->run(); !r) return r;
    }
    return ok();
}

}  // namespace

void write_catalog_json(JsonWriter& w, const Catalog& catalog) {
    w.begin_object();
    w.key("groups");
    write_exam_groups_json(w, catalog.groups);
    w.key("exams");
    write_exam_summaries_json(w, catalog.exams);
    w.end_object();
}

Result<void> replace_catalog_cache(sql::Connection& conn, const std::string& space_id, const Catalog& catalog) {
    // One transaction: a statement that fails (an exam listed under two groups, say)
    // leaves the space's former rows as they were.
    auto tx = sql::Transaction::begin(conn);
    if (!tx) return fail(std::move(tx.error()));
    if (auto r = run_all(conn, space_id, catalog); !r) return r;
    // The commit's own result is the answer, so a failed commit is reported like a failed
    // statement.
    return tx->commit();
}

// Groups are read before exams; a failure in either query fails the whole read, so no half catalog
// is answered.
Result<Catalog> catalog_cache_query(sql::Connection& conn, const std::string& space_id) {
    Catalog catalog;
    auto groups = conn.prepare_cached(select_groups_sql);
    if (!groups) return fail(std::move(groups.error()));
    groups->bind(1, space_id);
    auto g = all_rows(*groups, catalog_group_from_row);
    if (!g) return fail(std::move(g.error()));
    catalog.groups = std::move(*g);
    auto exams = conn.prepare_cached(select_exams_sql);
    if (!exams) return fail(std::move(exams.error()));
    exams->bind(1, space_id);
    auto e = all_rows(*exams, catalog_exam_from_row);
    if (!e) return fail(std::move(e.error()));
    catalog.exams = std::move(*e);
    return catalog;
}

asio::awaitable<admin::CommandResult> refresh_catalog(std::shared_ptr<Shell> shell, std::string space_id,
                                                      std::optional<std::string> session_id,
                                                      std::optional<std::string> term_id) {
    Catalog catalog;
    {
        // The block ends the client, and its connection cache, before the database work begins.
        const CloudClient client = cloud_client(*shell);
        auto groups_op = fetch_exam_groups(client, space_id, std::move(session_id), std::move(term_id));
        auto groups = co_await std::move(groups_op);
        // Any fetch failure returns before anything is written, so the space's former rows stay as
        // they were.
        if (!groups) co_return fail(std::move(groups.error()));
        catalog.groups = std::move(*groups);
        // One group after another, as the cloud listed them.
        for (const auto& group : catalog.groups) {
            auto exams_op = fetch_cloud_exams(client, space_id, group.id);
            auto exams = co_await std::move(exams_op);
            if (!exams) co_return fail(std::move(exams.error()));
            for (auto& exam : *exams) {
                // An exam the cloud lists without a group id is filed under the group it was
                // fetched for: an exam with examGroupId "" fetched for group "g1" is stored under
                // "g1".
                if (exam.examGroupId.empty()) exam.examGroupId = group.id;
                catalog.exams.push_back(std::move(exam));
            }
        }
    }
    // The host is looked up only after every fetch has succeeded; if it is missing, the fetched
    // catalog is discarded.
    auto host = shell->host_handle();
    if (!host) co_return fail(std::move(host.error()));
    // The catalog is passed as an lvalue and so copied, since it is still needed for the answer
    // below.
    auto write_op = write_cache((*host)->db, space_id, catalog);
    auto written = co_await std::move(write_op);
    if (!written) co_return fail(std::move(written.error()));
    JsonWriter w;
    write_catalog_json(w, catalog);
    co_return admin::JsonAnswer::written(w.take());
}

// No network is used; the answer holds whatever rows the space has.
asio::awaitable<admin::CommandResult> cached_catalog(std::shared_ptr<Shell> shell, std::string space_id) {
    auto host = shell->host_handle();
    if (!host) co_return fail(std::move(host.error()));
    auto op = read_cache((*host)->db, std::move(space_id));
    auto catalog = co_await std::move(op);
    if (!catalog) co_return fail(std::move(catalog.error()));
    JsonWriter w;
    write_catalog_json(w, *catalog);
    co_return admin::JsonAnswer::written(w.take());
}

}  // namespace quorvex::cloud
