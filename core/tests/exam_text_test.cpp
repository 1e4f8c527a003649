#include "exam_text.hpp"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <numeric>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include "db/json_forms.hpp"
#include "test_support.hpp"

using namespace quorvex;

namespace {

// An exam with a subject, a PIN and `count` objective questions q0.. (option b correct).
Exam sample_exam(const std::string& id, std::size_t count, const std::string& name = "Maths") {
    Exam e;
    e.id = id;
    e.name = name;
    e.duration = 30;
    e.pin = "0042";
    e.hasPin = true;
    e.enabled = true;
    e.subjectId = "sub";
    e.subject = ExamSubject{"sub", "Science \"A\""};
    e.examTemplate = "classic";
    for (std::size_t i = 0; i < count; ++i) {
        Question q;
        q.id = "q" + std::to_string(i);
        q.questionId = "k" + std::to_string(i);
        q.question = "Line\none, " + std::to_string(i);
        q.type = QuestionType::objective;
        q.options = {{"a", false, std::nullopt}, {"b", true, std::nullopt}};
        q.mark = 1.0;
        e.questions.push_back(std::move(q));
    }
    return e;
}

// The exam as a reply wrote it whole: PIN and answer key removed, questions in `order`.
std::string whole_text(Exam exam, const std::vector<std::size_t>& order) {
    exam.pin.reset();
    std::vector<Question> questions;
    for (std::size_t i : order) {
        questions.push_back(exam.questions[i]);
        for (auto& o : questions.back().options) o.correct = false;
    }
    exam.questions = std::move(questions);
    return exam_to_json(exam);
}

TEST(ExamText, PiecesInAnyOrderAreTheWholeText) {
    const struct {
        std::size_t count;
        std::vector<std::size_t> order;
        std::size_t pieces;  // shared runs, and the comma before the first stored question
    } cases[] = {
        {0, {}, 1},
        {1, {0}, 1},
        {3, {0, 1, 2}, 1},
        {3, {2, 0, 1}, 5},  // head, q2, ",", q0 and q1 with the tail
        {3, {1, 2, 0}, 5},  // head, q1 and q2, ",", q0, tail
        {3, {0, 2, 1}, 4},
        {4, {3, 2, 1, 0}, 7},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.order));
        const Exam exam = sample_exam("e1", c.count);
        const auto text = std::make_shared<const ExamText>(make_exam_text(exam));
        std::vector<std::size_t> stored(c.count);
        std::iota(stored.begin(), stored.end(), std::size_t{0});
        EXPECT_EQ(text->text, whole_text(exam, stored));

        PiecedBody body;
        body.add_own("[");
        add_exam_text(body, text, c.order);
        body.add_own("]");
        EXPECT_EQ(body.joined(), "[" + whole_text(exam, c.order) + "]");
        EXPECT_EQ(body.piece_count(), c.pieces + 2);
    }
}

TEST(ExamText, KeepsWhatTheStartChecksButSendsNoSecret) {
    const ExamText text = make_exam_text(sample_exam("e1", 2));
    EXPECT_EQ(text.pin, "0042");
    EXPECT_TRUE(text.hasPin);
    EXPECT_TRUE(text.enabled);
    EXPECT_EQ(text.duration, 30);
    EXPECT_EQ(text.questions.size(), 2u);
    EXPECT_EQ(text.text.find("0042"), std::string::npos);
    EXPECT_EQ(text.text.find("\"correct\""), std::string::npos);
}

// A cache over a stand-in read: each read takes a ticket in arrival order and waits until
// the test lets that many through; it reads the exam as it stood when it began (`version`
// names it) and fails while `failing` is set.
class ExamTextCacheTest : public ::testing::Test {
protected:
    ExamTextCacheTest() : db(*open_db(dir.file("exam.db"), 2)) {}

    ExamTextCache::Reader reader() {
        return [this](sql::Connection&, const std::string& id) -> Result<std::optional<Exam>> {
            const int ticket = reads++;
            const int seen = version.load();
            {
                std::unique_lock lock(gate_mutex);
                gate.wait(lock, [&] { return ticket < allowed; });
            }
            if (failing) return fail("disk I/O error");
            if (id == "missing") return std::optional<Exam>();
            return sample_exam(id, id == "huge" ? 2000 : 2, "v" + std::to_string(seen));
        };
    }
    void let_through(int n) {
        std::lock_guard lock(gate_mutex);
        allowed = n;
        gate.notify_all();
    }

    // Starts a get on the pool; its outcome lands in `out`, then `answered` counts it.
    void spawn_get(ExamTextCache& cache, std::string id, std::optional<ExamTextCache::Loaded>& out) {
        ++spawned;
        asio::co_spawn(pool, cache.get(db, std::move(id)), [this, &out](std::exception_ptr e, ExamTextCache::Loaded r) {
            if (!e) out = std::move(r);
            ++answered;
        });
    }
    // On every way out of the scope, lets every read through and waits for the gets to be
    // answered: they fill in the test's locals, so declare it after them. Nothing holds them
    // once let through; a get that never ends is the test's time limit's to end.
    auto answer_all_on_exit() {
        return test::on_exit([this] {
            let_through(1 << 30);
            while (answered != spawned) std::this_thread::yield();
        });
    }
    ExamTextCache::Loaded get(ExamTextCache& cache, const std::string& id) { return block_on(cache.get(db, id)); }
    static std::string name_of(const ExamTextCache::Loaded& r) {
        if (!r || !*r) return "(none)";
        const auto at = (*r)->text.find("\"name\":\"") + 8;
        return (*r)->text.substr(at, (*r)->text.find('"', at) - at);
    }

    test::TempDir dir;
    Db db;
    asio::thread_pool pool{4};
    std::atomic<int> reads{0};
    std::atomic<int> spawned{0};
    std::atomic<int> answered{0};
    std::atomic<int> version{0};
    std::atomic<bool> failing{false};
    std::mutex gate_mutex;
    std::condition_variable gate;
    int allowed = 1 << 30;
};

// Many ask at once: one read runs and everyone gets its outcome; a text is kept, a failure not.
TEST_F(ExamTextCacheTest, ConcurrentAsksShareOneRead) {
    constexpr int asks = 50;
    for (const bool fails : {false, true}) {
        SCOPED_TRACE(fails ? "failing read" : "good read");
        ExamTextCache cache(exam_text_cache_bytes, reader());
        reads = 0;
        spawned = 0;
        answered = 0;
        failing = fails;
        let_through(0);
        std::vector<std::optional<ExamTextCache::Loaded>> out(asks);
        const auto settle = answer_all_on_exit();
        for (auto& o : out) spawn_get(cache, "e1", o);
        ASSERT_TRUE(test::eventually([&] { return reads == 1 && cache.waiting() == asks - 1; }));
        let_through(1 << 30);
        ASSERT_TRUE(test::eventually([&] { return answered == asks; }));
        EXPECT_EQ(reads, 1);
        for (const auto& o : out) {
            ASSERT_TRUE(o);
            if (fails) {
                ASSERT_FALSE(*o);
                EXPECT_EQ(o->error().message(), "disk I/O error");
            } else {
                ASSERT_TRUE(*o && **o);
                EXPECT_EQ(o->value().get(), out.front()->value().get()) << "one text shared by all";
            }
        }
        failing = false;
        ASSERT_TRUE(get(cache, "e1"));
        EXPECT_EQ(reads, fails ? 2 : 1);
    }
}

// A read that began before a write of the exam is answered to those who asked before it,
// but never kept, and whoever asks after the write does not wait for it.
TEST_F(ExamTextCacheTest, AReadRacingAnInvalidationIsNotKept) {
    ExamTextCache cache(exam_text_cache_bytes, reader());
    let_through(0);
    std::optional<ExamTextCache::Loaded> before, after;
    const auto settle = answer_all_on_exit();
    spawn_get(cache, "e1", before);
    ASSERT_TRUE(test::eventually([&] { return reads == 1; }));
    version = 1;
    cache.invalidate();
    spawn_get(cache, "e1", after);
    ASSERT_TRUE(test::eventually([&] { return reads == 2; })) << "a read of its own";

    let_through(1);  // the older read ends first
    ASSERT_TRUE(test::eventually([&] { return answered == 1; }));
    ASSERT_TRUE(before);
    let_through(2);
    ASSERT_TRUE(test::eventually([&] { return answered == 2; }));
    ASSERT_TRUE(after);
    EXPECT_EQ(name_of(*before), "v0");
    EXPECT_EQ(name_of(*after), "v1");
    EXPECT_EQ(name_of(get(cache, "e1")), "v1");
    EXPECT_EQ(reads, 2);
}

TEST_F(ExamTextCacheTest, KeepsTheMostRecentlyUsedWithinItsBytes) {
    const std::size_t one = make_exam_text(sample_exam("a", 2, "v0")).bytes() + 1;
    ExamTextCache cache(2 * one, reader());
    const auto read_again = [&](const std::string& id) {
        const int before = reads;
        const auto r = get(cache, id);
        EXPECT_TRUE(r && *r) << id;
        return reads > before;
    };
    EXPECT_TRUE(read_again("a"));
    EXPECT_TRUE(read_again("b"));
    EXPECT_EQ(cache.bytes(), 2 * one);
    EXPECT_FALSE(read_again("a"));
    EXPECT_TRUE(read_again("c"));  // b, least recently used, goes
    EXPECT_FALSE(read_again("a"));
    EXPECT_FALSE(read_again("c"));
    EXPECT_TRUE(read_again("b"));

    // Answered, never kept: a missing exam, and a text larger than the whole cache.
    for (const char* id : {"missing", "huge"}) {
        SCOPED_TRACE(id);
        const auto first = get(cache, id);
        ASSERT_TRUE(first);
        EXPECT_EQ(*first == nullptr, std::string(id) == "missing");
        const int before = reads;
        ASSERT_TRUE(get(cache, id));
        EXPECT_EQ(reads, before + 1);
    }
    EXPECT_LE(cache.bytes(), 2 * one);
}

}  // namespace
