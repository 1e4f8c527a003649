#include "admin/hall.hpp"

#include <cmath>
#include <utility>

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

asio::awaitable<CommandResult> extend_time(std::shared_ptr<Shell> shell, std::string session_id, double extra_minutes) {
    // An infinite or huge amount would poison the countdown and every end time made from it.
    const double extra = extra_minutes * 60.0;
    if (!std::isfinite(extra)) co_return fail(std::string(extra_time_not_finite_text));
    auto host = shell->host_handle();
    if (!host) co_return fail(std::move(host.error()));

    const auto done = (*host)->extend_session_timer_within(session_id, extra, max_session_secs);
    switch (done.outcome) {
        case TimerExtension::Outcome::no_timer: co_return JsonAnswer::null();
        case TimerExtension::Outcome::too_long: co_return fail(std::string(extra_time_too_long_text));
        case TimerExtension::Outcome::being_submitted: co_return fail(std::string(extra_time_too_late_text));
        case TimerExtension::Outcome::extended: break;
    }
    if (done.had_run_out) {
        // The timekeeper may have stored no time left already; a start after a crash would
        // submit the session from that, so the new time is on disk before the answer.
        auto store = (*host)->db.write([host = *host, id = session_id](sql::Connection& c) {
            return persist_live_timer_job(c, *host, id, now_utc());
        });
        auto stored = co_await std::move(store);
        if (!stored) co_return fail(std::move(stored.error()));
    }
    (*host)->broadcast_event(TimeExtended{std::move(session_id), done.remaining});
    co_return JsonAnswer::null();
}

}  // namespace quorvex::admin
