#include "timekeeper.hpp"

#include <cmath>
#include <exception>
#include <string_view>
#include <unordered_set>
#include <utility>

#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "db/repo.hpp"
#include "db/rows.hpp"
#include "lib/log.hpp"
#include "save.hpp"

namespace quorvex {
namespace {

constexpr std::string_view persist_timer_sql =
    "UPDATE OfflineExamSession\n"
    "   SET timeLeft=?2, expectedEndTime=?3, updatedAt=?4, extraTime=extraTime+?5\n"
    " WHERE id=?1 AND status NOT IN ('submitted', 'auto_submitted')";

constexpr std::string_view in_progress_sessions_sql =
    "SELECT id, expectedEndTime FROM OfflineExamSession WHERE status = 'in_progress'";

// A session without a live timer is due once its end lies 121 whole seconds behind.
constexpr std::chrono::seconds leftover_grace{121};

std::shared_ptr<spdlog::logger> logger() { return log::get("quorvex_core::timekeeper"); }

// A stored end that lies at or before `due_by`.
bool ended_by(const std::optional<std::string>& expected_end, Instant due_by) {
    if (!expected_end) return false;
    const auto end = parse_rfc3339(*expected_end);
    return end && *end <= due_by;
}

// An in-progress session whose stored end lies at or before `due_by`.
bool left_behind(const ExamSession& session, Instant due_by) {
    return session.status == SessionStatus::in_progress && ended_by(session.expectedEndTime, due_by);
}

}  // namespace

Result<std::int64_t> persist_timer_job(sql::Connection& conn, const std::string& session_id, double time_left,
                                       const std::string& expected_end_time, double extra_time) {
    auto stmt = conn.prepare_cached(persist_timer_sql);
    if (!stmt) return fail(std::move(stmt.error()));
    stmt->bind_all(session_id, time_left, expected_end_time, format_rfc3339(now_utc()), extra_time);
    if (auto r = stmt->run(); !r) return fail(std::move(r.error()));
    return conn.changes();
}

Result<std::int64_t> persist_live_timer_job(sql::Connection& conn, const HostState& state,
                                            const std::string& session_id, Instant at, double extra_time) {
    const auto remaining = state.timer_to_store(session_id);
    if (!remaining) return 0;
    return persist_timer_job(conn, session_id, *remaining, format_rfc3339(timer_expected_end(at, *remaining)),
                             extra_time);
}

Result<std::vector<RunningSession>> in_progress_sessions_query(sql::Connection& conn) {
    auto stmt = conn.prepare(in_progress_sessions_sql);
    if (!stmt) return fail(std::move(stmt.error()));
    return all_rows(*stmt, [](const sql::Row& row) -> Result<RunningSession> {
        RunningSession s;
        ColumnReader read(row);
        read.text("id", s.id).optional_text("expectedEndTime", s.expectedEndTime);
        return read.finish(std::move(s));
    });
}

Instant timer_expected_end(Instant tick_time, double remaining_secs) {
    using std::chrono::milliseconds;
    const auto room = std::chrono::duration_cast<milliseconds>(Instant::max() - tick_time);
    const double ms = std::trunc(remaining_secs * 1000.0);
    if (!(ms < static_cast<double>(room.count()))) return tick_time + room;  // also NaN
    if (ms <= 0) return tick_time;
    return tick_time + milliseconds(static_cast<std::int64_t>(ms));
}

asio::awaitable<void> auto_submit_session(std::shared_ptr<HostState> state, std::string session_id,
                                          std::optional<Instant> due_by) {
    const auto claim = state->claim_auto_submission(session_id);
    if (!claim) co_return;  // time left again, a reset under way, or already being submitted
    // The last look is the writer's, just before it stores: an extension or a reset that
    // came first keeps the session running, and one that comes later is refused or lands
    // after the submission. A session left behind is judged by its row as it stands then,
    // since an extension while its student is away moves its stored end.
    auto confirm = [state, session_id, claim = *claim, due_by](SessionStatus requested,
                                                              const ExamSession* stored) -> std::optional<SessionStatus> {
        if (due_by && !claim.had_timer && !(stored && left_behind(*stored, *due_by))) return std::nullopt;
        if (!state->confirm_auto_submission(session_id, claim)) return std::nullopt;
        return requested;
    };
    auto save = save_answers(*state, session_id, {}, std::nullopt, SessionStatus::auto_submitted, std::move(confirm));
    auto saved = co_await std::move(save);
    // A session found gone loses its timer too, so this is the last pass that tries it.
    state->end_auto_submission(session_id, *claim, ends_session(saved));
    if (!saved) {
        logger()->warn("timekeeper auto-submit failed for {}: {}", session_id, saved.error().full());
        co_return;
    }
    if (saved->withdrawn) co_return;
    auto load = load_session(state->db, session_id);
    auto row = co_await std::move(load);
    if (row && *row) state->monitor.touch((*row)->studentId, presence_submitted);
    logger()->info("timekeeper auto-submitted expired session {}", session_id);
}

namespace {

// Side by side, so that their saves share the writer's syncs instead of waiting for one each.
asio::awaitable<void> auto_submit_all(std::shared_ptr<HostState> state, std::vector<std::string> session_ids,
                                      std::optional<Instant> due_by = std::nullopt) {
    std::vector<asio::awaitable<void>> submissions;
    submissions.reserve(session_ids.size());
    for (std::string& id : session_ids) submissions.push_back(auto_submit_session(state, std::move(id), due_by));
    const auto executor = co_await asio::this_coro::executor;
    auto all = run_all(executor, std::move(submissions));
    co_await std::move(all);
}

}  // namespace

asio::awaitable<Result<void>> timekeeper_tick(std::shared_ptr<HostState> state, Instant tick_time) {
    const auto ticked = MonoClock::now();
    const auto snapshot = state->timer_snapshot();
    std::unordered_set<std::string> live;
    std::vector<std::string> spent;
    for (const auto& entry : snapshot) {
        const std::string& id = entry.first;
        const double remaining = entry.second;
        live.insert(id);
        // Rewritten every tick, so it waits for no sync of its own: a power cut can take back
        // only what was stored since the last synced write. The time is read as the write
        // runs, so an extension or a reset meanwhile is never written over with the old one,
        // and the end counts from then too, so time spent queued does not bring it forward.
        auto persist = state->db.write(
            [state, id, tick_time, ticked](sql::Connection& c) {
                const Instant at = tick_time + std::chrono::duration_cast<Instant::duration>(MonoClock::now() - ticked);
                return persist_live_timer_job(c, *state, id, at);
            },
            Durability::committed);
        (void)co_await std::move(persist);  // a failed store is retried by the next tick
        if (remaining <= 0) spent.push_back(id);
    }
    auto submit_spent = auto_submit_all(state, std::move(spent));
    co_await std::move(submit_spent);

    auto read = state->db.read(&in_progress_sessions_query);
    auto rows = co_await std::move(read);
    if (!rows) co_return fail(std::move(rows.error()));
    const Instant due_by = tick_time - leftover_grace;
    std::vector<std::string> left_over;
    for (RunningSession& session : *rows)
        if (!live.contains(session.id) && ended_by(session.expectedEndTime, due_by))
            left_over.push_back(std::move(session.id));
    auto submit_left_over = auto_submit_all(state, std::move(left_over), due_by);
    co_await std::move(submit_left_over);
    co_return ok();
}

MonoClock::time_point next_tick_skipping(MonoClock::time_point deadline, MonoClock::duration period,
                                         MonoClock::time_point now) {
    if (period <= MonoClock::duration::zero()) return now;
    const auto next = deadline + period;
    if (now <= next) return next;
    return deadline + period * ((now - deadline) / period + 1);
}

asio::awaitable<void> timekeeper_loop(std::shared_ptr<HostState> state, MonoClock::duration period,
                                      std::optional<std::uint64_t> tick_limit) {
    const auto executor = co_await asio::this_coro::executor;
    asio::steady_timer timer(executor);
    auto deadline = MonoClock::now();
    for (std::uint64_t ticks = 0; !tick_limit || ticks < *tick_limit; ++ticks) {
        timer.expires_at(deadline);
        auto wait = timer.async_wait(asio::use_awaitable);
        co_await std::move(wait);

        std::optional<std::string> failure;
        try {
            auto tick = timekeeper_tick(state, now_utc());
            auto done = co_await std::move(tick);
            if (!done) failure = done.error().full();
        } catch (const std::exception& e) {
            failure = e.what();  // one bad tick must not end the countdowns for good
        }
        if (failure) logger()->warn("timekeeper tick failed: {}", *failure);
        deadline = next_tick_skipping(deadline, period, MonoClock::now());
    }
}

void spawn_timekeeper(const asio::any_io_executor& executor, std::shared_ptr<HostState> state) {
    asio::co_spawn(executor, timekeeper_loop(std::move(state)), asio::detached);
}

}  // namespace quorvex
