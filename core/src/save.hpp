// The one road by which a batch of answers reaches a session: journal first, then merge,
// grade, settle the status and store, then mark the journal row applied. Saves of one
// session never interleave, so the live order of batches is their journal order. A save
// answers only once all of it is on disk, so an acknowledged batch survives a power cut.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "db/records.hpp"
#include "lib/runtime.hpp"

namespace quorvex {

class HostState;

// Which bound of a session's answers a batch would pass.
enum class PastBound {
    count,    // more answers than the exam can take
    answer,   // one answer larger than an answer may be
    session,  // the session's answers larger in all than a session may hold
};

struct SaveOutcome {
    std::optional<double> totalScore;
    std::uint64_t answered = 0;
    // The session was already submitted: the batch was journalled but changed nothing.
    bool alreadySubmitted = false;
    // The batch would have taken the session past one of its bounds: refused before it was
    // journalled, it changed nothing.
    std::optional<PastBound> overBound;
    // The gate withdrew the save before anything was written.
    bool withdrawn = false;
    // The session's write share was spent: refused before anything was written.
    bool pastShare = false;
};

// What the save routine answers for a session it cannot find (the caller's error is then this text).
inline constexpr std::string_view session_missing_text = "session not found";

// Asked on the writer just before a save is written, with the status the caller asked for
// and the session's row as it stands (none when it is gone or could not be read): the status
// to store, or nothing to withdraw the save. An automatic submission yields there to an
// administrator's change that came first; an autosave learns there whether the time is up.
using SaveGate = std::function<std::optional<SessionStatus>(SessionStatus requested, const ExamSession* stored)>;

// The most answers a save of an exam with `question_count` questions may carry, and the
// most a session may hold: every question under either of its two keys, and a margin.
// Anything past it can only be made up, and would cost every later save of the session.
std::size_t answer_bound(std::size_t question_count);

// The session's answers with `batch` merged in, for the live save and the start-up replay
// alike, or the bound the merge would pass. A session already past a bound (an older host
// let it) still saves and submits as long as it does not grow past it.
std::expected<std::vector<Answer>, PastBound> merge_within_bound(std::vector<Answer> stored,
                                                                 std::vector<Answer> batch, const Exam& exam);

// The status a save leaves: submitted is final; auto_submitted stays unless submitted is
// asked for; anything else takes the requested status.
SessionStatus settle_status(SessionStatus stored, SessionStatus requested);

// What a batch may do to a session, for the live save and the start-up replay alike: none
// when the session is submitted (its script is final and the batch changes nothing), else
// the status to store. A batch that asks for none (the replay) keeps the stored status.
std::optional<SessionStatus> batch_status(SessionStatus stored, std::optional<SessionStatus> requested);

// The time left stored is the live timer's as the writer runs the save (none while a reset of
// the session is being stored: the row's stays). A student's own save names her as
// `charged_to`: it is charged to her write share and refused once that is spent; the host's
// own saves (the timekeeper's automatic submission) name nobody. `state` must outlive the save.
asio::awaitable<Result<SaveOutcome>> save_answers(HostState& state, std::string session_id,
                                                 std::vector<Answer> batch, std::optional<std::int64_t> warning_count,
                                                 SessionStatus requested, SaveGate gate = {},
                                                 std::optional<std::string> charged_to = std::nullopt);

// Whether a save meant to submit the session leaves it ended, so its timer may go: stored,
// found already submitted, or its session gone. A withdrawn or refused save, or one that
// failed otherwise, leaves the session running.
bool ends_session(const Result<SaveOutcome>& saved);

}  // namespace quorvex
