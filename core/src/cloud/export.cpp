/*
 * Reads finished, unsynced sessions from the database, turns each into a JSON object and writes
 * the whole document as a pretty-printed file at a path the caller chooses. pending_sessions_query
 * runs the SQL. read_pending_sessions runs that query on the database's read path.
 * results_export_text builds the document from export_session_value and lays it out with the local
 * pretty printer. export_results runs these steps in order, stamps the export time, and then
 * writes the file on the blocking pool after checking that the target is not the live database. No
 * step writes sync state back.
 */
#include "cloud/export.hpp"

#include <utility>

#include "admin/backup_restore.hpp"
#include "db/json_forms.hpp"
#include "db/repo.hpp"
#include "lib/json_writer.hpp"
#include "lib/timestamp.hpp"
#include "platform/platform.hpp"
#include "state.hpp"

namespace quorvex::cloud {
namespace fs = std::filesystem;

// Only the two finished statuses are taken, and any syncState other than 'synced' counts as
// pending; the ORDER BY gives the export its oldest-updated-first order.
const std::string_view pending_sessions_sql =
    "SELECT * FROM OfflineExamSession\n"
    "                 WHERE syncState != 'synced' AND status IN ('submitted','auto_submitted')\n"
    "                 ORDER BY updatedAt ASC";

namespace {

using nlohmann::json;

// Each level adds two blanks, so depth 3 gives six.
void indent(std::string& out, int depth) { out.append(static_cast<std::size_t>(depth) * 2, ' '); }

// Recursive writer: keys and strings go through append_json_string and reals through
// append_json_real, and empty containers print on one line as {} or [].
void pretty(std::string& out, const json& v, int depth) {
    using T = json::value_t;
    switch (v.type()) {
        case T::object: {
            if (v.empty()) {
                out += "{}";
                return;
            }
            out += "{\n";
            // left counts the members still to be written, and it is decremented before the test.
            // Three members therefore end in ",", "," and then a bare line break, so the last
            // member has no comma.
            std::size_t left = v.size();
            // The library's default object type is a sorted map, so items() yields keys in byte
            // order.
            for (const auto& [key, item] : v.items()) {
                indent(out, depth + 1);
                append_json_string(out, key);
                out += ": ";
                pretty(out, item, depth + 1);
                out += --left ? ",\n" : "\n";
            }
            indent(out, depth);
            out += '}';
            return;
        }
        case T::array: {
            if (v.empty()) {
                out += "[]";
                return;
            }
            out += "[\n";
            std::size_t left = v.size();
            for (const auto& item : v) {
                indent(out, depth + 1);
                pretty(out, item, depth + 1);
                out += --left ? ",\n" : "\n";
            }
            indent(out, depth);
            out += ']';
            return;
        }
        case T::string: append_json_string(out, v.get_ref<const std::string&>()); return;
        case T::boolean: out += v.get<bool>() ? "true" : "false"; return;
        case T::number_integer: out += std::to_string(v.get<std::int64_t>()); return;
        case T::number_unsigned: out += std::to_string(v.get<std::uint64_t>()); return;
        case T::number_float: append_json_real(out, v.get<double>()); return;
        // Binary and discarded values have no JSON text, so they are written as null like a real
        // null.
        case T::null:
        case T::discarded:
        case T::binary: out += "null"; return;
    }
}

}  // namespace

Result<std::vector<ExamSession>> pending_sessions_query(sql::Connection& conn) {
    auto stmt = conn.prepare_cached(pending_sessions_sql);
    if (!stmt) return fail(std::move(stmt.error()));
    return all_rows(*stmt, session_from_row);
}

asio::awaitable<Result<std::vector<ExamSession>>> read_pending_sessions(const Db& db) {
    return db.read([](sql::Connection& c) { return pending_sessions_query(c); });
}

json export_session_value(const ExamSession& s) {
    json o = json::object();
    o["id"] = s.id;
    o["examId"] = s.examId;
    o["studentId"] = s.studentId;
    o["timeStarted"] = s.timeStarted;
    o["timeLeft"] = finite_or_null(s.timeLeft);
    if (s.expectedEndTime) o["expectedEndTime"] = *s.expectedEndTime;
    o["lastSavedAt"] = s.lastSavedAt;
    // Status and syncState go out as their text forms from to_text, not as numbers.
    o["status"] = std::string(to_text(s.status));
    o["answers"] = answers_to_value(s.answers);
    if (s.totalScore) o["totalScore"] = finite_or_null(*s.totalScore);
    o["warningCount"] = s.warningCount;
    o["syncState"] = std::string(to_text(s.syncState));
    if (s.syncedAt) o["syncedAt"] = *s.syncedAt;
    if (s.serverSessionId) o["serverSessionId"] = *s.serverSessionId;
    o["createdAt"] = s.createdAt;
    o["updatedAt"] = s.updatedAt;
    return o;
}

std::string pretty_json_text(const json& value) {
    std::string out;
    pretty(out, value, 0);
    return out;
}

std::string results_export_text(const std::vector<ExamSession>& sessions, const std::string& exported_at) {
    json doc = json::object();
    // The document carries the export format version beside the time it was made.
    doc["version"] = results_export_version;
    doc["exportedAt"] = exported_at;
    json list = json::array();
    for (const auto& s : sessions) list.push_back(export_session_value(s));
    doc["sessions"] = std::move(list);
    return pretty_json_text(doc);
}

asio::awaitable<admin::CommandResult> export_results(std::shared_ptr<Shell> shell, std::string dest) {
    auto host = shell->host_handle();
    if (!host) co_return fail(std::move(host.error()));
    auto read_op = read_pending_sessions((*host)->db);
    auto pending = co_await std::move(read_op);
    if (!pending) co_return fail(std::move(pending.error()));
    // The export time is taken after the read has finished and is formatted as RFC 3339 in UTC.
    std::string text = results_export_text(*pending, format_rfc3339(now_utc()));
    // The byte count is taken before the text is moved into the pool task, because it is the value
    // the command answers with.
    const std::uint64_t size = text.size();
    auto write_op = on_blocking_pool(
        [live = (*host)->db.path(), d = fs::path(std::move(dest)), t = std::move(text)]() -> Result<void> {
            // The check runs on the pool just before the write; when it refuses, its error is
            // returned and nothing is written.
            if (auto refused = admin::refuse_live_database(live, d); !refused) return refused;
            return platform::write_file_whole(d, t);
        });
    auto written = co_await std::move(write_op);
    if (!written) co_return fail(std::move(written.error()));
    // On success the answer is the number of bytes written, as a JSON number.
    co_return admin::JsonAnswer(json(size));
}

}  // namespace quorvex::cloud
