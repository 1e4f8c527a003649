// HostState: what every running part of the exam host shares — the database, the media
// folder, the hall settings, session tokens, live countdowns, presence, journal counters,
// the exams' texts as students are sent them, and the live broadcast channel. Built once
// per start, shared by reference counting, never saved. Each map has its own lock, held
// for one lookup or update only.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "db/db.hpp"
#include "events.hpp"
#include "exam_text.hpp"
#include "write_share.hpp"

namespace quorvex {

using MonoClock = std::chrono::steady_clock;

// Longer countdowns are cut or refused, so every time left and end time stays representable.
inline constexpr double max_session_secs = 36525.0 * 86400.0;  // a hundred years

// An exam of `duration_minutes` as a countdown: none below a minute, at most the bound above.
inline double session_length_secs(std::int64_t duration_minutes) {
    if (duration_minutes < 1) return 0;
    return std::min(60.0 * static_cast<double>(duration_minutes), max_session_secs);
}

// What extending a live countdown did.
struct TimerExtension {
    // being_submitted: a submission of the session is being stored; being_reset: a reset
    // of it is, whose new timer would replace the extended one.
    enum class Outcome { no_timer, too_long, extended, being_submitted, being_reset };
    Outcome outcome = Outcome::no_timer;
    double remaining = 0;  // the time left after the extension, when extended
    // The time left after, less the time left before, both read at one instant: what the
    // session was given, which is less than asked when a shortening stops the countdown at 0.
    double change = 0;
};

struct HallState {
    std::string hallId;  // a new UUID each start, so browsers can tell the host restarted
    std::optional<std::string> message;
    bool open = true;
    bool publicSignup = false;
};

struct TokenInfo {
    std::string studentId;
    std::optional<std::string> sessionId;
    std::size_t answerBound = 0;  // most answers one save of the bound session may carry
};

// A student keeps this many live tokens; signing in again retires the oldest one not yet
// bound to an attempt (the oldest of all when every one is), so a flood of sign-ins under
// one name cannot grow the map or take the attempt's own token.
inline constexpr std::size_t max_tokens_per_student = 16;

// Where a countdown's automatic submission stands.
enum class AutoSubmitStage {
    none,     // none under way
    claimed,  // the timekeeper means to submit it; an extension still wins
    storing,  // the writer is storing it; an extension is refused
};

struct SessionTimer {
    double remainingSecs = 0;
    MonoClock::time_point stamp;
    MonoClock::time_point lastSync{};  // when a heartbeat last sent a time_sync
    std::uint64_t generation = 0;      // a new one each time the timer is set
    AutoSubmitStage stage = AutoSubmitStage::none;
};

// One time_sync per session at most this often; the heartbeats between share it.
inline constexpr auto time_sync_spacing = std::chrono::seconds(1);

// The timekeeper's claim on a session it is about to submit automatically; also what any
// submission being stored holds of the session's timer until it ends.
struct AutoSubmitClaim {
    bool had_timer = false;        // false: a session left over from an earlier run
    std::uint64_t generation = 0;  // of the timer claimed
};

// An autosave's look at its session's countdown, taken on the writer as the save is written.
struct AutosaveLook {
    double remaining = 0;  // what the page is told
    // The time is up: the save submits the session and holds its timer until it ends.
    std::optional<AutoSubmitClaim> timeUp;
};

// Presence codes of the live channel.
inline constexpr std::uint8_t presence_connected = 0;
inline constexpr std::uint8_t presence_in_progress = 1;
inline constexpr std::uint8_t presence_submitted = 2;

struct MonitorEntry {
    MonoClock::time_point lastSeen;
    std::uint8_t status = presence_connected;
};

// A session id is a UUID; a heartbeat naming a longer one is dropped unlooked-at.
inline constexpr std::size_t max_session_id_bytes = 36;

// Presence on the live channel, of students whose heartbeats carry a token of this run.
// Entries 30 s old are dropped as the map is touched (at most once a second) as well as when
// the console reads it, so it holds only who was seen lately.
class Monitor {
public:
    void touch(const std::string& student_id, std::uint8_t status);
    // Drops entries last seen 30 s or more before `now`; the live-status view passes the
    // instant it reads at. prune() prunes at the clock's now.
    void prune_at(MonoClock::time_point now);
    void prune();
    std::optional<MonitorEntry> lookup(const std::string& student_id) const;
    // One pass under one hold of the lock, in the order of `student_ids`.
    std::vector<std::optional<MonitorEntry>> lookup_all(const std::vector<std::string>& student_ids) const;
    // For tests: the whole map as it stands.
    std::vector<std::pair<std::string, MonitorEntry>> entries() const;

    // Test hook: touch with a given instant, without the pruning a touch does.
    void touch_at(const std::string& student_id, std::uint8_t status, MonoClock::time_point at);

private:
    void prune_locked(MonoClock::time_point now);

    mutable std::mutex mutex_;
    std::unordered_map<std::string, MonitorEntry> entries_;
    MonoClock::time_point last_prune_{};
};

class HostState {
public:
    HostState(Db db, std::filesystem::path assets_dir, std::uint16_t port);

    const Db db;
    const std::filesystem::path assetsDir;
    const MonoClock::time_point startedAt;
    EventChannel events;
    Monitor monitor;
    const std::uint16_t port;
    // What each session's own saves may write; the save routine asks and charges it.
    WriteShare writeShare;
    // Built once per exam for the view and the start; whatever writes an exam's rows
    // invalidates it once the write has committed.
    ExamTextCache examTexts;

    // The hall settings: a copy to read, a function to change them under the lock.
    HallState hall() const;
    template <class F>
    void update_hall(F&& change) {
        std::lock_guard lock(hall_mutex_);
        change(hall_);
    }

    std::string issue_session_token(const std::string& student_id);
    // The token's student, for a token of this run: who pays for what a request carrying it
    // holds of the host, whichever of her sessions it is bound to.
    std::optional<std::string> student_by_token(const std::string& token) const;
    void bind_token_session(const std::string& token, const std::string& session_id, std::size_t answer_bound);
    bool token_owns_session(const std::string& token, const std::string& session_id) const;
    // The answer bound the token was bound with, when it owns the session.
    std::optional<std::size_t> owned_answer_bound(const std::string& token, const std::string& session_id) const;

    void set_session_timer(const std::string& session_id, double remaining_secs);
    std::optional<double> session_remaining_secs(const std::string& session_id) const;
    // A session started in this run and not yet ended has one, even once its time has run out.
    bool has_live_timer(const std::string& session_id) const;
    std::optional<double> extend_session_timer(const std::string& session_id, double extra_secs);
    // As above, but a timer whose time left would pass `max_secs` is left as it was.
    TimerExtension extend_session_timer_within(const std::string& session_id, double extra_secs, double max_secs);
    std::vector<std::pair<std::string, double>> timer_snapshot() const;
    void clear_session_timer(const std::string& session_id);
    // Sends a heartbeat's time_sync to the session's followers, unless it has no timer or had
    // one sent less than time_sync_spacing ago (that one answers this heartbeat too). The
    // figure is read and sent under the timers' lock: a change made meanwhile then has its
    // own event sent after this one, never before it with the older figure following.
    void send_time_sync(const std::string& session_id);
    // An automatic submission and the administrator's changes to the same session meet
    // here, so that an extension or a reset that was accepted is never undone by a
    // submission already on its way:
    // - claim: the timekeeper's, for a session whose time has run out or that has no live
    //   timer; nothing when it has time left, a reset of it is under way, or a submission
    //   already holds it.
    // - confirm: asked on the writer just before the submission is stored. False when an
    //   extension gave it time, a reset is under way or replaced the timer, or a timer was
    //   set for a session that had none: the session runs on. True moves the claim to
    //   storing, when an extension is refused (being_submitted) instead of lost.
    // - end: a stored submission (or one that found the session gone) removes the timer it
    //   claimed; otherwise the claim lapses and a spent timer waits for the next tick.
    std::optional<AutoSubmitClaim> claim_auto_submission(const std::string& session_id);
    bool confirm_auto_submission(const std::string& session_id, const AutoSubmitClaim& claim);
    void end_auto_submission(const std::string& session_id, const AutoSubmitClaim& claim, bool stored);
    // Asked on the writer as an autosave is written: whether its time is up, by the rules of
    // claim and confirm together. When it is, the timer is held as being stored (an extension
    // is refused) until end_auto_submission.
    AutosaveLook look_for_autosave(const std::string& session_id);
    // Asked on the writer as the student's submission is written: its timer, whatever time
    // it has left, is held as being stored until end_auto_submission.
    AutoSubmitClaim hold_for_submission(const std::string& session_id);
    // A reset of the session to `time_left` is being stored; until it ends no automatic
    // submission of it is stored, no countdown of it written, and an autosave is told that time.
    void begin_session_reset(const std::string& session_id, double time_left);
    void end_session_reset(const std::string& session_id);
    // The time left to write into the session's row now: nothing without a live timer or
    // while a reset of the session is being stored.
    std::optional<double> timer_to_store(const std::string& session_id) const;

    std::uint64_t next_journal_seq(const std::string& session_id);

    void broadcast_event(ServerEvent event);
    // An administrator's change to the session's time, to the sockets that follow it.
    void send_time_extended(const std::string& session_id, double remaining_secs);

    // Test hook: set a timer as if it had been set at `stamp`.
    void set_session_timer_at(const std::string& session_id, double remaining_secs, MonoClock::time_point stamp);

private:
    mutable std::mutex hall_mutex_;
    HallState hall_;
    mutable std::mutex tokens_mutex_;
    std::unordered_map<std::string, TokenInfo> tokens_;
    std::unordered_map<std::string, std::vector<std::string>> tokens_by_student_;  // in issue order
    mutable std::mutex timers_mutex_;
    std::unordered_map<std::string, SessionTimer> timers_;
    struct ResetsUnderWay {
        int count = 0;
        double timeLeft = 0;  // of the latest
    };
    std::unordered_map<std::string, ResetsUnderWay> resets_;
    std::uint64_t timer_generations_ = 0;
    mutable std::mutex seqs_mutex_;
    std::unordered_map<std::string, std::uint64_t> journal_seqs_;
};

// The session token of a request: "authorization: Bearer <token>" (trimmed), else
// "x-session-token" as it stands. Values with bytes outside visible ASCII and tab are passed over.
std::optional<std::string> session_token_from_headers(const std::vector<std::pair<std::string, std::string>>& headers);

// The remaining seconds of a timer at `now`: never below 0.
double timer_remaining(const SessionTimer& timer, MonoClock::time_point now);

// What adding `extra_secs` to a time left of `before` changes it by. The time left never goes
// below 0, so a shortening past it takes only what there was, and a time left below 0
// counts as 0.
double time_left_change(double before, double extra_secs);

// A timer that has run out and is then extended counts the extra time from the extension.
SessionTimer extend_timer(const SessionTimer& timer, double extra_secs, MonoClock::time_point now);

}  // namespace quorvex
