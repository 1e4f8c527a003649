#include "admin/hall.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <expected>
#include <optional>
#include <utility>

#include "admin/reset.hpp"
#include "db/repo.hpp"
#include "db/rows.hpp"
#include "lib/timestamp.hpp"
#include "state.hpp"
#include "timekeeper.hpp"

namespace quorvex::admin {

asio::awaitable<CommandResult> set_hall_open(std::shared_ptr<Shell> shell, bool open) {
    auto host = shell->host_handle();
    if (!host) co_return fail(std::move(host.error()));
    (*host)->update_hall([&](HallState& hall) { hall.open = open; });
    if (!open) (*host)->broadcast_event(HallLocked{});
    co_return JsonAnswer::null();
}

asio::awaitable<CommandResult> set_public_signup(std::shared_ptr<Shell> shell, bool enabled) {
    auto host = shell->host_handle();
    if (!host) co_return fail(std::move(host.error()));
    (*host)->update_hall([&](HallState& hall) { hall.publicSignup = enabled; });
    co_return JsonAnswer::null();
}

asio::awaitable<CommandResult> broadcast_message(std::shared_ptr<Shell> shell, std::string message) {
    auto host = shell->host_handle();
    if (!host) co_return fail(std::move(host.error()));
    (*host)->update_hall([&](HallState& hall) { hall.message = message; });
    (*host)->broadcast_event(Broadcast{std::move(message)});
    co_return JsonAnswer::null();
}

namespace {

constexpr std::string_view extension_row_sql =
    "SELECT status, timeLeft, expectedEndTime FROM OfflineExamSession WHERE id = ?1";

struct ExtensionRow {
    SessionStatus status = SessionStatus::not_started;
    double timeLeft = 0;
    std::optional<std::string> expectedEndTime;
};

Result<std::optional<ExtensionRow>> extension_row(sql::Connection& conn, const std::string& session_id) {
    auto stmt = conn.prepare_cached(extension_row_sql);
    if (!stmt) return fail(std::move(stmt.error()));
    stmt->bind(1, session_id);
    return first_row(*stmt, [](const sql::Row& row) -> Result<ExtensionRow> {
        ExtensionRow r;
        std::string status;
        ColumnReader read(row);
        read.text("status", status)
            .real("timeLeft", r.timeLeft)
            .optional_text("expectedEndTime", r.expectedEndTime);
        r.status = session_status_from_text(status);
        return read.finish(std::move(r));
    });
}

// The time left and its end, and what the extension changed of the time left added to the
// extra time the row remembers, so a resume after a restart keeps it. The change, not the
// amount asked: a shortening stopped at 0 and then made good must not leave the resume's cap
// below the time the row holds.
Result<std::int64_t> store_extension(sql::Connection& conn, const std::string& session_id, double time_left,
                                     Instant end, double change) {
    return persist_timer_job(conn, session_id, time_left, format_rfc3339(end), change);
}

// What an extension came to: the time left it gave, or the text refusing it.
using Extension = std::expected<double, std::string>;

// The countdown of a session whose student is away (no live timer, as after a restart):
// the time goes into the row, for the resume to start from, and its end moves with it, for
// the rule that submits sessions left behind.
Result<Extension> extend_stored(sql::Connection& conn, const std::string& session_id, const ExtensionRow& row,
                                double extra, Instant now) {
    if (row.status != SessionStatus::in_progress) return Extension(std::unexpected(std::string(extra_time_not_started_text)));
    // A time left below 0 resumes as none, so the extension counts from 0 as a live one does.
    const double before = std::max(row.timeLeft, 0.0);
    const double time_left = std::max(before + extra, 0.0);
    if (!(time_left <= max_session_secs)) return Extension(std::unexpected(std::string(extra_time_too_long_text)));
    Instant from = now;
    if (row.expectedEndTime)
        if (auto stored = parse_rfc3339(*row.expectedEndTime); stored && *stored > now) from = *stored;
    const auto end = add_whole_seconds(from, extra);
    if (!end) return Extension(std::unexpected(std::string(extra_time_too_long_text)));
    auto stored = store_extension(conn, session_id, time_left, *end, time_left_change(before, extra));
    if (!stored) return fail(std::move(stored.error()));
    return Extension(time_left);
}

// The time a session has on its countdown once `outcome` is dealt with, or why it has none.
Extension refusal_of(TimerExtension::Outcome outcome) {
    switch (outcome) {
        case TimerExtension::Outcome::too_long: return std::unexpected(std::string(extra_time_too_long_text));
        case TimerExtension::Outcome::being_submitted: return std::unexpected(std::string(extra_time_too_late_text));
        case TimerExtension::Outcome::being_reset: return std::unexpected(std::string(extra_time_during_reset_text));
        case TimerExtension::Outcome::no_timer:
        case TimerExtension::Outcome::extended: break;
    }
    std::abort();  // only the refusals come here
}

// A session that had no live countdown when the extension came. On the writer, where a
// resume sets the countdown and a submission or a reset is stored, so none of them comes
// between the look at the row and timer and the write.
Result<Extension> away_extension_job(sql::Connection& conn, HostState& state, const std::string& session_id,
                                     double extra) {
    auto row = extension_row(conn, session_id);
    if (!row) return fail(std::move(row.error()));
    if (!*row) return Extension(std::unexpected(std::string(session_not_found_text)));
    // A submission ends the timer: say so rather than answer as if time were given.
    if (is_submitted((*row)->status)) return Extension(std::unexpected(std::string(extra_time_submitted_text)));

    const Instant now = now_utc();
    // The student may have come back meanwhile.
    const auto live = state.extend_session_timer_within(session_id, extra, max_session_secs);
    if (live.outcome == TimerExtension::Outcome::no_timer) return extend_stored(conn, session_id, **row, extra, now);
    if (live.outcome != TimerExtension::Outcome::extended) return refusal_of(live.outcome);
    auto stored =
        store_extension(conn, session_id, live.remaining, timer_expected_end(now, live.remaining), live.change);
    if (!stored) return fail(std::move(stored.error()));
    return Extension(live.remaining);
}

// The session's stored status; nothing when it is gone.
asio::awaitable<Result<std::optional<SessionStatus>>> stored_status(const HostState& host, const std::string& session_id) {
    auto load = load_session(host.db, session_id);
    auto session = co_await std::move(load);
    if (!session) co_return fail(std::move(session.error()));
    if (!*session) co_return std::nullopt;
    co_return (*session)->status;
}

}  // namespace

asio::awaitable<CommandResult> extend_time(std::shared_ptr<Shell> shell, std::string session_id, double extra_minutes) {
    // An infinite or huge amount would poison the countdown and every end time made from it.
    const double extra = extra_minutes * 60.0;
    if (!std::isfinite(extra)) co_return fail(std::string(extra_time_not_finite_text));
    auto host = shell->host_handle();
    if (!host) co_return fail(std::move(host.error()));

    // A live countdown takes the time at once, so whatever the writer judges next (an
    // automatic submission or an autosave looking at the clock) counts it.
    const auto live = (*host)->extend_session_timer_within(session_id, extra, max_session_secs);
    double given = 0;
    if (live.outcome == TimerExtension::Outcome::no_timer) {
        auto job = (*host)->db.write([host = *host, id = session_id, extra](sql::Connection& c) {
            return away_extension_job(c, *host, id, extra);
        });
        auto done = co_await std::move(job);
        if (!done) co_return fail(std::move(done.error()));
        if (!*done) co_return fail(std::move(done->error()));
        given = **done;
    } else if (live.outcome != TimerExtension::Outcome::extended) {
        co_return fail(std::move(refusal_of(live.outcome).error()));
    } else {
        // On disk before the answer: a start after a crash would otherwise resume the old
        // time, or submit the session from it.
        auto store = (*host)->db.write([host = *host, id = session_id, change = live.change](sql::Connection& c) {
            return persist_live_timer_job(c, *host, id, now_utc(), change);
        });
        auto stored = co_await std::move(store);
        if (!stored) co_return fail(std::move(stored.error()));
        if (*stored == 0) {
            // Nothing written: a submission was stored first (it ends the timer), or else a
            // reset that began meanwhile replaces the extended timer with its own.
            // (A session gone was submitted first: one in progress cannot be deleted.)
            auto status = co_await stored_status(**host, session_id);
            if (!status) co_return fail(std::move(status.error()));
            const bool reset = *status && **status == SessionStatus::in_progress;
            co_return fail(std::string(reset ? extra_time_during_reset_text : extra_time_submitted_text));
        }
        given = live.remaining;
    }
    (*host)->send_time_extended(session_id, given);
    co_return JsonAnswer::null();
}

}  // namespace quorvex::admin
