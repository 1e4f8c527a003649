// Backup and restore through the dispatcher, and the start-up step that takes a staged
// restore in: what a backup holds while saves go on, which files a restore refuses, and
// that a restore survives a kill at any step.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "admin/backup_restore.hpp"
#include "backup.hpp"
#include "db/repo.hpp"
#include "dispatch_harness.hpp"

namespace quorvex::app {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    // Reads the whole file as bytes. A missing file gives an empty string.
    return {std::istreambuf_iterator<char>(in), {}};
}

void write_file(const fs::path& p, const std::string& bytes) {
    std::ofstream(p, std::ios::binary) << bytes;
}

// Rows of the probe table, as a bare connection reads them from `path`.
std::vector<std::int64_t> probe_rows(const fs::path& path) {
    // A separate connection from the host's, so it sees only committed rows, including those still
    // only in the write-ahead log.
    auto conn = sql::Connection::open(path.string());
    EXPECT_TRUE(conn) << conn.error().full();
    // After recording the failure, it returns no rows, so the caller's comparison fails as well.
    if (!conn) return {};
    auto stmt = conn->prepare("SELECT n FROM Probe ORDER BY n");
    EXPECT_TRUE(stmt) << stmt.error().full();
    if (!stmt) return {};
    std::vector<std::int64_t> out;
    for (auto more = stmt->step(); more && *more; more = stmt->step()) out.push_back(*stmt->row().integer("n"));
    return out;
}

// Returns "ok" for a sound database. Otherwise it returns the check's first row or the error text,
// so a comparison with "ok" reports the reason.
std::string integrity(const fs::path& path) {
    auto conn = sql::Connection::open(path.string());
    if (!conn) return conn.error().full();
    auto stmt = conn->prepare("PRAGMA integrity_check");
    if (!stmt) return stmt.error().full();
    auto row = stmt->step();
    if (!row || !*row) return "no row";
    return *stmt->row().text("integrity_check");
}

// The files (not folders) of `from`, copied into a new folder `to`.
void copy_files(const fs::path& from, const fs::path& to) {
    // copy_file fails when the target file already exists, so each call copies into a folder that
    // has no such files yet.
    fs::create_directories(to);
    for (const auto& e : fs::directory_iterator(from))
        if (e.is_regular_file()) fs::copy_file(e.path(), to / e.path().filename());
}

// Names of the replaced databases kept in `folder`, sorted.
std::vector<std::string> replaced_in(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder))
        if (e.path().filename().string().starts_with("exam.db.before-restore")) names.push_back(e.path().filename());
    std::ranges::sort(names);
    return names;
}

// 2026-12-15 10:15:00 UTC.
const Instant restored_at = std::chrono::sys_days{std::chrono::year{2026} / 12 / 15} + std::chrono::hours{10} +
                            std::chrono::minutes{15};

class AdminBackupTest : public ::testing::Test {
protected:
    // The restart hook counts its calls and returns restart_works, so a test can make a restore's
    // restart fail.
    void SetUp() override {
        ASSERT_TRUE(h.state);
        h.shell->unlocked = true;
        h.shell->set_db_path(db_path.string());
        h.shell->set_restart([this] {
            ++restarts;
            return restart_works;
        });
        // Probe rows stand for exam data, so each test can tell which database a file holds.
        h.exec("CREATE TABLE Probe (n INTEGER PRIMARY KEY)");
    }

    void add_probe(int n) { h.exec("INSERT INTO Probe (n) VALUES (" + std::to_string(n) + ")"); }

    // Sends one path under one key. For example, call("backup_now", "dest", p) sends {"dest": p}.
    Answer call(const std::string& name, const std::string& key, const fs::path& path) {
        return h.answer(name, {{key, path.string()}});
    }

    test::HostedHarness h;
    fs::path db_path = h.dir.path() / "exam.db";
    std::atomic<int> restarts{0};
    bool restart_works = true;
};

TEST_F(AdminBackupTest, BackupDuringSavesIsSoundAndHoldsACommittedPrefix) {
    std::atomic<bool> stop{false};
    std::atomic<int> committed{0};
    std::jthread writer([&] {
        // Inserts 1, 2, 3 and so on, one commit each. committed always names the last commit that
        // succeeded.
        for (int n = 1; !stop && n < 100000; ++n) {
            auto r = block_on(h.state->db.write([n](sql::Connection& c) {
                return c.exec("INSERT INTO Probe (n) VALUES (" + std::to_string(n) + ")");
            }));
            if (!r) break;
            committed = n;
        }
    });
    // Stops the writer however the test ends.
    const auto stopper = quorvex::test::on_exit([&] { stop = true; });
    // Waits for at least 50 commits, so the backup runs while saves are still going on.
    ASSERT_TRUE(quorvex::test::eventually([&] { return committed >= 50; }));
    // Every row up to this number committed before the backup started, so each of them must be in
    // the backup.
    const int before = committed;
    const fs::path dest = h.dir.path() / "backup.db";
    const auto answer = call("backup_now", "dest", dest);
    stop = true;
    writer.join();

    ASSERT_TRUE(answer.has_value()) << answer.error().message();
    EXPECT_EQ(answer->text(), "null");
    EXPECT_EQ(integrity(dest), "ok");
    const auto rows = probe_rows(dest);
    ASSERT_GE(rows.size(), static_cast<std::size_t>(before)) << "every save committed before the backup is in it";
    // The backup holds a prefix with no gaps. If it saw 73 rows, they are exactly 1 through 73.
    for (std::size_t i = 0; i < rows.size(); ++i) ASSERT_EQ(rows[i], static_cast<std::int64_t>(i + 1)) << "no gaps";
    // No log file is left beside the backup, so the file stands alone.
    EXPECT_FALSE(fs::exists(dest.string() + "-wal"));
}

TEST_F(AdminBackupTest, BackupReplacesAFileRefusesTheLiveFilesAndNeedsNoHost) {
    add_probe(1);
    const fs::path dest = h.dir.path() / "old.db";
    // An existing file at the destination is replaced by the backup.
    write_file(dest, "something older");
    ASSERT_TRUE(call("backup_now", "dest", dest).has_value());
    EXPECT_EQ(probe_rows(dest), std::vector<std::int64_t>{1});

    // A missing folder fails at the copy. The live database and its -wal and -shm files are
    // refused, even when the path is spelled with ".".
    const struct {
        fs::path dest;
        std::string error;
    } refused[] = {
        {h.dir.path() / "no-such-folder" / "b.db", "backup copy"},
        {db_path, std::string(admin::backup_onto_live_text)},
        {h.dir.path() / "." / "exam.db-wal", std::string(admin::backup_onto_live_text)},
        {db_path.string() + "-shm", std::string(admin::backup_onto_live_text)},
    };
    for (const auto& c : refused) {
        const auto answer = call("backup_now", "dest", c.dest);
        ASSERT_FALSE(answer.has_value()) << c.dest;
        EXPECT_EQ(answer.error().message(), c.error) << c.dest;
    }
    EXPECT_EQ(integrity(db_path), "ok");

    // A harness without a host, to show the backup works from the database path alone.
    test::Harness bare;  // no host: the path alone is enough
    bare.shell->unlocked = true;
    bare.shell->set_db_path(db_path.string());
    const fs::path hostless = h.dir.path() / "hostless.db";
    EXPECT_TRUE(bare.answer("backup_now", {{"dest", hostless.string()}}).has_value());
    EXPECT_EQ(probe_rows(hostless), std::vector<std::int64_t>{1});
}

TEST_F(AdminBackupTest, WrongFilesAreRefusedAndNothingChanges) {
    add_probe(1);
    const fs::path text_file = h.dir.path() / "notes.txt";
    write_file(text_file, "these are not the exams you are looking for");
    const fs::path good = h.dir.path() / "good.db";
    ASSERT_TRUE(admin::back_up(db_path.string(), good));
    const fs::path truncated = h.dir.path() / "truncated.db";
    // Adds enough rows that the file spans many pages, so cutting it in half damages it.
    for (int n = 2; n < 400; ++n) add_probe(n);  // enough pages that half of them is missing something
    ASSERT_TRUE(admin::back_up(db_path.string(), h.dir.path() / "full.db"));
    const std::string full = read_file(h.dir.path() / "full.db");
    write_file(truncated, full.substr(0, full.size() / 2));
    const fs::path empty_db = h.dir.path() / "empty.db";
    // A valid SQLite file with none of the exam tables.
    ASSERT_TRUE(sql::Connection::open(empty_db.string())->exec("CREATE TABLE t (x)"));
    const fs::path newer = h.dir.path() / "newer.db";
    ASSERT_TRUE(admin::back_up(db_path.string(), newer));
    // A schema version above the one this program writes.
    ASSERT_TRUE(sql::Connection::open(newer.string())->exec("PRAGMA user_version = 99"));

    const std::string refused = std::string(admin::restore_refused_prefix);
    const struct {
        fs::path src;
        std::string error;
    } cases[] = {
        {h.dir.path() / "missing.db", "restore copy"},
        {h.dir.path(), "restore copy"},
        {text_file, refused + "it is not an SQLite database."},
        {truncated, refused + "it is damaged (the integrity check failed)."},
        {empty_db, refused + "it holds no exam data."},
        {newer, refused + "it was written by a newer version of this program."},
    };
    // The live database is compared byte for byte after all the refusals.
    const std::string db_before = read_file(db_path);
    for (const auto& c : cases) {
        const auto answer = call("restore_backup", "src", c.src);
        ASSERT_FALSE(answer.has_value()) << c.src;
        EXPECT_EQ(answer.error().message(), c.error) << c.src;
    }
    // Every refusal happens before the restart hook would run.
    EXPECT_EQ(restarts, 0);
    EXPECT_EQ(read_file(db_path), db_before);
    EXPECT_FALSE(fs::exists(admin::staged_restore_path(db_path)));
    EXPECT_TRUE(fs::exists(db_path.string() + "-wal")) << "the live log is left alone";
    EXPECT_EQ(h.answer("list_students").has_value(), true) << "the host goes on";
}

// The file states a restore passes through, and what the next start makes of each.
TEST_F(AdminBackupTest, RestoreIsTakenInAtTheNextStartWhereverTheProgramStopped) {
    add_probe(1);
    const fs::path backup = h.dir.path() / "backup.db";
    ASSERT_TRUE(call("backup_now", "dest", backup).has_value());
    add_probe(2);  // after the backup: in the live database's log only

    // The first restore fails at the restart. Both attempts count, which is why restarts is 2
    // below.
    restart_works = false;
    const auto no_restart = call("restore_backup", "src", backup);
    ASSERT_FALSE(no_restart.has_value());
    EXPECT_EQ(no_restart.error().message(), admin::restart_failed_text);
    restart_works = true;
    const auto answer = call("restore_backup", "src", backup);
    ASSERT_TRUE(answer.has_value()) << answer.error().message();
    EXPECT_EQ(restarts, 2);
    ASSERT_TRUE(fs::exists(admin::staged_restore_path(db_path)));
    // Restoring only stages the backup, and the live file still holds rows 1 and 2.
    EXPECT_EQ(probe_rows(db_path), (std::vector<std::int64_t>{1, 2})) << "nothing swapped while the host runs";

    // Copies of the files as they stand when the program is killed (the host never closes
    // its connections), then each start is played on a copy of its own.
    const fs::path saved = h.dir.path() / "saved";
    // The kill happens with the host's connections still open, so the live log is copied as it
    // stands.
    copy_files(h.dir.path(), saved);

    const struct {
        std::string name;
        int steps_done;  // of: old database copied, copy ready to swap, copy named
    } stops[] = {{"killed after staging", 0},
                 {"killed after copying the old database", 1},
                 {"killed with the copy ready to swap", 2},
                 {"killed half-way through the swap", 3}};
    for (const auto& stop : stops) {
        const fs::path run = h.dir.path() / ("run-" + std::to_string(stop.steps_done));
        copy_files(saved, run);
        const fs::path db = run / "exam.db";
        // Each stop replays by hand the start-up steps that finished before the kill, up to its
        // steps_done.
        if (stop.steps_done >= 1) {
            ASSERT_TRUE(copy_database_to(db.string(), admin::kept_database_path(db)));
        }
        if (stop.steps_done >= 2) fs::rename(admin::staged_restore_path(db), admin::ready_restore_path(db));
        if (stop.steps_done >= 3) {
            fs::rename(admin::kept_database_path(db), admin::replaced_database_path(db, restored_at));
            fs::remove(db.string() + "-wal");
        }

        // The fixed instant makes the name of the replaced database predictable.
        admin::take_in_staged_restore(db.string(), restored_at);
        // Row 2, which was only in the old log, must not appear in the restored database.
        EXPECT_EQ(probe_rows(db), std::vector<std::int64_t>{1}) << stop.name << ": the backup's rows, nothing later";
        EXPECT_EQ(replaced_in(run), std::vector<std::string>{"exam.db.before-restore-20261215T101500Z"}) << stop.name;
        // The replaced database keeps row 2 from the old log, so it is whole.
        EXPECT_EQ(probe_rows(admin::replaced_database_path(db, restored_at)), (std::vector<std::int64_t>{1, 2}))
            << stop.name << ": the replaced database is kept whole";
        for (const auto& gone : {admin::staged_restore_path(db), admin::ready_restore_path(db),
                                 admin::kept_database_path(db)}) {
            EXPECT_FALSE(fs::exists(gone)) << stop.name << ": " << gone;
        }
        auto reopened = open_db(db.string(), 1);
        ASSERT_TRUE(reopened) << reopened.error().full();

        // Running a second time finds nothing staged and changes nothing.
        admin::take_in_staged_restore(db.string(), restored_at);  // a later start has nothing to do
        EXPECT_EQ(probe_rows(db), std::vector<std::int64_t>{1}) << stop.name;
        EXPECT_EQ(replaced_in(run).size(), 1u) << stop.name;
    }
}

// A wrong backup restored first, then the right one: the morning's data and the wrong
// backup's both stay, each under its own name, even when both restores share a second.
TEST_F(AdminBackupTest, EachRestoreKeepsTheDatabaseItReplaced) {
    add_probe(1);
    const fs::path wrong = h.dir.path() / "wrong.db";
    ASSERT_TRUE(admin::back_up(db_path.string(), wrong));
    add_probe(2);
    const fs::path right = h.dir.path() / "right.db";
    ASSERT_TRUE(admin::back_up(db_path.string(), right));
    add_probe(3);  // the morning's data, partly in the live log
    // Stages the wrong backup while rows 1, 2 and 3 are live.
    ASSERT_TRUE(call("restore_backup", "src", wrong).has_value());

    const fs::path run = h.dir.path() / "run";
    copy_files(h.dir.path(), run);
    const fs::path db = run / "exam.db";
    admin::take_in_staged_restore(db.string(), restored_at);
    ASSERT_EQ(probe_rows(db), std::vector<std::int64_t>{1});
    // Stages the right backup directly on the copy that already holds the first restore.
    ASSERT_TRUE(admin::stage_restore(db.string(), right));
    // Both restores use the same instant, so the second replaced database gets the same name with
    // "-2" appended.
    admin::take_in_staged_restore(db.string(), restored_at);

    EXPECT_EQ(probe_rows(db), (std::vector<std::int64_t>{1, 2}));
    const fs::path first = run / "exam.db.before-restore-20261215T101500Z";
    const fs::path second = run / "exam.db.before-restore-20261215T101500Z-2";
    EXPECT_EQ(replaced_in(run), (std::vector<std::string>{first.filename().string(), second.filename().string()}));
    EXPECT_EQ(integrity(first), "ok");
    EXPECT_EQ(probe_rows(first), (std::vector<std::int64_t>{1, 2, 3})) << "the morning's data";
    EXPECT_EQ(integrity(second), "ok");
    EXPECT_EQ(probe_rows(second), std::vector<std::int64_t>{1}) << "the wrong backup's";
}

TEST_F(AdminBackupTest, ASnapshotRestoresLikeABackup) {
    add_probe(7);
    // A snapshot file from write_snapshot is accepted as a restore source.
    auto snapshot = write_snapshot(db_path.string(), 24);
    ASSERT_TRUE(snapshot) << snapshot.error().full();
    ASSERT_TRUE(call("restore_backup", "src", *snapshot).has_value());
    const fs::path copy = h.dir.path() / "copy";
    copy_files(h.dir.path(), copy);
    // Called without an instant, since the name of the replaced database is not checked here.
    admin::take_in_staged_restore((copy / "exam.db").string());
    EXPECT_EQ(probe_rows(copy / "exam.db"), std::vector<std::int64_t>{7});
}

}  // namespace
}  // namespace quorvex::app
