#include "save.hpp"

#include "db/json_forms.hpp"
#include "db/repo.hpp"
#include "grading.hpp"
#include "journal.hpp"
#include "state.hpp"

namespace quorvex {

std::size_t answer_bound(std::size_t question_count) { return 2 * question_count + 64; }

std::optional<std::vector<Answer>> merge_within_bound(std::vector<Answer> stored, std::vector<Answer> batch,
                                                      const Exam& exam) {
    const std::size_t before = stored.size();
    merge_answers(stored, std::move(batch), exam);
    if (stored.size() > answer_bound(exam.questions.size()) && stored.size() > before) return std::nullopt;
    return stored;
}

SessionStatus settle_status(SessionStatus stored, SessionStatus requested) {
    if (stored == SessionStatus::submitted) return SessionStatus::submitted;
    if (stored == SessionStatus::auto_submitted && requested != SessionStatus::submitted)
        return SessionStatus::auto_submitted;
    return requested;
}

std::optional<SessionStatus> batch_status(SessionStatus stored, std::optional<SessionStatus> requested) {
    if (stored == SessionStatus::submitted) return std::nullopt;
    return settle_status(stored, requested.value_or(stored));
}

namespace {

struct Applied {
    Result<SaveOutcome> outcome;
    bool mark = false;        // whether the journal row may be marked applied
    std::size_t stored = 0;   // bytes of the session's answers written
};

// Everything after the journal insert, on the write connection, with the session's row as
// read just before it. One writer job per save keeps two saves of a session from
// interleaving: they apply in journal order.
Applied apply_batch(sql::Connection& conn, const std::string& session_id, Result<std::optional<ExamSession>>& session,
                    std::vector<Answer>& batch, std::optional<std::int64_t> warning_count, SessionStatus requested,
                    std::optional<double> remaining) {
    if (!session) return {fail(std::move(session.error())), false};  // retried by the replay
    if (!*session) return {fail(std::string(session_missing_text)), true};
    ExamSession& s = **session;

    const std::optional<SessionStatus> status = batch_status(s.status, requested);
    if (!status) {
        // Final: nothing a later batch says changes a submitted script.
        SaveOutcome same;
        same.totalScore = s.totalScore;
        same.answered = s.answers.size();
        same.alreadySubmitted = true;
        return {same, true};
    }

    auto exam = exam_by_id_query(conn, s.examId);
    if (!exam) return {fail(std::move(exam.error())), false};
    if (!*exam) return {fail("exam not found"), true};

    // The stored list is taken over, not copied: a session's answers may run to megabytes.
    const std::size_t stored = s.answers.size();
    std::optional<std::vector<Answer>> within = merge_within_bound(std::move(s.answers), std::move(batch), **exam);
    if (!within) {
        SaveOutcome refused;
        refused.totalScore = s.totalScore;
        refused.answered = stored;
        refused.overBound = true;
        return {refused, true};
    }
    std::vector<Answer> merged = std::move(*within);
    const double sum = grade_answers(merged, **exam);
    const std::optional<double> total = session_total(**exam, sum);
    const double time_left = remaining.value_or(s.timeLeft);
    const std::int64_t warnings = warning_count.value_or(s.warningCount);

    auto stored_bytes = update_session_answers(conn, session_id, merged, total, time_left, warnings, *status);
    if (!stored_bytes) return {fail(std::move(stored_bytes.error())), false};  // unapplied: the next start replays it
    return {SaveOutcome{total, merged.size(), false}, true, *stored_bytes};
}

SaveOutcome past_share() {
    SaveOutcome refused;
    refused.pastShare = true;
    return refused;
}

}  // namespace

asio::awaitable<Result<SaveOutcome>> save_answers(HostState& state, std::string session_id, std::vector<Answer> batch,
                                                 std::optional<std::int64_t> warning_count, SessionStatus requested,
                                                 SaveGate gate, SaveOrigin origin) {
    const bool charged = origin == SaveOrigin::student;
    const auto seq = static_cast<std::int64_t>(state.next_journal_seq(session_id));
    std::string payload = answers_to_json(batch);

    auto job = state.db.write([state = &state, session_id, seq, payload = std::move(payload), batch = std::move(batch),
                               warning_count, requested, gate = std::move(gate),
                               charged](sql::Connection& conn) mutable -> Result<SaveOutcome> {
        // Asked first, so a refused save takes no hold on the session's timer.
        if (charged && !state->writeShare.open(session_id)) return past_share();
        // Read once, before the journal row: nothing else writes between the two.
        auto session = session_by_id_query(conn, session_id);
        const ExamSession* stored = session && *session ? &**session : nullptr;
        const std::optional<SessionStatus> status = gate ? gate(requested, stored) : requested;
        if (!status) {
            SaveOutcome withdrawn;
            withdrawn.withdrawn = true;
            return withdrawn;
        }
        // Read here, so an extension or a reset that came first is never written over.
        const std::optional<double> remaining = state->timer_to_store(session_id);
        // The journal row commits on its own first, so a crash from here on loses nothing.
        auto row = insert_journal_entry(conn, session_id, seq, payload);
        if (!row) return fail(std::move(row.error()));
        Applied applied = apply_batch(conn, session_id, session, batch, warning_count, *status, remaining);
        // A failed mark is replayed later; a failed trim is done by a later save.
        if (applied.mark && mark_journal_applied(conn, *row)) (void)trim_session_journal(conn, session_id);
        if (charged) state->writeShare.charge(session_id, payload.size() + applied.stored);
        return std::move(applied.outcome);
    });
    co_return co_await std::move(job);
}

bool ends_session(const Result<SaveOutcome>& saved) {
    if (!saved) return saved.error().message() == session_missing_text;
    return !saved->withdrawn && !saved->overBound && !saved->pastShare;
}

}  // namespace quorvex
