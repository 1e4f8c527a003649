// The answer journal: every batch is written here before it touches its session, and
// marked applied once the session holds it. At start-up the batches still unapplied are
// applied again, in arrival order, with the same merge and grading as a live save.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "db/db.hpp"

namespace quorvex {

struct JournalEntry {
    std::int64_t id = 0;
    std::string sessionId;
    std::string payload;
};

// Unapplied rows in id (arrival) order.
Result<std::vector<JournalEntry>> unapplied_journal_query(sql::Connection& conn);

// Payloads of the session's rows that arrived after `after_id`, in id order.
Result<std::vector<std::string>> later_journal_payloads_query(sql::Connection& conn, const std::string& session_id,
                                                              std::int64_t after_id);

asio::awaitable<Result<void>> send_mark_applied(const Db& db, std::int64_t journal_id);

// Fails only when the unapplied rows cannot be read; a row that cannot be applied now
// stays unapplied for the next start.
asio::awaitable<Result<void>> replay_answer_journal(Db db);

}  // namespace quorvex
