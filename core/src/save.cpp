#include "save.hpp"

#include "db/json_forms.hpp"
#include "db/repo.hpp"
#include "grading.hpp"
#include "journal.hpp"
#include "state.hpp"

namespace quorvex {

std::size_t answer_bound(std::size_t question_count) { return 2 * question_count + 64; }

std::expected<std::vector<Answer>, PastBound> merge_within_bound(std::vector<Answer> stored,
                                                                 std::vector<Answer> batch, const Exam& exam) {
    for (const Answer& a : batch)
        if (answer_bytes(a) > max_answer_bytes) return std::unexpected(PastBound::answer);
    const std::size_t count_before = stored.size();
    const std::size_t bytes_before = answers_bytes(stored);
    merge_answers(stored, std::move(batch), exam);
    if (stored.size() > answer_bound(exam.questions.size()) && stored.size() > count_before)
        return std::unexpected(PastBound::count);
    const std::size_t bytes = answers_bytes(stored);
    if (bytes > max_session_answer_bytes && bytes > bytes_before) return std::unexpected(PastBound::session);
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

// What a batch comes to, worked out on the write connection from the session's row as read
// just before, and before the batch is journalled: either settled already (`settled`), or
// the merged answers to store.
struct Prepared {
    std::optional<Applied> settled;
    // Refused by a bound: not journalled at all.
    bool refused = false;
    // What the session's answers hold: every save made the writer read them, whatever came of
    // it, so each is charged that much beside what it wrote.
    std::size_t looked_at = 0;
    std::vector<Answer> merged;
    std::optional<double> total;
    double timeLeft = 0;
    std::int64_t warnings = 0;
    SessionStatus status = SessionStatus::in_progress;
};

Prepared prepare_batch(sql::Connection& conn, Result<std::optional<ExamSession>>& session, std::vector<Answer>& batch,
                       std::optional<std::int64_t> warning_count, SessionStatus requested,
                       std::optional<double> remaining) {
    Prepared p;
    if (!session) {
        p.settled = Applied{fail(std::move(session.error())), false};  // retried by the replay
        return p;
    }
    if (!*session) {
        p.settled = Applied{fail(std::string(session_missing_text)), true};
        return p;
    }
    ExamSession& s = **session;
    p.looked_at = answers_bytes(s.answers);

    const std::optional<SessionStatus> status = batch_status(s.status, requested);
    if (!status) {
        // Final: nothing a later batch says changes a submitted script.
        SaveOutcome same;
        same.totalScore = s.totalScore;
        same.answered = s.answers.size();
        same.alreadySubmitted = true;
        p.settled = Applied{same, true};
        return p;
    }

    auto exam = exam_by_id_query(conn, s.examId);
    if (!exam) {
        p.settled = Applied{fail(std::move(exam.error())), false};
        return p;
    }
    if (!*exam) {
        p.settled = Applied{fail("exam not found"), true};
        return p;
    }

    // The stored list is taken over, not copied.
    const std::size_t stored = s.answers.size();
    auto within = merge_within_bound(std::move(s.answers), std::move(batch), **exam);
    if (!within) {
        SaveOutcome refused;
        refused.totalScore = s.totalScore;
        refused.answered = stored;
        refused.overBound = within.error();
        p.settled = Applied{refused, false};
        p.refused = true;
        return p;
    }
    p.merged = std::move(*within);
    p.total = session_total(**exam, grade_answers(p.merged, **exam));
    p.timeLeft = remaining.value_or(s.timeLeft);
    p.warnings = warning_count.value_or(s.warningCount);
    p.status = *status;
    return p;
}

// Stores a prepared batch, after its journal row.
Applied store_batch(sql::Connection& conn, const std::string& session_id, Prepared& p) {
    if (p.settled) return std::move(*p.settled);
    auto stored_bytes = update_session_answers(conn, session_id, p.merged, p.total, p.timeLeft, p.warnings, p.status);
    if (!stored_bytes) return {fail(std::move(stored_bytes.error())), false};  // unapplied: the next start replays it
    SaveOutcome saved;
    saved.totalScore = p.total;
    saved.answered = p.merged.size();
    return {saved, true, *stored_bytes};
}

SaveOutcome past_share() {
    SaveOutcome refused;
    refused.pastShare = true;
    return refused;
}

}  // namespace

asio::awaitable<Result<SaveOutcome>> save_answers(HostState& state, std::string session_id, std::vector<Answer> batch,
                                                 std::optional<std::int64_t> warning_count, SessionStatus requested,
                                                 SaveGate gate, std::optional<std::string> charged_to) {
    const auto seq = static_cast<std::int64_t>(state.next_journal_seq(session_id));
    std::string payload = answers_to_json(batch);

    auto job = state.db.write([state = &state, session_id, seq, payload = std::move(payload), batch = std::move(batch),
                               warning_count, requested, gate = std::move(gate),
                               charged_to = std::move(charged_to)](sql::Connection& conn) mutable -> Result<SaveOutcome> {
        // Asked first, so a refused save takes no hold on the session's timer.
        if (charged_to && !state->writeShare.open(*charged_to)) return past_share();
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
        Prepared prepared = prepare_batch(conn, session, batch, warning_count, *status, remaining);
        if (prepared.refused) {
            if (charged_to) state->writeShare.charge(*charged_to, payload.size() + prepared.looked_at);
            return std::move(prepared.settled->outcome);
        }
        // The journal row commits on its own first, so a crash from here on loses nothing.
        auto row = insert_journal_entry(conn, session_id, seq, payload);
        if (!row) return fail(std::move(row.error()));
        Applied applied = store_batch(conn, session_id, prepared);
        // A failed mark is replayed later; a failed trim is done by a later save.
        if (applied.mark && mark_journal_applied(conn, *row)) (void)trim_session_journal(conn, session_id);
        if (charged_to) state->writeShare.charge(*charged_to, payload.size() + prepared.looked_at + applied.stored);
        return std::move(applied.outcome);
    });
    co_return co_await std::move(job);
}

bool ends_session(const Result<SaveOutcome>& saved) {
    if (!saved) return saved.error().message() == session_missing_text;
    return !saved->withdrawn && !saved->overBound && !saved->pastShare;
}

}  // namespace quorvex
