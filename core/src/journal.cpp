#include "journal.hpp"

#include <algorithm>
#include <cstddef>
#include <set>

#include "db/repo.hpp"
#include "db/rows.hpp"
#include "grading.hpp"
#include "lib/log.hpp"
#include "save.hpp"

namespace quorvex {

namespace {

Result<JournalEntry> journal_entry_from_row(const sql::Row& row) {
    JournalEntry entry;
    ColumnReader r(row);
    r.integer("id", entry.id).text("sessionId", entry.sessionId).text("payload", entry.payload);
    return r.finish(std::move(entry));
}

}  // namespace

Result<std::optional<JournalEntry>> next_unapplied_journal_query(sql::Connection& conn, std::int64_t after_id) {
    auto st = conn.prepare_cached(
        "SELECT id, sessionId, payload FROM AnswerJournal WHERE applied=0 AND id > ?1 ORDER BY id ASC LIMIT 1");
    if (!st) return fail(std::move(st.error()));
    st->bind(1, after_id);
    return first_row(*st, journal_entry_from_row);
}

Result<std::optional<JournalEntry>> next_session_journal_query(sql::Connection& conn, const std::string& session_id,
                                                               std::int64_t after_id) {
    auto st = conn.prepare_cached(
        "SELECT id, sessionId, payload FROM AnswerJournal WHERE sessionId = ?1 AND id > ?2 ORDER BY id ASC LIMIT 1");
    if (!st) return fail(std::move(st.error()));
    st->bind_all(session_id, after_id);
    return first_row(*st, journal_entry_from_row);
}

asio::awaitable<Result<void>> send_mark_applied(const Db& db, std::int64_t journal_id) {
    return db.write([journal_id](sql::Connection& c) { return mark_journal_applied(c, journal_id); });
}

namespace {

// The cut is the oldest applied row kept, or the first unapplied row when that is older.
// Fewer applied rows than kept leave the first bound NULL, and nothing goes. The unary plus
// keeps the planner off the index on applied, which would walk every session's rows.
constexpr std::string_view trim_session_sql =
    "DELETE FROM AnswerJournal\n"
    " WHERE sessionId = ?1 AND +applied = 1\n"
    "   AND id < (SELECT id FROM AnswerJournal WHERE sessionId = ?1 AND +applied = 1\n"
    "              ORDER BY id DESC LIMIT 1 OFFSET ?2)\n"
    "   AND id < coalesce((SELECT min(id) FROM AnswerJournal WHERE sessionId = ?1 AND +applied = 0),\n"
    "                     9223372036854775807)";

// Sessions with more rows than a trimmed journal keeps: only those held by an unapplied row,
// once a start has trimmed.
constexpr std::string_view long_journals_sql =
    "SELECT sessionId FROM AnswerJournal GROUP BY sessionId HAVING count(*) > ?1";
constexpr std::size_t trim_sessions_per_job = 64;

}  // namespace

Result<std::int64_t> trim_session_journal(sql::Connection& conn, const std::string& session_id) {
    auto stmt = conn.prepare_cached(trim_session_sql);
    if (!stmt) return fail(std::move(stmt.error()));
    stmt->bind_all(session_id, journal_rows_kept - 1);
    if (auto r = stmt->run(); !r) return fail(std::move(r.error()));
    return conn.changes();
}

asio::awaitable<void> trim_answer_journal(Db db) {
    auto read = db.read([](sql::Connection& c) -> Result<std::vector<std::string>> {
        auto st = c.prepare(long_journals_sql);
        if (!st) return fail(std::move(st.error()));
        st->bind_all(journal_rows_kept);
        return all_rows(*st, [](const sql::Row& row) { return row.text("sessionId"); });
    });
    auto sessions = co_await std::move(read);
    auto logger = log::get("quorvex_core::journal");
    if (!sessions) {
        logger->warn("journal trim failed, rows kept until the next start: {}", sessions.error().full());
        co_return;
    }
    // A job per few sessions, each its own commit, so the log is checkpointed as it goes
    // rather than growing with the whole journal.
    std::int64_t removed = 0;
    for (std::size_t from = 0; from < sessions->size(); from += trim_sessions_per_job) {
        const std::size_t to = std::min(from + trim_sessions_per_job, sessions->size());
        std::vector<std::string> ids(sessions->begin() + static_cast<std::ptrdiff_t>(from),
                                     sessions->begin() + static_cast<std::ptrdiff_t>(to));
        auto job = db.write([ids = std::move(ids)](sql::Connection& c) -> Result<std::int64_t> {
            auto tx = sql::Transaction::begin(c);
            if (!tx) return fail(std::move(tx.error()));
            std::int64_t n = 0;
            for (const std::string& id : ids) {
                auto trimmed = trim_session_journal(c, id);
                if (!trimmed) return fail(std::move(trimmed.error()));
                n += *trimmed;
            }
            if (auto r = tx->commit(); !r) return fail(std::move(r.error()));
            return n;
        });
        auto trimmed = co_await std::move(job);
        if (!trimmed) {
            logger->warn("journal trim failed, rows kept until the next start: {}", trimmed.error().full());
            break;
        }
        removed += *trimmed;
    }
    if (removed > 0) logger->info("journal trim: removed {} applied row(s) that no replay needs", removed);
}

namespace {

// The questions (and the keys that name no question) that the session's batches after
// `after_id` answer, read one row at a time: that later answer is already in the session, or
// will be replayed after this one.
struct LaterAnswers {
    std::set<const Question*> questions;
    std::set<std::string> keys;
};

asio::awaitable<Result<LaterAnswers>> later_answers(const Db& db, std::string session_id, std::int64_t after_id,
                                                    const Exam& exam) {
    const QuestionIndex index(exam);
    LaterAnswers later;
    for (std::int64_t after = after_id;;) {
        auto read = db.read([sid = session_id, after](sql::Connection& c) {
            return next_session_journal_query(c, sid, after);
        });
        auto row = co_await std::move(read);
        if (!row) co_return fail(std::move(row.error()));
        if (!*row) co_return later;
        after = (*row)->id;
        auto answers = answers_from_json((*row)->payload);
        if (!answers) continue;  // never applied, so it supersedes nothing
        for (const auto& a : *answers) {
            if (const Question* q = index.find(a.questionId))
                later.questions.insert(q);
            else
                later.keys.insert(a.questionId);
        }
    }
}

void drop_superseded(std::vector<Answer>& batch, const LaterAnswers& later, const Exam& exam) {
    const QuestionIndex index(exam);
    std::erase_if(batch, [&](const Answer& a) {
        const Question* q = index.find(a.questionId);
        return q != nullptr ? later.questions.contains(q) : later.keys.contains(a.questionId);
    });
}

}  // namespace

asio::awaitable<Result<void>> replay_answer_journal(Db db) {
    std::int64_t count = 0;
    for (std::int64_t after = 0;;) {
        auto read_row = db.read([after](sql::Connection& c) { return next_unapplied_journal_query(c, after); });
        auto next = co_await std::move(read_row);
        if (!next) co_return fail(std::move(next.error()));
        if (!*next) break;
        const JournalEntry row = std::move(**next);
        after = row.id;

        auto batch = answers_from_json(row.payload);
        if (!batch) {
            // It can never be read, so it can never be applied: stop retrying it.
            auto mark = send_mark_applied(db, row.id);
            (void)co_await std::move(mark);
            continue;
        }

        auto read_session = load_session(db, row.sessionId);
        auto session = co_await std::move(read_session);
        if (!session || !*session) continue;  // read error or "session not found": retried next start
        ExamSession& s = **session;
        // The live save's rule: a submitted script is final, so the batch is retired unapplied.
        const std::optional<SessionStatus> status = batch_status(s.status, std::nullopt);
        if (!status) {
            auto mark = send_mark_applied(db, row.id);
            (void)co_await std::move(mark);
            continue;
        }

        auto read_exam = load_exam(db, s.examId);
        auto exam = co_await std::move(read_exam);
        if (!exam || !*exam) continue;  // read error or "exam not found"

        auto read_later = later_answers(db, row.sessionId, row.id, **exam);
        auto later = co_await std::move(read_later);
        if (!later) continue;
        drop_superseded(*batch, *later, **exam);

        auto within = merge_within_bound(std::move(s.answers), std::move(*batch), **exam);
        if (!within) {
            // Refused live as well: retired without touching the script.
            auto mark = send_mark_applied(db, row.id);
            (void)co_await std::move(mark);
            continue;
        }
        std::vector<Answer> merged = std::move(*within);
        const double sum = grade_answers(merged, **exam);
        const std::optional<double> total = session_total(**exam, sum);

        auto update = db.write([sid = row.sessionId, merged = std::move(merged), total, time_left = s.timeLeft,
                                warnings = s.warningCount, status = *status](sql::Connection& c) {
            return update_session_answers(c, sid, merged, total, time_left, warnings, status);
        });
        auto updated = co_await std::move(update);
        if (!updated) continue;  // left unapplied for the next start

        auto mark = send_mark_applied(db, row.id);
        (void)co_await std::move(mark);
        ++count;
    }

    if (count > 0) {
        auto logger = log::get("quorvex_core::journal");
        if (logger->should_log(spdlog::level::info))
            logger->info("journal replay: re-applied {} batch(es) after restart", count);
    }
    co_return ok();
}

}  // namespace quorvex
