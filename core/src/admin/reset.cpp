#include "admin/reset.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "db/repo.hpp"
#include "db/rows.hpp"
#include "lib/timestamp.hpp"
#include "state.hpp"

namespace quorvex::admin {
namespace {

constexpr std::string_view exam_duration_sql = "SELECT duration FROM OfflineExam WHERE id = ?1";

constexpr std::string_view reset_session_sql =
    "UPDATE OfflineExamSession\n"
    "                 SET status='in_progress', timeLeft=?2, expectedEndTime=?3,\n"
    "                     lastSavedAt=?4, updatedAt=?4,\n"
    "                     syncState='local', serverSessionId=NULL, syncedAt=NULL,\n"
    "                     extraTime=?5\n"
    "                 WHERE id=?1";

asio::awaitable<Result<std::int64_t>> read_duration(const Db& db, std::string exam_id) {
    return db.read([id = std::move(exam_id)](sql::Connection& c) { return exam_duration_query(c, id); });
}

// The reset's countdown is set on the writer, right after the row it belongs to is written:
// a submission stored later holds and ends it, one stored earlier is undone by the reset.
asio::awaitable<Result<std::int64_t>> write_reset(std::shared_ptr<HostState> state, std::string session_id,
                                                  double time_left, std::string expected_end, std::string now,
                                                  double extra_time) {
    const Db& db = state->db;
    return db.write([state = std::move(state), id = std::move(session_id), time_left, end = std::move(expected_end),
                           at = std::move(now), extra_time](sql::Connection& c) -> Result<std::int64_t> {
        auto written = reset_session_job(c, id, time_left, end, at, extra_time);
        if (written && *written > 0) state->set_session_timer(id, time_left);
        return written;
    });
}

}  // namespace

std::string duration_exceeded_text(std::int64_t duration_minutes) {
    return "Duration cannot exceed the exam's total duration of " + std::to_string(duration_minutes) + " minutes";
}

Result<std::int64_t> exam_duration_query(sql::Connection& conn, const std::string& exam_id) {
    auto stmt = conn.prepare_cached(exam_duration_sql);
    if (!stmt) return fail(std::move(stmt.error()));
    stmt->bind(1, exam_id);
    return only_row(*stmt, [](const sql::Row& r) { return r.integer("duration"); });
}

Result<std::int64_t> reset_session_job(sql::Connection& conn, const std::string& session_id, double time_left,
                                       const std::string& expected_end, const std::string& now, double extra_time) {
    auto stmt = conn.prepare(reset_session_sql);
    if (!stmt) return fail(std::move(stmt.error()));
    stmt->bind_all(session_id, time_left, expected_end, now, extra_time);
    if (auto r = stmt->run(); !r) return fail(std::move(r.error()));
    return conn.changes();
}

asio::awaitable<CommandResult> reset_session(std::shared_ptr<Shell> shell, std::string session_id,
                                             std::optional<double> minutes) {
    // A negative time left would be counted from 0 by the countdown and from below 0 by the
    // extra time the row remembers, so a resume after a restart would lose time given later.
    // The sign goes first, so that a hugely negative time is told it is negative.
    if (minutes && *minutes < 0) co_return fail(std::string(reset_negative_text));
    if (minutes && !std::isfinite(*minutes * 60.0)) co_return fail(std::string(reset_not_finite_text));
    auto host = shell->host_handle();
    if (!host) co_return fail(std::move(host.error()));
    const Db& db = (*host)->db;

    auto session_op = load_session(db, session_id);
    auto session = co_await std::move(session_op);
    if (!session) co_return fail(std::move(session.error()));
    if (!*session) co_return fail(std::string(session_not_found_text));

    auto duration_op = read_duration(db, (*session)->examId);
    auto duration = co_await std::move(duration_op);
    if (!duration) co_return fail(std::move(duration.error()));

    // A row an older run left below 0 is given again as 0.
    double time_left = std::max((*session)->timeLeft, 0.0);
    if (minutes) {
        if (*minutes > static_cast<double>(*duration)) co_return fail(duration_exceeded_text(*duration));
        time_left = *minutes * 60.0 + 0.0;  // -0 is stored as 0
    }

    // A time left whose end cannot be written (or a countdown past a hundred years) is
    // refused here, before anything changes.
    const std::string now = format_rfc3339(now_utc());
    const auto end = add_whole_seconds(now_utc(), time_left);
    if (!end || !(std::abs(time_left) <= max_session_secs)) co_return fail(std::string(reset_out_of_range_text));

    // From before its write until its timer is set, no automatic submission of the session
    // already on its way is stored over it, and no countdown of it is written.
    HostState& state = **host;
    state.begin_session_reset(session_id, time_left);
    struct EndReset {
        HostState& state;
        const std::string& id;
        ~EndReset() { state.end_session_reset(id); }
    } end_reset{state, session_id};

    // What an earlier cut or extension left in extraTime is undone with the time it changed:
    // the reset's time left is all the row then holds, so that is what a resume keeps.
    const double extra_time = time_left - session_length_secs(*duration);
    auto reset_op = write_reset(*host, session_id, time_left, format_rfc3339(*end), now, extra_time);
    auto reset = co_await std::move(reset_op);
    if (!reset) co_return fail(std::move(reset.error()));
    if (*reset == 0) co_return fail(std::string(reset_session_deleted_text));

    state.send_time_extended(session_id, time_left);
    co_return JsonAnswer::null();
}

}  // namespace quorvex::admin
