// The answer journal: every batch is written here before it touches its session, and
// marked applied once the session holds it. At start-up the batches still unapplied are
// applied again, in arrival order, with the same merge and grading as a live save.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "db/db.hpp"

namespace quorvex {

struct JournalEntry {
    std::int64_t id = 0;
    std::string sessionId;
    std::string payload;
};

// The first unapplied row that arrived after `after_id`, in id (arrival) order; nothing
// after the last. The replay holds one row at a time, however many a failing disk left.
Result<std::optional<JournalEntry>> next_unapplied_journal_query(sql::Connection& conn, std::int64_t after_id);

// The session's first row that arrived after `after_id` (its id and payload); nothing after its last.
Result<std::optional<JournalEntry>> next_session_journal_query(sql::Connection& conn, const std::string& session_id,
                                                               std::int64_t after_id);

asio::awaitable<Result<void>> send_mark_applied(const Db& db, std::int64_t journal_id);

// Applied rows a session keeps besides those the replay may still need.
inline constexpr std::int64_t journal_rows_kept = 3;

// Writer job: removes the session's applied rows but the newest `journal_rows_kept`, so the
// journal grows with the sessions rather than the saves. Unapplied rows stay, and so does
// every row that arrived after one of them: the replay reads those to learn which of the
// older batch's answers were overtaken. Answers how many rows went.
Result<std::int64_t> trim_session_journal(sql::Connection& conn, const std::string& session_id);

// Every session's rows trimmed so: once at start-up, after the replay, for a journal that an
// older host let grow. A failure is logged and leaves the rest for the next start.
asio::awaitable<void> trim_answer_journal(Db db);

// Fails only when the unapplied rows cannot be read; a row that cannot be applied now
// stays unapplied for the next start.
asio::awaitable<Result<void>> replay_answer_journal(Db db);

}  // namespace quorvex
