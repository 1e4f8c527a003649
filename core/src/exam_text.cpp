#include "exam_text.hpp"

#include <cstdlib>
#include <utility>

#include "db/json_forms.hpp"
#include "lib/json_writer.hpp"

namespace quorvex {

void strip_answer_key(Exam& exam) {
    exam.pin.reset();
    for (auto& q : exam.questions)
        for (auto& o : q.options) o.correct = false;
}

std::size_t ExamText::bytes() const {
    return sizeof(ExamText) + id.capacity() + text.capacity() + questions.capacity() * sizeof(Span) +
           (pin ? pin->capacity() : 0);
}

ExamText make_exam_text(Exam exam) {
    ExamText t;
    t.enabled = exam.enabled;
    t.hasPin = exam.hasPin;
    t.pin = std::move(exam.pin);
    t.duration = exam.duration;
    t.shuffleCBTQuestions = exam.shuffleCBTQuestions;
    strip_answer_key(exam);

    JsonWriter w;
    write_exam_head(w, exam);
    t.headEnd = w.text().size();
    t.questions.reserve(exam.questions.size());
    for (const auto& q : exam.questions) {
        // The writer puts the comma between two questions before the second.
        const std::size_t begin = w.text().size() + (t.questions.empty() ? 0 : 1);
        write_question(w, q);
        t.questions.push_back({begin, w.text().size()});
    }
    t.tailBegin = w.text().size();
    w.end_array();
    w.end_object();
    t.text = w.take();
    t.text.shrink_to_fit();
    t.id = std::move(exam.id);
    return t;
}

void add_exam_text(PiecedBody& body, const std::shared_ptr<const ExamText>& text, std::span<const std::size_t> order) {
    const ExamText& t = *text;
    if (order.size() != t.questions.size()) std::abort();
    const std::string_view all = t.text;
    // The run of the text not yet added: [from, to).
    std::size_t from = 0;
    std::size_t to = t.headEnd;
    const auto flush = [&] { body.add_shared(all.substr(from, to - from), text); };
    for (std::size_t k = 0; k < order.size(); ++k) {
        const ExamText::Span q = t.questions[order[k]];
        std::size_t begin = q.begin;
        if (k > 0 && order[k] > 0) {
            --begin;  // with the comma before it
        } else if (k > 0) {
            flush();
            body.add_own(",");
            from = to = begin;
        }
        if (begin != to) {
            flush();
            from = begin;
        }
        to = q.end;
    }
    if (t.tailBegin != to) {
        flush();
        from = t.tailBegin;
    }
    to = all.size();
    flush();
}

struct ExamTextCache::Flight {
    explicit Flight(std::uint64_t g) : generation(g) {}
    const std::uint64_t generation;  // of the cache when the read began
    // Under the cache's lock: the outcome once known, and who waits for it until then.
    std::optional<Loaded> result;
    std::vector<std::move_only_function<void(const Loaded&)>> waiters;
};

namespace {

asio::awaitable<ExamTextCache::Loaded> read_exam_text(const Db& db, ExamTextCache::Reader reader, std::string exam_id) {
    return db.read([reader = std::move(reader), id = std::move(exam_id)](sql::Connection& c) -> ExamTextCache::Loaded {
        auto exam = reader(c, id);
        if (!exam) return fail(std::move(exam.error()));
        if (!*exam) return ExamTextCache::Text();
        return std::make_shared<const ExamText>(make_exam_text(std::move(**exam)));
    });
}

}  // namespace

ExamTextCache::ExamTextCache(std::size_t capacity_bytes, Reader reader)
    : capacity_(capacity_bytes), reader_(std::move(reader)) {}

asio::awaitable<ExamTextCache::Loaded> ExamTextCache::get(const Db& db, std::string exam_id) {
    Text kept;
    std::shared_ptr<Flight> flight;
    bool leads = false;
    {
        std::lock_guard lock(mutex_);
        if (const auto it = entries_.find(exam_id); it != entries_.end()) {
            recent_.splice(recent_.begin(), recent_, it->second.place);
            kept = it->second.text;
        } else {
            auto [place, fresh] = flights_.try_emplace(exam_id);
            if (fresh) {
                // The generation is taken before the read begins: a write committed after
                // this point is either seen by the read or followed by an invalidation.
                place->second = std::make_shared<Flight>(generation_);
                leads = true;
            }
            flight = place->second;
        }
    }
    if (kept) co_return kept;
    if (!leads) {
        auto wait = wait_for(std::move(flight));
        co_return co_await std::move(wait);
    }
    auto read = read_exam_text(db, reader_, exam_id);
    Loaded loaded = co_await std::move(read);
    finish(exam_id, flight, loaded);
    co_return loaded;
}

asio::awaitable<ExamTextCache::Loaded> ExamTextCache::wait_for(std::shared_ptr<Flight> flight) {
    // The waiter holds no share of the flight while it waits: the flight holds the waiter.
    return asio::async_initiate<const asio::use_awaitable_t<>, void(Loaded)>(
        [this](auto handler, std::shared_ptr<Flight> f) {
            std::unique_lock lock(mutex_);
            if (f->result) {
                Loaded done = *f->result;
                lock.unlock();
                post_completion(std::move(handler), std::move(done));
                return;
            }
            f->waiters.emplace_back(
                [h = std::move(handler)](const Loaded& loaded) mutable { post_completion(std::move(h), loaded); });
        },
        asio::use_awaitable, std::move(flight));
}

void ExamTextCache::finish(const std::string& exam_id, const std::shared_ptr<Flight>& flight, const Loaded& loaded) {
    std::vector<std::move_only_function<void(const Loaded&)>> waiters;
    {
        std::lock_guard lock(mutex_);
        if (const auto it = flights_.find(exam_id); it != flights_.end() && it->second == flight) flights_.erase(it);
        // Kept only when nothing that changes exams was written since the read began.
        if (loaded && *loaded && flight->generation == generation_) keep_locked(exam_id, *loaded);
        flight->result = loaded;
        waiters.swap(flight->waiters);
    }
    for (auto& waiter : waiters) waiter(loaded);
}

void ExamTextCache::keep_locked(const std::string& exam_id, const Text& text) {
    const std::size_t size = text->bytes() + exam_id.size();
    // Larger than the whole cache: answered, never kept.
    if (size > capacity_ || entries_.contains(exam_id)) return;
    while (bytes_ + size > capacity_) {
        const auto oldest = entries_.find(recent_.back());
        bytes_ -= oldest->second.size;
        entries_.erase(oldest);
        recent_.pop_back();
    }
    recent_.push_front(exam_id);
    entries_.emplace(exam_id, Entry{text, recent_.begin(), size});
    bytes_ += size;
}

void ExamTextCache::invalidate() {
    std::lock_guard lock(mutex_);
    ++generation_;
    entries_.clear();
    recent_.clear();
    bytes_ = 0;
    // A read under way still answers those waiting for it; whoever asks from now on reads anew.
    flights_.clear();
}

std::size_t ExamTextCache::bytes() const {
    std::lock_guard lock(mutex_);
    return bytes_;
}

std::size_t ExamTextCache::waiting() const {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto& [id, flight] : flights_) n += flight->waiters.size();
    return n;
}

}  // namespace quorvex
