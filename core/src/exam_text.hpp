// An exam as students are sent it, written once and shared by every reply that carries it,
// and the host-wide cache that holds those texts, bounded in bytes, least recently used out.
// A text has no PIN and no answer key; beside it the entry keeps what a start checks, the
// stored PIN among them, which is never sent.
//
// Threading: the cache is safe from any thread. Its lock guards its maps and is never held
// across a wait. A text is immutable once built and lives as long as the cache or a reply
// holds it. One read of an exam runs at a time: whoever asks meanwhile waits for it and is
// resumed on its own executor. invalidate() is called once a write of an exam's rows
// (OfflineExam, OfflineExamQuestion, Subject) has committed: a read begun before it is
// answered to those who waited for it, but never kept.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "db/db.hpp"
#include "db/records.hpp"
#include "db/repo.hpp"
#include "server/http.hpp"

namespace quorvex {

// What a browser may see of an exam: no PIN and no answer key.
void strip_answer_key(Exam& exam);

struct ExamText {
    struct Span {
        std::size_t begin = 0;
        std::size_t end = 0;
    };

    std::string id;
    // The exam form as the view sends it, questions in stored order.
    std::string text;
    std::size_t headEnd = 0;       // text before it: the keys before the questions, then "questions":[
    std::vector<Span> questions;   // each question's object within text, in stored order
    std::size_t tailBegin = 0;     // text from it: the closing "]}"

    // What a start checks; never sent.
    bool enabled = false;
    bool hasPin = false;
    std::optional<std::string> pin;
    std::int64_t duration = 0;
    bool shuffleCBTQuestions = false;

    // What it holds in memory.
    std::size_t bytes() const;
};

// The text of a stored exam, its answer key left out.
ExamText make_exam_text(Exam exam);

// Appends the exam to `body` as pieces of its shared text, its questions in `order` (every
// stored index once). Runs that lie end to end in the text go as one piece, and the comma
// before a question is the text's own except before the first stored question.
void add_exam_text(PiecedBody& body, const std::shared_ptr<const ExamText>& text, std::span<const std::size_t> order);

inline constexpr std::size_t exam_text_cache_bytes = std::size_t{64} << 20;

class ExamTextCache {
public:
    using Text = std::shared_ptr<const ExamText>;
    // The exam's text, null when there is no such exam; or the read's error.
    using Loaded = Result<Text>;
    // How an exam is read: exam_by_id_query, or a test's stand-in.
    using Reader = std::function<Result<std::optional<Exam>>(sql::Connection&, const std::string&)>;

    explicit ExamTextCache(std::size_t capacity_bytes = exam_text_cache_bytes, Reader reader = exam_by_id_query);
    ExamTextCache(const ExamTextCache&) = delete;
    ExamTextCache& operator=(const ExamTextCache&) = delete;

    // The kept text, or one read on the read pool and built there. A missing exam and a
    // failed read are answered to everyone waiting for that read and not kept.
    asio::awaitable<Loaded> get(const Db& db, std::string exam_id);
    // Drops every text kept and every read under way from being kept.
    void invalidate();

    std::size_t bytes() const;
    // For tests: how many wait for a read under way.
    std::size_t waiting() const;

private:
    struct Flight;
    struct Entry {
        Text text;
        std::list<std::string>::iterator place;
        std::size_t size = 0;  // counted in bytes_
    };

    asio::awaitable<Loaded> wait_for(std::shared_ptr<Flight> flight);
    void finish(const std::string& exam_id, const std::shared_ptr<Flight>& flight, const Loaded& loaded);
    void keep_locked(const std::string& exam_id, const Text& text);

    const std::size_t capacity_;
    const Reader reader_;
    mutable std::mutex mutex_;
    std::uint64_t generation_ = 0;  // a new one at each invalidation
    std::unordered_map<std::string, Entry> entries_;
    std::list<std::string> recent_;  // ids of kept texts, most recently used first
    std::size_t bytes_ = 0;
    std::unordered_map<std::string, std::shared_ptr<Flight>> flights_;  // reads under way
};

}  // namespace quorvex
