/*
 * Keeps a host's in-memory exam state: session timers that count down on the monotonic clock from
 * a stored remaining time and stamp, session tokens tied to students and sessions, journal
 * sequence numbers, and the Monitor's last-seen entries. Each kind of state has its own mutex.
 * Timers and resets share timers_mutex_, so the automatic submission's steps see one view: a claim
 * marks the timer claimed with its generation, confirm moves it to storing only while time is
 * still up and the generation matches, and end erases it once stored or puts it back to none. A
 * reset under way holds off submission and extensions.
 */
#include "state.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "lib/text.hpp"
#include "lib/timestamp.hpp"
#include "lib/uuid.hpp"

namespace quorvex {

namespace {

// A Monitor entry not touched for 30 seconds or more is dropped when the map is pruned.
constexpr auto prune_after = std::chrono::seconds(30);

// Seconds elapsed since `since`; 0 when `since` is not in the past.
double elapsed_secs(MonoClock::time_point since, MonoClock::time_point now) {
    if (now <= since) return 0;
    const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(now - since);
    const auto whole = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
    // Whole seconds and the nanosecond rest are converted apart, keeping the fraction exact for
    // long spans: 90.25 s elapsed gives 90 + 250000000 / 1e9 = 90.25.
    return static_cast<double>(whole.count()) + static_cast<double>((elapsed - whole).count()) / 1e9;
}

// Keeps stored times finite so later sums and the wire form stay numbers.
double finite_secs(double secs) {
    if (std::isnan(secs)) return 0;
    constexpr double limit = std::numeric_limits<double>::max();
    // Infinities clamp to the largest finite double, so adding to a stored time never yields
    // infinity minus infinity.
    return std::clamp(secs, -limit, limit);
}

// The automatic submission's rule: a session's time is up unless a reset of it is under
// way or its timer has time left; a session without a timer has none left.
bool time_is_up(bool reset_under_way, const SessionTimer* timer, MonoClock::time_point now) {
    // A timer with exactly 0 left counts as up; a reset under way wins even when the session has
    // no timer.
    return !reset_under_way && (timer == nullptr || timer_remaining(*timer, now) <= 0);
}

bool is_visible_ascii_or_tab(std::string_view value) {
    return std::ranges::all_of(value, [](char c) {
        const auto b = static_cast<unsigned char>(c);
        // Tab and bytes 32 to 126 only; one control or non-ASCII byte rejects the whole value.
        return b == '\t' || (b >= 32 && b <= 126);
    });
}

const std::string* first_header(const std::vector<std::pair<std::string, std::string>>& headers, std::string_view name) {
    // Names compare case-insensitively and the first match wins; later duplicates are ignored.
    for (const auto& [key, value] : headers)
        if (iequals_ascii(key, name)) return &value;
    return nullptr;
}

}  // namespace

double timer_remaining(const SessionTimer& timer, MonoClock::time_point now) {
    // Worked example: 60 s stored, stamped 15 s ago, gives 45; stamped 70 s ago gives 0, never a
    // negative.
    const double left = timer.remainingSecs - elapsed_secs(timer.stamp, now);
    return left > 0 ? left : 0;  // NaN reads 0 too
}

double time_left_change(double before, double extra_secs) {
    const double from = before > 0 ? before : 0;
    // Worked example: 10 s left and extra -15 gives -10, since time left stops at zero; 10 s left
    // and extra 5 gives 5.
    const double extra = std::isnan(extra_secs) ? 0 : extra_secs;
    // Not after minus before: a difference of sums would not give back the amount exactly.
    return from + extra > 0 ? extra : -from;
}

SessionTimer extend_timer(const SessionTimer& timer, double extra_secs, MonoClock::time_point now) {
    const double extra = std::isnan(extra_secs) ? 0 : extra_secs;
    SessionTimer extended = timer;  // the same timer: a claim on it sees the new time
    // The remaining time is recomputed at now and the stamp moved to now, so the countdown
    // restarts from the new amount: 45 s left plus 30 gives 75 stamped now. Generation and stage
    // carry over from the copy.
    extended.remainingSecs = finite_secs(timer_remaining(timer, now) + extra);
    extended.stamp = now;
    return extended;
}

std::optional<std::string> session_token_from_headers(const std::vector<std::pair<std::string, std::string>>& headers) {
    constexpr std::string_view bearer = "Bearer ";
    // The prefix is case-sensitive with one space, and only the text after it is trimmed. A header
    // that fails the check falls through to x-session-token, which is returned untrimmed.
    if (const std::string* auth = first_header(headers, "authorization");
        auth && is_visible_ascii_or_tab(*auth) && auth->starts_with(bearer))
        return std::string(trim_white_space(std::string_view(*auth).substr(bearer.size())));
    if (const std::string* token = first_header(headers, "x-session-token"); token && is_visible_ascii_or_tab(*token))
        return *token;
    return std::nullopt;
}

// ---- Monitor ----

namespace {
// touch prunes at most once per second, so frequent heartbeats do not scan the whole map each
// time.
constexpr auto prune_spacing = std::chrono::seconds(1);
}

void Monitor::touch(const std::string& student_id, std::uint8_t status) {
    // Read before the lock, so waiting for the lock does not age the stamp.
    const auto now = MonoClock::now();
    std::lock_guard lock(mutex_);
    if (now - last_prune_ >= prune_spacing) prune_locked(now);
    entries_.insert_or_assign(student_id, MonitorEntry{now, status});
}

void Monitor::touch_at(const std::string& student_id, std::uint8_t status, MonoClock::time_point at) {
    std::lock_guard lock(mutex_);
    // Never prunes, and takes any time point, past or future.
    entries_.insert_or_assign(student_id, MonitorEntry{at, status});
}

void Monitor::prune() { prune_at(MonoClock::now()); }

void Monitor::prune_at(MonoClock::time_point now) {
    std::lock_guard lock(mutex_);
    prune_locked(now);
}

void Monitor::prune_locked(MonoClock::time_point now) {
    last_prune_ = now;
    std::erase_if(entries_, [&](const auto& item) {
        const auto last_seen = item.second.lastSeen;
        // An entry stamped at or after now is kept; only one at least 30 whole seconds old is
        // erased.
        return now > last_seen && std::chrono::duration_cast<std::chrono::seconds>(now - last_seen) >= prune_after;
    });
}

std::optional<MonitorEntry> Monitor::lookup(const std::string& student_id) const {
    std::lock_guard lock(mutex_);
    const auto it = entries_.find(student_id);
    if (it == entries_.end()) return std::nullopt;
    return it->second;
}

std::vector<std::optional<MonitorEntry>> Monitor::lookup_all(const std::vector<std::string>& student_ids) const {
    std::vector<std::optional<MonitorEntry>> out;
    out.reserve(student_ids.size());
    // One lock for the whole batch; the output follows the order of student_ids, with nullopt for
    // any id not present.
    std::lock_guard lock(mutex_);
    for (const auto& id : student_ids) {
        const auto it = entries_.find(id);
        out.push_back(it == entries_.end() ? std::nullopt : std::optional<MonitorEntry>(it->second));
    }
    return out;
}

std::vector<std::pair<std::string, MonitorEntry>> Monitor::entries() const {
    std::lock_guard lock(mutex_);
    std::vector<std::pair<std::string, MonitorEntry>> out;
    out.reserve(entries_.size());
    for (const auto& [id, entry] : entries_) out.emplace_back(id, entry);
    return out;
}

// ---- HostState ----

HostState::HostState(Db db_handle, std::filesystem::path assets_dir, std::uint16_t port_number)
    : db(std::move(db_handle)), assetsDir(std::move(assets_dir)), startedAt(MonoClock::now()), port(port_number) {
    // Each HostState gets a fresh hall id when it is constructed.
    hall_.hallId = new_uuid_v4();
}

HallState HostState::hall() const {
    std::lock_guard lock(hall_mutex_);
    return hall_;
}

std::string HostState::issue_session_token(const std::string& student_id) {
    std::string token = new_uuid_v4();
    std::lock_guard lock(tokens_mutex_);
    // A new token starts bound to no session, with an answer bound of 0.
    tokens_.insert_or_assign(token, TokenInfo{student_id, std::nullopt, 0});
    auto& mine = tokens_by_student_[student_id];
    mine.push_back(token);
    // Over the limit, the oldest token not bound to a session, or already gone from tokens_, is
    // retired; if every older token is bound, the oldest overall goes. With a limit of 2 and
    // tokens A bound, B unbound and C new, B is retired.
    if (mine.size() > max_tokens_per_student) {
        // The new token itself is never the one retired.
        const auto older_end = std::prev(mine.end());
        auto retired = std::find_if(mine.begin(), older_end, [&](const std::string& t) {
            const auto it = tokens_.find(t);
            return it == tokens_.end() || !it->second.sessionId;
        });
        if (retired == older_end) retired = mine.begin();
        tokens_.erase(*retired);
        mine.erase(retired);
    }
    return token;
}

std::optional<std::string> HostState::student_by_token(const std::string& token) const {
    std::lock_guard lock(tokens_mutex_);
    const auto it = tokens_.find(token);
    if (it == tokens_.end()) return std::nullopt;
    return it->second.studentId;
}

void HostState::bind_token_session(const std::string& token, const std::string& session_id,
                                   std::size_t answer_bound) {
    std::lock_guard lock(tokens_mutex_);
    // An unknown token, such as one already retired, is ignored without error.
    if (const auto it = tokens_.find(token); it != tokens_.end()) {
        it->second.sessionId = session_id;
        it->second.answerBound = answer_bound;
    }
}

bool HostState::token_owns_session(const std::string& token, const std::string& session_id) const {
    return owned_answer_bound(token, session_id).has_value();
}

std::optional<std::size_t> HostState::owned_answer_bound(const std::string& token,
                                                         const std::string& session_id) const {
    std::lock_guard lock(tokens_mutex_);
    const auto it = tokens_.find(token);
    // An unbound token's empty sessionId never equals a session id, so it owns nothing.
    if (it == tokens_.end() || it->second.sessionId != session_id) return std::nullopt;
    return it->second.answerBound;
}

void HostState::set_session_timer(const std::string& session_id, double remaining_secs) {
    set_session_timer_at(session_id, remaining_secs, MonoClock::now());
}

void HostState::set_session_timer_at(const std::string& session_id, double remaining_secs, MonoClock::time_point stamp) {
    std::lock_guard lock(timers_mutex_);
    SessionTimer timer{finite_secs(remaining_secs), stamp};
    // Every set draws a new generation, so a claim taken on the timer it replaces fails the
    // generation check in confirm and end.
    timer.generation = ++timer_generations_;
    timers_.insert_or_assign(session_id, timer);
}

std::optional<double> HostState::session_remaining_secs(const std::string& session_id) const {
    const auto now = MonoClock::now();
    std::lock_guard lock(timers_mutex_);
    const auto it = timers_.find(session_id);
    if (it == timers_.end()) return std::nullopt;
    return timer_remaining(it->second, now);
}

bool HostState::has_live_timer(const std::string& session_id) const {
    std::lock_guard lock(timers_mutex_);
    return timers_.contains(session_id);
}

std::optional<double> HostState::extend_session_timer(const std::string& session_id, double extra_secs) {
    // An infinite cap means no limit; every outcome other than extended gives nullopt.
    const auto done = extend_session_timer_within(session_id, extra_secs, std::numeric_limits<double>::infinity());
    if (done.outcome != TimerExtension::Outcome::extended) return std::nullopt;
    return done.remaining;
}

TimerExtension HostState::extend_session_timer_within(const std::string& session_id, double extra_secs,
                                                      double max_secs) {
    const auto now = MonoClock::now();
    std::lock_guard lock(timers_mutex_);
    // Checked in this order: reset under way, no timer (the default outcome), submission storing,
    // then the cap.
    if (resets_.contains(session_id)) return {.outcome = TimerExtension::Outcome::being_reset};
    const auto it = timers_.find(session_id);
    if (it == timers_.end()) return {};
    if (it->second.stage == AutoSubmitStage::storing) return {.outcome = TimerExtension::Outcome::being_submitted};
    const double before = timer_remaining(it->second, now);
    SessionTimer extended = extend_timer(it->second, extra_secs, now);
    // The cap applies to the new remaining time, not the extra: with max 600, 500 s left plus 200
    // gives 700, too_long, and the timer is left unchanged.
    if (extended.remainingSecs > max_secs) return {.outcome = TimerExtension::Outcome::too_long};
    it->second = extended;
    return {TimerExtension::Outcome::extended, timer_remaining(extended, now), time_left_change(before, extra_secs)};
}

std::vector<std::pair<std::string, double>> HostState::timer_snapshot() const {
    const auto now = MonoClock::now();
    std::lock_guard lock(timers_mutex_);
    std::vector<std::pair<std::string, double>> out;
    out.reserve(timers_.size());
    for (const auto& [id, timer] : timers_) out.emplace_back(id, timer_remaining(timer, now));
    return out;
}

void HostState::send_time_sync(const std::string& session_id) {
    const auto now = MonoClock::now();
    // The wall-clock text is made outside the lock to keep the lock short.
    std::string host_time = format_rfc3339(now_utc());  // made before the lock is taken
    std::lock_guard lock(timers_mutex_);
    const auto it = timers_.find(session_id);
    if (it == timers_.end()) return;
    SessionTimer& timer = it->second;
    // A default time point means never synced; otherwise at most one sync per time_sync_spacing.
    if (timer.lastSync != MonoClock::time_point{} && now - timer.lastSync < time_sync_spacing) return;
    timer.lastSync = now;
    // Only the sockets that named the session get it: other browsers would drop it, and
    // sending every session's time to every socket made each heartbeat cost the whole hall.
    events.send_to_followers(session_id, TimeSync{std::move(host_time), session_id, timer_remaining(timer, now)});
}

void HostState::clear_session_timer(const std::string& session_id) {
    std::lock_guard lock(timers_mutex_);
    timers_.erase(session_id);
}

std::optional<AutoSubmitClaim> HostState::claim_auto_submission(const std::string& session_id) {
    const auto now = MonoClock::now();
    std::lock_guard lock(timers_mutex_);
    const auto it = timers_.find(session_id);
    SessionTimer* timer = it == timers_.end() ? nullptr : &it->second;
    if (!time_is_up(resets_.contains(session_id), timer, now)) return std::nullopt;
    // Without a timer nothing is marked, so several callers may each get this claim.
    if (timer == nullptr) return AutoSubmitClaim{false, 0};
    // A timer already claimed or storing has its one claimant; no second is given.
    if (timer->stage != AutoSubmitStage::none) return std::nullopt;
    timer->stage = AutoSubmitStage::claimed;
    return AutoSubmitClaim{true, timer->generation};
}

bool HostState::confirm_auto_submission(const std::string& session_id, const AutoSubmitClaim& claim) {
    const auto now = MonoClock::now();
    std::lock_guard lock(timers_mutex_);
    const bool reset = resets_.contains(session_id);
    const auto it = timers_.find(session_id);
    SessionTimer* timer = it == timers_.end() ? nullptr : &it->second;
    // The timer claimed, or still none for a session that had none.
    if (claim.had_timer ? timer == nullptr || timer->generation != claim.generation : timer != nullptr) return false;
    if (!time_is_up(reset, timer, now)) {
        // With a reset under way the stage is left as it is.
        if (!reset) timer->stage = AutoSubmitStage::none;  // an extension gave it time
        return false;
    }
    // Storing makes extensions answer being_submitted and refuses further claims until
    // end_auto_submission.
    if (timer != nullptr) timer->stage = AutoSubmitStage::storing;
    return true;
}

void HostState::end_auto_submission(const std::string& session_id, const AutoSubmitClaim& claim, bool stored) {
    std::lock_guard lock(timers_mutex_);
    const auto it = timers_.find(session_id);
    // Only the claimed timer's own generation is touched; a claim made without a timer changes
    // nothing.
    if (!claim.had_timer || it == timers_.end() || it->second.generation != claim.generation) return;
    if (stored)
        timers_.erase(it);
    else
        it->second.stage = AutoSubmitStage::none;
}

AutosaveLook HostState::look_for_autosave(const std::string& session_id) {
    const auto now = MonoClock::now();
    std::lock_guard lock(timers_mutex_);
    // The reset's own timer is set only once its write is on disk; the page gets its time now.
    if (const auto reset = resets_.find(session_id); reset != resets_.end())
        return {std::max(reset->second.timeLeft, 0.0), std::nullopt};
    const auto it = timers_.find(session_id);
    SessionTimer* timer = it == timers_.end() ? nullptr : &it->second;
    // timer is non-null here, since a missing timer without a reset always counts as up.
    if (!time_is_up(false, timer, now)) return {timer_remaining(*timer, now), std::nullopt};
    if (timer == nullptr) return {0, AutoSubmitClaim{false, 0}};
    // An expired timer goes straight to storing, skipping the claimed stage.
    timer->stage = AutoSubmitStage::storing;
    return {0, AutoSubmitClaim{true, timer->generation}};
}

AutoSubmitClaim HostState::hold_for_submission(const std::string& session_id) {
    std::lock_guard lock(timers_mutex_);
    const auto it = timers_.find(session_id);
    if (it == timers_.end()) return {};
    // Marked storing whatever its time left; no timer gives a default claim.
    it->second.stage = AutoSubmitStage::storing;
    return AutoSubmitClaim{true, it->second.generation};
}

void HostState::begin_session_reset(const std::string& session_id, double time_left) {
    std::lock_guard lock(timers_mutex_);
    ResetsUnderWay& resets = resets_[session_id];
    // Resets nest by count and the latest time left overwrites the earlier: after two begins and
    // one end the session is still being reset.
    ++resets.count;
    resets.timeLeft = finite_secs(time_left);
}

void HostState::end_session_reset(const std::string& session_id) {
    std::lock_guard lock(timers_mutex_);
    const auto it = resets_.find(session_id);
    // An end without a matching begin does nothing.
    if (it != resets_.end() && --it->second.count == 0) resets_.erase(it);
}

std::optional<double> HostState::timer_to_store(const std::string& session_id) const {
    const auto now = MonoClock::now();
    std::lock_guard lock(timers_mutex_);
    // While a reset is under way, or without a timer, there is no time to store.
    if (resets_.contains(session_id)) return std::nullopt;
    const auto it = timers_.find(session_id);
    if (it == timers_.end()) return std::nullopt;
    return timer_remaining(it->second, now);
}

std::uint64_t HostState::next_journal_seq(const std::string& session_id) {
    std::lock_guard lock(seqs_mutex_);
    // A new session's counter is made at 0 and pre-incremented, so its first number is 1.
    return ++journal_seqs_[session_id];
}

void HostState::broadcast_event(ServerEvent event) { events.send(std::move(event)); }

void HostState::send_time_extended(const std::string& session_id, double remaining_secs) {
    // Only sockets following this session receive the new time.
    events.send_to_followers(session_id, TimeExtended{session_id, remaining_secs});
}

}  // namespace quorvex
