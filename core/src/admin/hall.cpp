#include "admin/hall.hpp"

#include <cmath>
#include <optional>
#include <utility>

#include "db/repo.hpp"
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

bool submitted(SessionStatus status) {
    return status == SessionStatus::submitted || status == SessionStatus::auto_submitted;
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

    const auto done = (*host)->extend_session_timer_within(session_id, extra, max_session_secs);
    switch (done.outcome) {
        case TimerExtension::Outcome::no_timer: {
            // A submission ends the timer: say so rather than answer as if time were given.
            auto status = co_await stored_status(**host, session_id);
            if (!status) co_return fail(std::move(status.error()));
            if (*status && submitted(**status)) co_return fail(std::string(extra_time_submitted_text));
            co_return JsonAnswer::null();
        }
        case TimerExtension::Outcome::too_long: co_return fail(std::string(extra_time_too_long_text));
        case TimerExtension::Outcome::being_submitted: co_return fail(std::string(extra_time_too_late_text));
        case TimerExtension::Outcome::being_reset: co_return fail(std::string(extra_time_during_reset_text));
        case TimerExtension::Outcome::extended: break;
    }
    // On disk before the answer: a start after a crash would otherwise resume the old time,
    // or submit the session from it.
    auto store = (*host)->db.write([host = *host, id = session_id](sql::Connection& c) {
        return persist_live_timer_job(c, *host, id, now_utc());
    });
    auto stored = co_await std::move(store);
    if (!stored) co_return fail(std::move(stored.error()));
    if (*stored == 0) {
        // Nothing written: a submission was stored first (it ends the timer), or else a reset
        // that began meanwhile replaces the extended timer with its own.
        // (A session gone was submitted first: one in progress cannot be deleted.)
        auto status = co_await stored_status(**host, session_id);
        if (!status) co_return fail(std::move(status.error()));
        const bool reset = *status && **status == SessionStatus::in_progress;
        co_return fail(std::string(reset ? extra_time_during_reset_text : extra_time_submitted_text));
    }
    (*host)->broadcast_event(TimeExtended{std::move(session_id), done.remaining});
    co_return JsonAnswer::null();
}

}  // namespace quorvex::admin
