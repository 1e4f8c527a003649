/*
 * Tests snapshot naming, write_snapshot and snapshot_loop against a real database in a temporary
 * folder. The SnapshotTest fixture captures log lines in a ring buffer and opens the database
 * through open_db. It writes through the Db's write queue, and reads results back through a
 * separate SQLite connection so that the snapshot file is checked on its own. The tests cover
 * where snapshots go and how they are named, pruning by name, consistency while heavy writes run,
 * silent failures, skipping for low disk space, and the loop's immediate first tick.
 */
#include "backup.hpp"

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <memory>
#include <regex>
#include <set>
#include <thread>

#include <spdlog/sinks/ringbuffer_sink.h>

#include "db/db.hpp"
#include "lib/log.hpp"
#include "test_support.hpp"

using namespace quorvex;
namespace fs = std::filesystem;

namespace {

class SnapshotTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Keeps the last 16 lines. The logger|level|message pattern lets logged() pick out the
        // backup logger's lines by prefix.
        sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(16);
        sink->set_pattern("%n|%l|%v");
        quorvex::log::sinks()->add_sink(sink);
    }
    // Removing the sink keeps one test's lines out of the next.
    void TearDown() override { quorvex::log::sinks()->remove_sink(sink); }

    Db open(const std::string& path) {
        auto opened = open_db(path, 1);
        EXPECT_TRUE(opened) << opened.error().full();
        return std::move(*opened);
    }

    static void exec(const Db& db, const std::string& sql) {
        // block_on waits for the queued write; an ASSERT failure here returns only from exec, not
        // from the calling test.
        auto r = block_on(db.write([sql](sql::Connection& c) { return c.exec(sql); }));
        ASSERT_TRUE(r) << r.error().full();
    }

    // Every name in the folder.
    std::set<std::string> names(const fs::path& folder) {
        std::set<std::string> out;
        for (const auto& e : fs::directory_iterator(folder)) out.insert(e.path().filename().string());
        return out;
    }

    static void touch(const fs::path& file) { std::ofstream(file) << "old"; }

    // The first column of the query's first row, on a connection of its own.
    static std::string scalar(const fs::path& file, const std::string& query) {
        auto conn = sql::Connection::open(file.string());
        if (!conn) return "open failed: " + conn.error().full();
        auto stmt = conn->prepare(query);
        if (!stmt) return "prepare failed: " + stmt.error().full();
        // A step error and an empty result both read as "no row".
        if (!stmt->step().value_or(false)) return "no row";
        // Column 0 is read as text; SQL NULL gives an empty string.
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt->handle(), 0));
        return text ? text : "";
    }

    std::vector<std::string> logged() {
        std::vector<std::string> out;
        for (auto& line : sink->last_formatted()) {
            // Strips trailing CR and LF. A line made only of them becomes empty, since npos + 1
            // wraps to 0.
            line = line.substr(0, line.find_last_not_of("\r\n") + 1);
            if (line.starts_with("quorvex_core::backup|")) out.push_back(line);
        }
        return out;
    }

    test::TempDir dir;
    std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink;
};

TEST(SnapshotNaming, FolderNameAndSnapshotRule) {
    // The folder is a sibling named "snapshots" beside the database file, and "./snapshots" for a
    // bare file name.
    EXPECT_EQ(snapshots_dir("exam.db"), fs::path("./snapshots"));
    EXPECT_EQ(snapshots_dir("/var/data/exam.db"), fs::path("/var/data/snapshots"));
    EXPECT_EQ(snapshots_dir("data/exam.db"), fs::path("data/snapshots"));

    EXPECT_EQ(snapshot_file_name(*parse_rfc3339("2025-03-14T08:15:00.750+00:00")), "exam-20250314T081500.db");
    // Names use UTC: 09:05:07+01:00 becomes 080507, and fractional seconds are dropped.
    EXPECT_EQ(snapshot_file_name(*parse_rfc3339("2025-03-14T09:05:07+01:00")), "exam-20250314T080507.db");

    test::TempDir dir;
    const struct {
        const char* name;
        bool snapshot;
    } cases[] = {{"exam-20250101T000000.db", true}, {"exam-notes.txt", true},   {"Exam-20250101T000000.db", false},
                 {"exam.db", false},                {"my-exam-1.db", false},    {".exam-20250101T000000.db.1a2b3c4d.part", false}};
    for (const auto& c : cases) {
        std::ofstream(dir.path() / c.name) << "x";
        EXPECT_EQ(is_snapshot_file(fs::directory_entry(dir.path() / c.name)), c.snapshot) << c.name;
    }
}

TEST_F(SnapshotTest, WritesAStandaloneCopyIntoTheSnapshotsFolder) {
    const Db db = open(dir.file("exam.db"));
    exec(db, "CREATE TABLE Probe (v TEXT); INSERT INTO Probe VALUES ('kept')");

    const auto written = write_snapshot(db.path(), snapshots_kept);
    ASSERT_TRUE(written) << written.error().full();
    EXPECT_EQ(written->parent_path(), dir.path() / "snapshots");
    const std::string name = written->filename().string();
    EXPECT_TRUE(std::regex_match(name, std::regex(R"(exam-\d{8}T\d{6}\.db)"))) << name;
    // Nothing half-written or companion files left beside it.
    EXPECT_EQ(names(dir.path() / "snapshots"), std::set{name});
    EXPECT_EQ(logged(), std::vector{"quorvex_core::backup|info|snapshot written: " + written->string()});

    EXPECT_EQ(scalar(*written, "SELECT v FROM Probe"), "kept");
    // journal_mode "delete" shows the copy does not need WAL companion files to be read.
    EXPECT_EQ(scalar(*written, "PRAGMA journal_mode"), "delete");
}

TEST_F(SnapshotTest, KeepsTheNewest24ByName) {
    const Db db = open(dir.file("exam.db"));
    const fs::path folder = dir.path() / "snapshots";
    fs::create_directories(folder);
    std::set<std::string> old;
    // Thirty names, exam-20100101T000000.db through exam-20100130T000000.db.
    for (int i = 0; i < 30; ++i) old.insert(fmt::format("exam-201001{:02}T000000.db", i + 1));
    for (const auto& n : old) touch(folder / n);
    touch(folder / "exam-notes.txt");           // counts, and sorts after the dated names
    touch(folder / "Exam-20000101T000000.db");  // never counts

    const auto written = write_snapshot(db.path(), snapshots_kept);
    ASSERT_TRUE(written) << written.error().full();

    // 32 snapshot files, so the 8 oldest go.
    std::set<std::string> expected(std::next(old.begin(), 8), old.end());
    expected.insert({"exam-notes.txt", "Exam-20000101T000000.db", written->filename().string()});
    EXPECT_EQ(names(folder), expected);
}

TEST_F(SnapshotTest, CopyDuringHeavyWritesIsSoundAndHoldsACommittedPrefix) {
    const Db db = open(dir.file("exam.db"));
    exec(db, "CREATE TABLE Filler (id INTEGER PRIMARY KEY, payload BLOB NOT NULL)");

    // The writer inserts 3000-byte random rows without pause and forces a passive checkpoint every
    // 20th row. committed holds the last row number known to have been written.
    std::atomic<bool> stop = false;
    std::atomic<std::int64_t> committed = 0;
    std::jthread writer([&] {
        test::run_to_end([&]() -> asio::awaitable<void> {
            for (std::int64_t n = 1; !stop; ++n) {
                // Frequent checkpoints write the main file while the copy reads it.
                auto job = db.write([n](sql::Connection& c) -> Result<void> {
                    if (auto r = c.exec("INSERT INTO Filler (payload) VALUES (randomblob(3000))"); !r) return r;
                    return n % 20 == 0 ? c.exec("PRAGMA wal_checkpoint(PASSIVE)") : ok();
                });
                auto done = co_await std::move(job);
                if (!done) ADD_FAILURE() << done.error().full();
                // Set only after the write resolves, so a value read before a copy is a lower
                // bound on the rows committed by then.
                committed = n;
            }
        }());
    });
    // Stops the writer however the test body ends.
    const auto stopper = test::on_exit([&] { stop = true; });

    for (int round = 0; round < 3; ++round) {
        // The rounds start after 300, 600 and 900 commits.
        ASSERT_TRUE(test::eventually([&] { return committed >= 300 * (round + 1); }));
        const std::int64_t before = committed;
        const auto written = write_snapshot(db.path(), snapshots_kept);
        ASSERT_TRUE(written) << written.error().full();
        EXPECT_EQ(scalar(*written, "PRAGMA integrity_check"), "ok");
        const std::string rows = scalar(*written, "SELECT count(*) FROM Filler");
        EXPECT_GE(std::atoll(rows.c_str()), before) << rows;
        // Ids start at 1 and no row is deleted, so max(id) equal to count(*) means no gap: the
        // copy holds rows 1..n, a committed prefix.
        EXPECT_EQ(scalar(*written, "SELECT coalesce(max(id), 0) FROM Filler"), rows);
    }
}

TEST_F(SnapshotTest, FailuresAreSilentAndTheLoopGoesOn) {
    // "snapshots" taken by a plain file: the folder cannot be made.
    const fs::path blocked = dir.path() / "blocked";
    fs::create_directories(blocked);
    // A plain file named "snapshots" makes the folder impossible to create.
    touch(blocked / "snapshots");
    auto result = write_snapshot((blocked / "exam.db").string(), snapshots_kept);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "create snapshot dir");

    // No database: nothing is copied and nothing pruned.
    const fs::path empty = dir.path() / "empty";
    fs::create_directories(empty / "snapshots");
    for (int i = 0; i < 30; ++i) touch(empty / "snapshots" / fmt::format("exam-201001{:02}T000000.db", i + 1));
    const auto before = names(empty / "snapshots");
    result = write_snapshot((empty / "exam.db").string(), snapshots_kept);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "copy snapshot");
    // The copy error keeps its cause beneath it in the chain.
    EXPECT_GT(result.error().chain().size(), 1u);

    // The loop drops each failure and carries on to the next tick.
    test::run_to_end(snapshot_loop((empty / "exam.db").string(), snapshots_kept, std::chrono::seconds(0), 3));
    EXPECT_EQ(names(empty / "snapshots"), before);
    EXPECT_FALSE(fs::exists(empty / "exam.db"));
    // logged() covers every line since SetUp, so neither the direct failures nor the loop's ticks
    // wrote a backup log line.
    EXPECT_TRUE(logged().empty());
}

// The hall's saves need the disk more than a snapshot does.
TEST_F(SnapshotTest, ASnapshotThatWouldLeaveTooLittleFreeIsSkipped) {
    const Db db = open(dir.file("exam.db"));
    const fs::path folder = dir.path() / "snapshots";
    fs::create_directories(folder);
    touch(folder / "exam-20100101T000000.db");
    touch(folder / "exam-20100102T000000.db");
    const auto before = names(folder);

    // Requiring the largest possible free space makes the check fail. With a keep count of 1, any
    // pruning would have removed one of the two old files, so the unchanged folder shows the skip
    // comes before pruning.
    const auto skipped = write_snapshot(db.path(), 1, std::numeric_limits<std::uintmax_t>::max());
    ASSERT_FALSE(skipped);
    EXPECT_EQ(skipped.error().message(), "snapshot skipped: too little free space on the disk");
    EXPECT_EQ(names(folder), before);  // nothing written, nothing pruned
    const auto lines = logged();
    ASSERT_EQ(lines.size(), 1u);
    // Unlike the silent failures above, a skip is logged as a warning.
    EXPECT_TRUE(lines[0].starts_with("quorvex_core::backup|warning|snapshot skipped: ")) << lines[0];
}

TEST_F(SnapshotTest, LoopWritesTheFirstSnapshotAtOnce) {
    const Db db = open(dir.file("exam.db"));
    // With an hour's period, returning at all shows the first tick ran at once.
    test::run_to_end(snapshot_loop(db.path(), snapshots_kept, std::chrono::hours(1), 1));
    EXPECT_EQ(names(dir.path() / "snapshots").size(), 1u);
    // The single line is the info line for the one snapshot written.
    EXPECT_EQ(logged().size(), 1u);
}

}  // namespace
