// The real host process killed with SIGKILL under a steady save load, restarted on the same
// database each time: every save it answered 200 must still be in its session afterwards.
#include <utility>  // before Asio, see runtime.hpp

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "db/db.hpp"
#include "db/repo.hpp"
#include "db/rows.hpp"
#include "http_client.hpp"
#include "journal.hpp"
#include "test_support.hpp"

// posix_spawn needs the environment explicitly; each child gets the test's environment.
extern char** environ;

namespace quorvex {
namespace {

using tcp = asio::ip::tcp;
using Json = nlohmann::json;
using namespace std::chrono_literals;

// Each round starts the host on the same database, runs the save load, and kills the host after a
// random delay.
constexpr int kill_rounds = 6;
constexpr std::string_view exam_id = "e-all";
constexpr std::string_view exam_pin = "2468";
// The seeded paper's free-text questions: any answer text is kept as sent.
const std::vector<std::string> questions{"q03-theory", "q04-subj"};
// The first two names come from the seed tool's roster; the test inserts the last two. A client's
// position in this list is its index in the tags.
const std::vector<std::string> usernames{"ada", "grace", "crash3", "crash4"};

// Reads the whole file as bytes; the result is empty when the file cannot be opened.
std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// A child process with stdout and stderr in a log file; killed if still running at the end.
class Child {
public:
    // Opens the log in append mode on descriptor 1 and duplicates it onto 2, so stdout and stderr
    // land in one file in the order written.
    Child(const std::vector<std::string>& args, const std::filesystem::path& log) {
        posix_spawn_file_actions_t files;
        posix_spawn_file_actions_init(&files);
        posix_spawn_file_actions_addopen(&files, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        posix_spawn_file_actions_adddup2(&files, 1, 2);
        // The test ignores SIGPIPE; the child gets the default back.
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        // Ignored signals stay ignored across exec, so only SIGPIPE is reset to its default in the
        // child.
        sigset_t defaults;
        sigemptyset(&defaults);
        sigaddset(&defaults, SIGPIPE);
        posix_spawnattr_setsigdefault(&attr, &defaults);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
        std::vector<char*> argv;
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        // posix_spawn does not search PATH, so args[0] must be a path. On failure pid_ is -1 and
        // started() reports false.
        const int rc = posix_spawn(&pid_, argv[0], &files, &attr, argv.data(), environ);
        posix_spawnattr_destroy(&attr);
        posix_spawn_file_actions_destroy(&files);
        if (rc != 0) pid_ = -1;
    }
    ~Child() {
        // Kills and reaps a child that is still running, so a failed assertion does not leave a
        // host holding the database.
        if (pid_ > 0) (void)stop(SIGKILL);
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    bool started() const { return pid_ > 0; }

    // Sends the signal (none for 0) and waits for the end; the wait status.
    int stop(int sig) {
        if (sig != 0) ::kill(pid_, sig);
        int status = 0;
        while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        pid_ = -1;
        return status;
    }

    bool exited() {
        int status = 0;
        // A non-blocking check. When the child has ended it is reaped and pid_ cleared, so the
        // destructor sends no signal to a reaped pid.
        return waitpid(pid_, &status, WNOHANG) == pid_ ? (pid_ = -1, true) : false;
    }

private:
    pid_t pid_ = -1;
};

// Binds port 0 to learn a free port; the acceptor closes on return, leaving the number for the
// host to bind.
std::uint16_t free_port() {
    asio::io_context ctx;
    tcp::acceptor acceptor(ctx, tcp::endpoint(tcp::v4(), 0));
    return acceptor.local_endpoint().port();
}

// "r<round>-c<client>-n<seq>": which client sent it, and its place in that client's saves.
struct Tag {
    int client = -1;
    long long seq = -1;
};

// %n records how many characters were consumed; comparing that with the length rejects trailing
// text. "r2-c1-n17" gives client 1 and seq 17, while "r2-c1-n17x" gives nullopt. %n does not count
// toward sscanf's return value, hence 3. The round is read but dropped.
std::optional<Tag> parse_tag(const std::string& text) {
    int round = 0, consumed = 0;
    Tag tag;
    if (std::sscanf(text.c_str(), "r%d-c%d-n%lld%n", &round, &tag.client, &tag.seq, &consumed) != 3 ||
        static_cast<std::size_t>(consumed) != text.size())
        return std::nullopt;
    return tag;
}

// One student's side: touched only by its own thread while the load runs.
struct Client {
    int index = 0;
    std::string username;
    std::string session;
    std::string token;
    // Never reset between rounds, so each client's seqs keep rising across restarts and no seq is
    // used twice.
    long long next = 0;
    // Holds the highest seq acknowledged per question, since seqs only grow.
    std::map<std::string, long long> acked;               // questionId -> seq last answered 200
    std::map<std::string, std::set<long long>> sent;      // questionId -> every seq sent
    std::vector<std::string> refused;                     // replies other than 200 from a live host
    int acks = 0;
};

class CrashTest : public ::testing::Test {
protected:
    // A write to a socket whose host was just killed would otherwise raise SIGPIPE and end the
    // whole test process; ignored, it comes back as an error from fetch.
    void SetUp() override { std::signal(SIGPIPE, SIG_IGN); }

    // Dumps every log in the directory, but only when the test failed.
    void TearDown() override {
        if (!HasFailure()) return;
        for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
            if (entry.path().extension() == ".log")
                std::cerr << "---- " << entry.path().filename().string() << "\n" << read_file(entry.path());
    }

    std::string db_path() const { return dir.file("exam.db"); }

    // How many journalled batches the host's start-up applied, from its log.
    int replayed(const std::string& name) const {
        // Takes the first "re-applied N batch" line; 0 when the log has no such line.
        const std::string text = read_file(dir.path() / (name + ".log"));
        std::smatch m;
        static const std::regex line(R"(re-applied ([0-9]+) batch)");
        return std::regex_search(text, m, line) ? std::stoi(m[1].str()) : 0;
    }

    // Starts the host and waits until it logs its port and answers /v2/health.
    std::unique_ptr<Child> start_host(const std::string& name, tcp::endpoint& endpoint) {
        const auto log = dir.path() / (name + ".log");
        auto child = std::make_unique<Child>(
            std::vector<std::string>{QUORVEX_HOST_BIN, "--db", db_path(), "--port", std::to_string(free_port())}, log);
        if (!child->started()) {
            ADD_FAILURE() << "cannot start " << QUORVEX_HOST_BIN;
            return nullptr;
        }
        const std::regex ready(R"(host ready at [0-9.]+:([0-9]+))");
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (std::chrono::steady_clock::now() < deadline) {
            // Checked first so a host that crashed fails at once instead of waiting out the
            // deadline.
            if (child->exited()) {
                ADD_FAILURE() << name << ": host ended before it was ready";
                return nullptr;
            }
            std::smatch m;
            const std::string text = read_file(log);
            if (std::regex_search(text, m, ready)) {
                endpoint = tcp::endpoint(asio::ip::address_v4::loopback(),
                                         static_cast<std::uint16_t>(std::stoi(m[1].str())));
                try {
                    if (test::fetch(endpoint, "GET", "/v2/health").status == 200) return child;
                } catch (const std::exception&) {
                }
            }
            std::this_thread::sleep_for(20ms);
        }
        ADD_FAILURE() << name << ": host not ready in time";
        return nullptr;
    }

    // Signs the student in and starts (or resumes) the exam; the session id.
    static std::string sign_in_and_start(const tcp::endpoint& at, Client& c) {
        const test::Reply who = test::fetch(at, "POST", "/v2/student/identify", {{"content-type", "application/json"}},
                                            Json{{"username", c.username}}.dump());
        if (who.status != 200) return "identify " + std::to_string(who.status) + ": " + who.body;
        c.token = Json::parse(who.body).value("token", "");
        const test::Reply start =
            test::fetch(at, "POST", "/v2/exams/" + std::string(exam_id) + "/start",
                        {{"authorization", "Bearer " + c.token}, {"content-type", "application/json"}},
                        Json{{"pin", exam_pin}}.dump());
        if (start.status != 200) return "start " + std::to_string(start.status) + ": " + start.body;
        const std::string session = Json::parse(start.body).value("sessionId", "");
        if (c.session.empty()) c.session = session;
        if (session != c.session) return "start gave session " + session + ", not " + c.session;
        return {};
    }

    // Saves in a loop until told to stop; a failed exchange (the host is gone) is not counted.
    static void save_loop(const tcp::endpoint& at, int round, Client& c, const std::atomic<bool>& stop,
                          unsigned seed) {
        // pick 0 saves the first question, 1 the second, 2 both.
        std::mt19937 rng(seed);
        const std::string target = "/v2/sessions/" + c.session + "/answers";
        const test::Headers headers{{"authorization", "Bearer " + c.token}, {"content-type", "application/json"}};
        // stop is checked only between requests; a request in flight at the kill ends with a
        // failed exchange.
        while (!stop.load()) {
            const long long seq = c.next++;
            // One question or both, so batches overlap and supersede each other.
            const unsigned pick = rng() % 3;
            std::vector<std::string> batch;
            for (unsigned q = 0; q < questions.size(); ++q)
                if (pick == 2 || pick == q) batch.push_back(questions[q]);
            Json answers = Json::array();
            const std::string text =
                "r" + std::to_string(round) + "-c" + std::to_string(c.index) + "-n" + std::to_string(seq);
            for (const auto& q : batch) {
                answers.push_back({{"questionId", q}, {"answer", text}});
                // Recorded before the request goes out, so a save whose reply was lost to the kill
                // still counts as sent.
                c.sent[q].insert(seq);
            }
            const std::string body = Json{{"answers", answers}, {"warningCount", 0}, {"autoSubmit", false}}.dump();
            test::Reply reply;
            try {
                reply = test::fetch(at, "POST", target, headers, body);
            } catch (const std::exception&) {
                continue;  // in flight at the kill, or refused after it: never acknowledged
            }
            if (reply.status == 200) {
                // Only a 200 advances acked, which is the promise the test checks after restarts.
                for (const auto& q : batch) c.acked[q] = seq;
                ++c.acks;
            } else {
                // Any answer other than 200 from a host that was still serving.
                c.refused.push_back(std::to_string(reply.status) + " " + reply.body);
            }
        }
    }

    // Holds the database, its lock file and every child's log.
    test::TempDir dir;
};

// The seed tool clears sessions: under a running host it refuses, saying why, and the
// database is as the host left it.
TEST_F(CrashTest, TheSeedToolRefusesADatabaseAHostHolds) {
    tcp::endpoint at;
    auto host = start_host("host", at);
    ASSERT_TRUE(host);
    // Read beside the host, as a reader needs no lock: the roster the seed would fill.
    const auto counted = [&]() -> std::int64_t {
        auto conn = sql::Connection::open(db_path());
        if (!conn) return -1;
        auto st = conn->prepare("SELECT COUNT(*) FROM Student");
        return st ? single_count(*st).value_or(-1) : -1;
    };
    const std::int64_t students = counted();

    Child seed({QUORVEX_SEED_BIN, "--db", db_path()}, dir.path() / "seed.log");
    ASSERT_TRUE(seed.started());
    // The seed tool is expected to exit on its own with status 1.
    const int status = seed.stop(0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
    // The log must hold only this line, naming the lock file beside the database.
    EXPECT_EQ(read_file(dir.path() / "seed.log"),
              std::string(db_in_use_text) + " (lock held on " + db_path() + ".lock)\n");
    EXPECT_EQ(counted(), students);
    EXPECT_EQ(test::fetch(at, "GET", "/v2/health").status, 200u) << "the host serves on";
}

TEST_F(CrashTest, AcknowledgedSavesSurviveKills) {
    {
        // The seed tool must fill the database and exit 0 before any host starts.
        Child seed({QUORVEX_SEED_BIN, "--db", db_path()}, dir.path() / "seed.log");
        ASSERT_TRUE(seed.started());
        const int status = seed.stop(0);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << read_file(dir.path() / "seed.log");
    }
    {
        // Two more students in the seeded class, so four sessions take saves at once.
        auto db = open_db(db_path(), 1);
        ASSERT_TRUE(db) << db.error().full();
        // The block's scope ends, closing this handle, before the first host starts.
        auto added = block_on(db->write([](sql::Connection& c) {
            return c.exec(
                "INSERT INTO Student (id, username, firstName, lastName, classId, className, isPublic, approved) "
                "VALUES ('st-crash3', 'crash3', 'Crash', 'Three', 'cls-6a', '6A', 0, 1), "
                "('st-crash4', 'crash4', 'Crash', 'Four', 'cls-6a', '6A', 0, 1)");
        }));
        ASSERT_TRUE(added) << added.error().full();
    }

    std::vector<Client> clients(usernames.size());
    for (std::size_t i = 0; i < clients.size(); ++i) {
        clients[i].index = static_cast<int>(i);
        clients[i].username = usernames[i];
    }

    // Printed because every round's delay and each thread's seed derive from it.
    const unsigned seed = std::random_device{}();
    std::cout << "random seed " << seed << "\n";
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> delay_ms(100, 600);

    for (int round = 1; round <= kill_rounds; ++round) {
        tcp::endpoint at;
        auto host = start_host("host-" + std::to_string(round), at);
        ASSERT_TRUE(host);
        for (Client& c : clients) {
            const std::string problem = sign_in_and_start(at, c);
            ASSERT_TRUE(problem.empty()) << c.username << " round " << round << ": " << problem;
        }
        // Acknowledgement counts before the round, to report how many saves this round added.
        std::vector<int> before;
        for (const Client& c : clients) before.push_back(c.acks);

        std::atomic<bool> stop{false};
        std::vector<std::thread> threads;
        for (Client& c : clients)
            threads.emplace_back([&, &client = c, seed_for = static_cast<unsigned>(rng())] {
                save_loop(at, round, client, stop, seed_for);
            });
        const int delay = delay_ms(rng);
        std::this_thread::sleep_for(std::chrono::milliseconds(delay));
        // The kill comes before `stop` is set, so saves are in flight when the host dies.
        const int status = host->stop(SIGKILL);
        stop = true;
        for (auto& t : threads) t.join();
        // The host must have died from the kill, not exited on its own before it.
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "round " << round << " status " << status;

        int acked = 0;
        for (std::size_t i = 0; i < clients.size(); ++i) acked += clients[i].acks - before[i];
        std::cout << "round " << round << ": start replayed " << replayed("host-" + std::to_string(round))
                  << " batch(es); killed after " << delay << " ms, " << acked << " saves acknowledged\n";
    }

    // The last start replays what the last kill left; then a clean stop.
    {
        tcp::endpoint at;
        auto host = start_host("host-final", at);
        ASSERT_TRUE(host);
        const int status = host->stop(SIGTERM);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "final stop status " << status;
        std::cout << "final start replayed " << replayed("host-final") << " batch(es)\n";
    }

    auto db = open_db(db_path(), 1);
    ASSERT_TRUE(db) << db.error().full();
    int total_acks = 0;
    std::set<std::string> session_ids;
    for (const Client& c : clients) {
        total_acks += c.acks;
        session_ids.insert(c.session);
        // Any non-200 answer from a live host fails the test.
        EXPECT_TRUE(c.refused.empty()) << c.username << " was refused " << c.refused.size() << " saves, first: "
                                       << c.refused.front();
        EXPECT_FALSE(c.acked.empty()) << c.username << " had no save acknowledged";

        auto loaded = block_on(load_session(*db, c.session));
        // Both the load and the session's presence must hold.
        ASSERT_TRUE(loaded && *loaded) << c.username << " session " << c.session;
        const ExamSession session = **loaded;
        // Every save sent autoSubmit false, so the session must still be in progress.
        EXPECT_EQ(session.status, SessionStatus::in_progress) << c.username;
        std::map<std::string, long long> stored;
        // Each stored answer must be a tag from this client, with each question stored at most
        // once.
        for (const Answer& a : session.answers) {
            const auto tag = parse_tag(a.answer);
            ASSERT_TRUE(tag) << c.username << " " << a.questionId << " holds \"" << a.answer << "\"";
            EXPECT_EQ(tag->client, c.index) << c.username << " " << a.questionId << " holds \"" << a.answer << "\"";
            EXPECT_TRUE(stored.emplace(a.questionId, tag->seq).second) << c.username << " answers "
                                                                      << a.questionId << " twice";
        }
        // Each question's stored seq must be at least the last acknowledged one and must have been
        // sent for that question. Example: with n40 acknowledged and n41 cut off by a kill, n40 or
        // n41 may be stored, but not n39.
        for (const auto& [question, seq] : c.acked) {
            const auto it = stored.find(question);
            ASSERT_NE(it, stored.end()) << c.username << " lost every answer to " << question
                                        << " (last acknowledged n" << seq << ")";
            // A save sent later but cut off by a kill may have landed too: never an older one.
            EXPECT_GE(it->second, seq) << c.username << " " << question << " holds n" << it->second
                                       << ", an acknowledged save n" << seq << " was lost";
            const auto& sent = c.sent.at(question);
            EXPECT_TRUE(sent.contains(it->second)) << c.username << " " << question << " holds n" << it->second
                                                   << ", which was never sent for it";
        }
    }

    // Row counts over the whole AnswerJournal table.
    struct Journal {
        std::int64_t rows = 0;
        std::int64_t unapplied = 0;
        std::int64_t most = 0;  // rows of the session that has the most
    };
    auto journal = block_on(db->read([](sql::Connection& c) -> Result<Journal> {
        // The inner query counts rows and unapplied rows per session; `applied = 0` is 1 or 0, so
        // SUM counts the unapplied ones. The outer query adds these up and takes the largest
        // per-session count, and COALESCE turns an empty journal into zeros.
        auto st = c.prepare(
            "SELECT COALESCE(SUM(n), 0) AS n, COALESCE(SUM(open), 0) AS open, COALESCE(MAX(n), 0) AS most FROM "
            "(SELECT COUNT(*) AS n, SUM(applied = 0) AS open FROM AnswerJournal GROUP BY sessionId)");
        if (!st) return fail(std::move(st.error()));
        auto more = st->step();
        if (!more) return fail(std::move(more.error()));
        const sql::Row row = st->row();
        return Journal{row.integer("n").value_or(-1), row.integer("open").value_or(-1),
                       row.integer("most").value_or(-1)};
    }));
    ASSERT_TRUE(journal) << journal.error().full();
    EXPECT_EQ(journal->unapplied, 0) << "journal rows left unapplied after the final start";
    // Once everything is applied, each session keeps only its newest few rows.
    EXPECT_LE(journal->most, journal_rows_kept);
    // Four distinct session ids: no two clients shared a session.
    EXPECT_EQ(session_ids.size(), clients.size());
    std::cout << total_acks << " saves acknowledged in all, " << journal->rows << " journal rows\n";
}

}  // namespace
}  // namespace quorvex
