// Exam downloads through the dispatcher against the stand-in cloud: what is stored, the
// guards, the media cache in cbt-assets, and a store that fails half-way. Then the reply
// readers and the extension rule on their own, as small tables.
#include <utility>  // before Asio, see runtime.hpp

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include <gtest/gtest.h>

#include "cloud/download.hpp"
#include "cloud/media_cache.hpp"
#include "cloud/question_bank.hpp"
#include "cloud/records.hpp"
#include "cloud_fixture.hpp"
#include "db/repo.hpp"
#include "served_host.hpp"

namespace quorvex::app {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// The default exam of every download; the question checks below expect it to hold every question
// type.
constexpr const char* all_types = "ex-all-types";

// Every test here starts signed in, and SetUp stops early if the base fixture or the sign-in
// failed.
class CloudDownloadTest : public test::CloudFixture {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(CloudFixture::SetUp());
        ASSERT_NO_FATAL_FAILURE(sign_in());
    }

    // The column "v" of every row of `sql`, as text (NULL as "<null>").
    std::vector<std::string> column(const std::string& sql) {
        auto r = block_on(h.state->db.read([sql](sql::Connection& c) -> Result<std::vector<std::string>> {
            auto stmt = c.prepare("SELECT CAST(v AS TEXT) AS v FROM (" + sql + ")");
            if (!stmt) return fail(std::move(stmt.error()));
            return all_rows(*stmt, [](const sql::Row& row) -> Result<std::string> {
                auto v = row.optional_text("v");
                if (!v) return fail(std::move(v.error()));
                return v->value_or("<null>");
            });
        }));
        EXPECT_TRUE(r) << r.error().full();
        return r ? *r : std::vector<std::string>{};
    }
    std::string value(const std::string& sql) {
        const auto rows = column(sql);
        return rows.empty() ? std::string("<none>") : rows.front();
    }

    // File names in cbt-assets, sorted.
    std::set<std::string> assets() const {
        std::set<std::string> names;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(h.dir.path() / "cbt-assets", ec))
            names.insert(e.path().filename().string());
        return names;
    }

    // The default download: ex-all-types from the mock group of sp-greenfield.
    static json download_args(const std::string& exam_id = all_types,
                              const std::string& group_name = "Mock Examinations") {
        return {{"spaceId", "sp-greenfield"}, {"examGroupId", "eg-mock"}, {"examGroupName", group_name},
                {"examId", exam_id}};
    }
    Answer download(const std::string& exam_id = all_types, const std::string& group_name = "Mock Examinations") {
        return h.answer("download_exam", download_args(exam_id, group_name));
    }

    // Filters every request the cloud has recorded so far, media fetches included.
    std::vector<json> requests_where(const std::function<bool(const json&)>& keep) {
        std::vector<json> out;
        for (const auto& r : cloud.requests())
            if (keep(r)) out.push_back(r);
        return out;
    }
    std::size_t operations(const std::string& name) {
        // Requests without an operationName are compared as null, so they never match.
        return requests_where([&](const json& r) { return r.value("operationName", json()) == name; }).size();
    }
    std::size_t media_requests() {
        // Counts picture fetches, including those whose reply is then refused.
        return requests_where([](const json& r) { return r["path"].get<std::string>().starts_with("/media/"); })
            .size();
    }

    // The next DownloadOfflineExam answers `member` as its downloadOfflineExam.
    void arm_download_reply(const json& member) {
        arm({{"operation", "DownloadOfflineExam"}, {"kind", "reply"},
             {"body", json{{"data", {{"downloadOfflineExam", member}}}}}});
    }

    // The URL of a picture the cloud serves under /media/.
    std::string media(const std::string& name) { return cloud.base() + "/media/" + name; }
};

TEST_F(CloudDownloadTest, StoresExamQuestionsStudentsAndCachesPictures) {
    // An SVG cached under its hash by some earlier program is neither reused nor kept.
    fs::create_directories(h.dir.path() / "cbt-assets");
    // The file is written under the hash name the SVG would get, so the check of assets() below
    // also shows that it was removed.
    std::ofstream(h.dir.path() / "cbt-assets" / (cloud::fnv1a64_hex(media("diagram.svg")) + ".svg")) << "<svg/>";
    const auto answer = download();
    ASSERT_TRUE(answer) << answer.error().message();
    const json exam = answer->parsed();
    EXPECT_EQ(exam["id"], all_types);
    EXPECT_EQ(exam["spaceId"], "sp-greenfield");
    EXPECT_EQ(exam["examGroupName"], "Mock Examinations");
    EXPECT_EQ(exam["examTemplate"], "modern");
    // downloadedAt is absent from the answer, although the stored row has one (checked below).
    EXPECT_FALSE(exam.contains("downloadedAt"));
    EXPECT_EQ(exam["subject"]["id"], "subj-gp");

    std::set<std::string> types;
    for (const auto& q : exam["questions"]) {
        // Each stored question repeats its id as questionId.
        EXPECT_EQ(q["id"], q["questionId"]);
        types.insert(q["type"].get<std::string>());
    }
    // One of each type means the set is as large as the fixture's list of types.
    EXPECT_EQ(types.size(), all_question_types.size()) << exam["questions"].dump();

    EXPECT_EQ(value("SELECT name AS v FROM Subject WHERE id = 'subj-gp'"), exam["subject"]["name"]);
    EXPECT_NE(value("SELECT downloadedAt AS v FROM OfflineExam WHERE id = 'ex-all-types'"), "<null>");
    EXPECT_EQ(value("SELECT examTemplate AS v FROM OfflineExam"), "modern");
    EXPECT_EQ(value("SELECT count(*) AS v FROM OfflineExamQuestion WHERE examId = 'ex-all-types'"),
              std::to_string(exam["questions"].size()));
    // Only approved students are counted, and each of them must be linked to the exam.
    const std::string students = value("SELECT count(*) AS v FROM Student WHERE approved = 1");
    EXPECT_NE(students, "0");
    EXPECT_EQ(value("SELECT count(*) AS v FROM _OfflineExamToStudent WHERE A = 'ex-all-types'"), students);
    // Labels come from the class groups: "<group>-<class>".
    for (const auto& label : column("SELECT className AS v FROM Student WHERE classId = 'cls-jss2-a'"))
        EXPECT_TRUE(label.starts_with("JSS 2-")) << label;

    // Every picture but the SVG is cached under its URL's hash and referenced from the host.
    const std::set<std::string> cached{cloud::fnv1a64_hex(media("torso.png")) + ".png",
                                       cloud::fnv1a64_hex(media("cell.png")) + ".png",
                                       cloud::fnv1a64_hex(media("leaf.png")) + ".png",
                                       cloud::fnv1a64_hex(media("chart")) + ".png"};
    EXPECT_EQ(assets(), cached);
    // Gathers every picture reference: question images from the table, option images from the
    // answer.
    std::set<std::string> stored_refs;
    for (const auto& r : column("SELECT questionImage AS v FROM OfflineExamQuestion WHERE questionImage IS NOT NULL"))
        stored_refs.insert(r);
    for (const auto& q : exam["questions"])
        for (const auto& o : q.value("options", json::array()))
            if (o.contains("image")) stored_refs.insert(o["image"].get<std::string>());
    // The SVG is refused, so its question keeps the cloud URL while the others point at
    // /cbt-assets/.
    std::set<std::string> expected_refs{media("diagram.svg")};
    for (const auto& name : cached) expected_refs.insert("/cbt-assets/" + name);
    EXPECT_EQ(stored_refs, expected_refs) << "the SVG keeps its cloud URL";

    // A served host on the same state shows that the cached file is served with a picture's
    // content type and body.
    quorvex::test::ServedHost served;
    ASSERT_NO_FATAL_FAILURE(served.start(h.state, 1));
    const auto reply = quorvex::test::fetch(served.endpoint(), "GET", "/cbt-assets/" + *cached.begin());
    EXPECT_EQ(reply.status, 200u);
    EXPECT_EQ(reply.header("content-type"), "image/png");
    // The body begins with the PNG file signature.
    EXPECT_TRUE(reply.body.starts_with("\x89PNG"));
}

TEST_F(CloudDownloadTest, SecondDownloadFetchesNoMediaAndPrunesUnreferencedFiles) {
    ASSERT_TRUE(download());
    const auto fetched = media_requests();
    // Five fetches: four pictures plus the SVG, which is fetched and then refused.
    EXPECT_EQ(fetched, 5u) << "four pictures and the refused SVG";
    const auto first = assets();
    const fs::path stray = h.dir.path() / "cbt-assets" / "0123456789abcdef.png";
    const fs::path partial = h.dir.path() / "cbt-assets" / "0123456789abcdef.png.part";
    // A file that no question references, and a ".part" file of the same name.
    for (const auto& p : {stray, partial}) std::ofstream(p) << "x";

    ASSERT_TRUE(download());
    // Cached pictures are not fetched again; only the SVG, which was never kept, is asked for a
    // second time.
    EXPECT_EQ(media_requests(), fetched + 1) << "only the refused SVG is asked for again";
    auto expected = first;
    expected.insert(partial.filename().string());
    // The unreferenced file is removed, while the ".part" file is left as it was.
    EXPECT_EQ(assets(), expected) << "the stray file is pruned, the partial one kept";
}

// Answers `count` connections on 127.0.0.1, one canned reply per path, then ends.
// "/held.png" is answered only after release(): a slow picture that holds a download.
class MediaServer {
public:
    // Port 0 lets the system pick a free port, which url() reads back. The thread handles `count`
    // connections one after another on a single io_context.
    explicit MediaServer(int count) : count_(count), acceptor_(io_, {asio::ip::address_v4::loopback(), 0}) {
        thread_ = std::thread([this, count, released = release_.get_future()] {
            for (int i = 0; i < count; ++i) {
                asio::ip::tcp::socket socket(io_);
                boost::system::error_code ec;
                acceptor_.accept(socket, ec);
                if (ec) {
                    // If accepting fails, `served_` jumps to `count_`, so the destructor's poke
                    // loop has nothing left to wait for.
                    served_ = count_;
                    return;
                }
                std::string request;
                char buf[1024];
                // Reads until the blank line that ends the headers; any request body is ignored.
                while (request.find("\r\n\r\n") == std::string::npos) {
                    const auto n = socket.read_some(asio::buffer(buf), ec);
                    if (ec) break;
                    request.append(buf, n);
                }
                // Takes the text from index 4 to the next space, which fits a request line
                // starting with "GET ": "GET /big.png HTTP/1.1" gives "/big.png".
                const auto path = request.size() > 4 ? request.substr(4, request.find(' ', 4) - 4) : "";
                if (path == "/held.png") {
                    // Signals the first arrival only once, then waits for release() before
                    // replying.
                    std::call_once(arrived_once_, [this] { arrived_.set_value(); });
                    released.wait();
                }
                // A connection that failed while reading gets no reply but still counts as served.
                if (!ec) asio::write(socket, asio::buffer(reply_for(path)), ec);
                ++served_;
            }
        });
    }
    // A test that failed before every fetch must not hang here: empty calls end the loop.
    ~MediaServer() {
        // Releases first, so a handler waiting on "/held.png" can finish. Each poke is then
        // accepted; its socket closes at once, the read hits end of file and the loop counts it as
        // served, until `count_` is reached.
        release();
        while (served_ < count_) {
            asio::ip::tcp::socket poke(io_);
            boost::system::error_code ec;
            poke.connect(acceptor_.local_endpoint(), ec);
            if (ec) break;
        }
        thread_.join();
    }

    // The port is whatever the acceptor was given when it bound to port 0.
    std::string url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + path;
    }

    // Whether "/held.png" was asked for within `limit`.
    bool held_within(std::chrono::seconds limit) {
        // Becomes ready when "/held.png" is first accepted, not when it is answered.
        return arrived_future_.wait_for(limit) == std::future_status::ready;
    }
    void release() {
        // The once flag lets both the test and the destructor call this.
        std::call_once(released_once_, [this] { release_.set_value(); });
    }

private:
    static std::string reply_for(const std::string& path) {
        const std::string close = "Connection: close\r\n";
        // Only headers are sent: the declared length alone must be enough to refuse it.
        if (path == "/big.png")  // far above the cap: refused on its length alone
            return "HTTP/1.1 200 OK\r\nContent-Type: image/png\r\nContent-Length: 31457280\r\n" + close + "\r\n";
        if (path == "/nowhere.png")  // moved, but says not where
            return "HTTP/1.1 302 Found\r\nContent-Type: image/png\r\nContent-Length: 0\r\n" + close + "\r\n";
        // A 304 with no body, which cannot be a picture.
        if (path == "/unchanged.png")
            return "HTTP/1.1 304 Not Modified\r\nContent-Type: image/png\r\n" + close + "\r\n";
        // A redirect to a scheme other than HTTP.
        if (path == "/to-ftp.png")
            return "HTTP/1.1 302 Found\r\nLocation: ftp://127.0.0.1:9/x.png\r\nContent-Length: 0\r\n" + close +
                   "\r\n";
        if (path == "/page")
            return "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 8\r\n" + close + "\r\n<b>x</b>";
        // Any other path gets a 200 picture with an empty body.
        return "HTTP/1.1 200 OK\r\nContent-Type: image/png\r\nContent-Length: 0\r\n" + close + "\r\n";
    }

    const int count_;
    // Atomic because the destructor reads it on the test's thread while the server thread counts.
    std::atomic<int> served_{0};
    std::promise<void> arrived_;
    // Initialised from `arrived_`, so it must be declared after it.
    std::future<void> arrived_future_ = arrived_.get_future();
    std::once_flag arrived_once_;
    std::promise<void> release_;
    std::once_flag released_once_;
    // `io_` and `acceptor_` come before `thread_`, so both exist before the constructor body
    // starts the thread that uses them.
    asio::io_context io_;
    asio::ip::tcp::acceptor acceptor_;
    std::thread thread_;
};

TEST_F(CloudDownloadTest, MediaThatCannotBeCachedKeepsItsCloudUrl) {
    // Six connections: the six server URLs below, each fetched once.
    MediaServer server(6);
    // A 3xx that stays the last reply is no picture, even under a picture's name.
    const std::vector<std::string> refused{media("status/404"),         media("status/503"),
                                           media("loop"),               server.url("/nowhere.png"),
                                           server.url("/unchanged.png"), server.url("/to-ftp.png"),
                                           server.url("/big.png"),      server.url("/page")};
    const std::string empty = server.url("/empty");
    json questions = json::array();
    // Each question's id is its picture URL, so the check below can compare the stored image with
    // the id.
    for (const auto& url : refused)
        questions.push_back({{"id", url}, {"question", "?"}, {"type", "objective"}, {"questionImage", url}});
    // A 200 picture with an empty body, which is cached like any other.
    questions.push_back({{"id", "q-empty"}, {"question", "?"}, {"type", "objective"}, {"questionImage", empty}});
    // The staged reply replaces the cloud's exam with these questions only.
    arm_download_reply({{"exam", {{"id", all_types}, {"name", "Pictures"}, {"questions", questions}}}});

    const auto answer = download();
    ASSERT_TRUE(answer) << answer.error().message();
    const json stored = answer->parsed();  // kept: the loop walks a part of it
    for (const auto& q : stored["questions"]) {
        if (q["id"] == "q-empty")
            EXPECT_EQ(q["questionImage"], "/cbt-assets/" + cloud::fnv1a64_hex(empty) + ".png");
        else
            EXPECT_EQ(q["questionImage"], q["id"]);
    }
    // Only the empty picture produced a file in cbt-assets.
    EXPECT_EQ(assets(), std::set<std::string>{cloud::fnv1a64_hex(empty) + ".png"}) << "an empty picture is kept";
}

// Follows a redirect to cell.png and checks that the file keeps the bytes of the target, not the
// redirect's page.
TEST_F(CloudDownloadTest, AMovedPictureIsCachedAndServedAsThePicture) {
    const std::string moved = media("redirect/cell.png");
    const std::string loop = media("loop");
    json questions = json::array();
    for (const auto& url : {moved, loop})
        questions.push_back({{"id", url}, {"question", "?"}, {"type", "objective"}, {"questionImage", url}});
    arm_download_reply({{"exam", {{"id", all_types}, {"name", "Pictures"}, {"questions", questions}}}});

    const auto answer = download();
    ASSERT_TRUE(answer) << answer.error().message();
    // The file is named after the hash of the URL in the question, not of the URL it was
    // redirected to.
    const std::string name = cloud::fnv1a64_hex(moved) + ".png";
    const json stored = answer->parsed();  // kept: the loop walks a part of it
    for (const auto& q : stored["questions"])
        EXPECT_EQ(q["questionImage"], q["id"] == moved ? "/cbt-assets/" + name : loop);
    EXPECT_EQ(assets(), std::set<std::string>{name}) << "nothing is written for the loop";
    const auto loops = requests_where([](const json& r) { return r["path"] == "/media/loop"; });
    // Six requests to /media/loop: the first plus five redirects, after which the fetch gives up
    // and keeps the cloud URL.
    EXPECT_EQ(loops.size(), 6u) << "the first request and five redirects";

    const boost::asio::ip::tcp::endpoint at(boost::asio::ip::make_address("127.0.0.1"), cloud.port());
    // Fetches the target picture straight from the cloud, to compare against the served file.
    const std::string picture = quorvex::test::fetch(at, "GET", "/media/cell.png").body;
    quorvex::test::ServedHost served;
    ASSERT_NO_FATAL_FAILURE(served.start(h.state, 1));
    const auto reply = quorvex::test::fetch(served.endpoint(), "GET", "/cbt-assets/" + name);
    EXPECT_EQ(reply.status, 200u);
    EXPECT_EQ(reply.header("content-type"), "image/png");
    EXPECT_EQ(reply.body, picture) << "the picture, not the page sent with the redirect";
}

TEST_F(CloudDownloadTest, InProgressSessionRefusesWithoutAskingTheCloud) {
    ASSERT_TRUE(download());
    // The student must be one linked to the exam, which the session row then refers to.
    const std::string student = value("SELECT B AS v FROM _OfflineExamToStudent LIMIT 1");
    h.exec("INSERT INTO OfflineExamSession (id, examId, studentId, timeStarted, timeLeft, lastSavedAt, status) "
           "VALUES ('s1', 'ex-all-types', '" + student + "', 't', 60, 't', 'in_progress')");
    // The guard refuses before any cloud request, so the request count does not change.
    const auto sent = cloud.requests().size();
    EXPECT_EQ(error_of(download()), "Hall in progress \u2014 cannot re-download this exam");
    EXPECT_EQ(cloud.requests().size(), sent);
}

// The guard before the cloud request cannot see a student who starts while the pictures
// are fetched; the store looks again in its own transaction.
TEST_F(CloudDownloadTest, ASessionStartedDuringTheDownloadKeepsTheExamItStarted) {
    // The first download stores the exam whose name, questions and student the later checks
    // compare against.
    ASSERT_TRUE(download());
    const std::string name = value("SELECT name AS v FROM OfflineExam");
    const std::string questions = value("SELECT group_concat(id) AS v FROM OfflineExamQuestion");
    const std::string student = value("SELECT B AS v FROM _OfflineExamToStudent LIMIT 1");

    // One connection, for "/held.png", which stays unanswered until release() and so holds the
    // download between its guard and its store.
    MediaServer server(1);
    const json held = {{"id", "q-held"}, {"question", "?"}, {"type", "objective"},
                       {"questionImage", server.url("/held.png")}};
    arm_download_reply({{"exam", {{"id", all_types}, {"name", "Replaced"}, {"questions", {held}}}}});
    // h.call starts the download without waiting, so the test can act while it is held.
    auto pending = h.call("download_exam", download_args());
    // A bounded wait, so a download that never reaches the picture fails here instead of hanging.
    ASSERT_TRUE(server.held_within(std::chrono::seconds(30)));
    h.exec("INSERT INTO OfflineExamSession (id, examId, studentId, timeStarted, timeLeft, lastSavedAt, status) "
           "VALUES ('s1', 'ex-all-types', '" + student + "', 't', 60, 't', 'in_progress')");
    server.release();

    // The refusal comes from the check inside the store's transaction, and the exam, questions and
    // links are left as they were.
    EXPECT_EQ(error_of(pending.get()), "Hall in progress \u2014 cannot re-download this exam");
    EXPECT_EQ(value("SELECT name AS v FROM OfflineExam"), name);
    EXPECT_EQ(value("SELECT group_concat(id) AS v FROM OfflineExamQuestion"), questions);
}

// A guard that cannot read the stored exam cannot tell whether replacing it is safe.
TEST_F(CloudDownloadTest, AGuardThatCannotReadRefusesWithItsError) {
    ASSERT_TRUE(download());
    // A text duration in a column read as a number makes the guard's read of the stored exam fail.
    h.exec("UPDATE OfflineExam SET duration = 'soon'");
    const std::string error = error_of(download());
    // The error names the bad column and begins like the database's type error.
    EXPECT_TRUE(error.starts_with("Invalid column type") && error.find("duration") != std::string::npos) << error;
    EXPECT_EQ(value("SELECT duration AS v FROM OfflineExam"), "soon") << "nothing stored";
    // Only the first download fetched class groups; the failing one stopped before that step.
    EXPECT_EQ(operations("GetClassGroups"), 1u) << "only the first download went on to the labels";
}

TEST_F(CloudDownloadTest, ChangedQuestionsAreRefusedOnlyWhileSubmissionsExist) {
    ASSERT_TRUE(download());
    // Three distinct linked students, so that the three sessions below belong to three students.
    const auto students = column("SELECT B AS v FROM _OfflineExamToStudent ORDER BY B LIMIT 3");
    ASSERT_EQ(students.size(), 3u);
    const char* statuses[] = {"submitted", "submitted", "auto_submitted"};
    for (int i = 0; i < 3; ++i)
        h.exec("INSERT INTO OfflineExamSession (id, examId, studentId, timeStarted, timeLeft, lastSavedAt, status) "
               "VALUES ('s" + std::to_string(i) + "', 'ex-all-types', '" + students[i] + "', 't', 0, 't', '" +
               statuses[i] + "')");
    const std::string before = value("SELECT count(*) AS v FROM OfflineExamQuestion");
    // Changing the exam's questions online makes the next download differ from what is stored.
    cloud.control("POST", "/__control/exam", {{"id", all_types}, {"bumpQuestions", true}});
    const auto media_before = media_requests();

    // The message gives the count of finished sessions: 3, two submitted and one auto_submitted.
    EXPECT_EQ(error_of(download()),
              "The questions for this exam were changed online. 3 student submission(s) cannot be safely "
              "overwritten. Upload or delete existing submissions first, then re-download.");
    EXPECT_EQ(value("SELECT count(*) AS v FROM OfflineExamQuestion"), before);
    // The refusal comes before any picture is fetched.
    EXPECT_EQ(media_requests(), media_before);

    h.exec("DELETE FROM OfflineExamSession");
    ASSERT_TRUE(download());
    // Once the sessions are deleted, the same change is accepted: the count rises by exactly one.
    EXPECT_EQ(value("SELECT count(*) AS v FROM OfflineExamQuestion"), std::to_string(std::stoi(before) + 1));
}

TEST_F(CloudDownloadTest, StoreFailingHalfWayLeavesTheOldExamWhole) {
    ASSERT_TRUE(download());
    const std::string name = value("SELECT name AS v FROM OfflineExam");
    const std::string questions = value("SELECT group_concat(id) AS v FROM OfflineExamQuestion");
    const std::string links = value("SELECT count(*) AS v FROM _OfflineExamToStudent");
    const std::string taken = value("SELECT username AS v FROM Student LIMIT 1");
    const auto files = assets();

    // Both staged replies break a uniqueness rule only once the store is under way: a question id
    // twice, or a new student with a username that an existing student already has.
    const json question = {{"id", "d1"}, {"question", "?"}, {"type", "objective"}};
    const json intruder = {{"id", "stu-new"}, {"username", taken}, {"firstName", "A"}, {"lastName", "B"}};
    const struct {
        const char* what;
        json member;
    } cases[] = {
        {"a question id twice",
         {{"exam", {{"id", all_types}, {"name", "Changed"}, {"questions", {question, question}}}}}},
        {"a username held by another student",
         {{"exam", {{"id", all_types}, {"name", "Changed"}, {"questions", {question}}}},
          {"eligibleStudents", {intruder}}}},
    };
    for (const auto& c : cases) {
        arm_download_reply(c.member);
        // Each case fails with the constraint error, and then every table and the cached pictures
        // are checked as unchanged.
        EXPECT_TRUE(error_of(download()).starts_with("UNIQUE constraint failed")) << c.what;
        EXPECT_EQ(value("SELECT name AS v FROM OfflineExam"), name) << c.what;
        EXPECT_EQ(value("SELECT group_concat(id) AS v FROM OfflineExamQuestion"), questions) << c.what;
        EXPECT_EQ(value("SELECT count(*) AS v FROM _OfflineExamToStudent"), links) << c.what;
        EXPECT_EQ(value("SELECT count(*) AS v FROM Student WHERE id = 'stu-new'"), "0") << c.what;
        // Pruning does not run after a failed store, so the pictures of the exam still stored stay
        // on disk.
        EXPECT_EQ(assets(), files) << c.what << ": the stored exam still needs its pictures";
    }
}

TEST_F(CloudDownloadTest, AReplyForAnotherExamIsRefused) {
    // The reply is for an exam other than the one asked for.
    arm_download_reply({{"exam", {{"id", "ex-phy-sss1"}, {"name", "Not asked for"}}}});
    const std::string error = error_of(download());
    EXPECT_NE(error.find("ex-phy-sss1"), std::string::npos) << error;
    // Nothing is stored when the reply's exam id differs.
    EXPECT_EQ(value("SELECT count(*) AS v FROM OfflineExam"), "0");
}

TEST_F(CloudDownloadTest, QuestionBankExamIsStoredWithItsStudents) {
    const auto answer =
        h.answer("download_question_bank_exam", {{"subjectId", "subj-math"}, {"questionCount", 5}});
    ASSERT_TRUE(answer) << answer.error().message();
    const json exam = answer->parsed();
    const std::string id = exam["id"];
    // The generated id begins with "qbx-" followed by the subject id.
    EXPECT_TRUE(id.starts_with("qbx-subj-math")) << id;
    EXPECT_EQ(exam["questions"].size(), 5u);
    EXPECT_EQ(value("SELECT count(*) AS v FROM OfflineExamQuestion WHERE examId = '" + id + "'"), "5");
    const std::string linked = value("SELECT count(*) AS v FROM _OfflineExamToStudent WHERE A = '" + id + "'");
    EXPECT_NE(linked, "0");
    // Every student in the table is linked to the drawn exam.
    EXPECT_EQ(value("SELECT count(*) AS v FROM Student"), linked);

    const auto sent = requests_where([](const json& r) {
        return r.value("operationName", json()) == "GetOfflineExamFromQuestionBank";
    });
    ASSERT_EQ(sent.size(), 1u);
    // The variables dump with sorted keys, so questionCount comes before subjectId.
    EXPECT_EQ(json::parse(sent[0]["body"].get<std::string>())["variables"].dump(),
              R"({"questionCount":5,"subjectId":"subj-math"})");
}

TEST_F(CloudDownloadTest, QuestionBankExamBeingSatIsNotReplaced) {
    ASSERT_TRUE(download());
    const std::string student = value("SELECT B AS v FROM _OfflineExamToStudent LIMIT 1");
    // A session in progress on ex-all-types blocks any replacement of that exam.
    h.exec("INSERT INTO OfflineExamSession (id, examId, studentId, timeStarted, timeLeft, lastSavedAt, status) "
           "VALUES ('s1', 'ex-all-types', '" + student + "', 't', 60, 't', 'in_progress')");
    // The staged question-bank reply carries the same exam id, so the same guard applies.
    arm({{"operation", "GetOfflineExamFromQuestionBank"}, {"kind", "reply"},
         {"body", {{"data", {{"getOfflineExamFromQuestionBank",
                              {{"exam", {{"id", all_types}, {"name", "Drawn"}, {"startDate", ""}, {"endDate", ""},
                                         {"duration", 10}, {"totalMark", 5}}},
                               {"students", json::array()}}}}}}}});
    EXPECT_EQ(error_of(h.answer("download_question_bank_exam", {{"subjectId", "subj-math"}, {"questionCount", 1}})),
              "Hall in progress \u2014 cannot re-download this exam");
    // The stored name stays the downloaded one, not "Drawn".
    EXPECT_NE(value("SELECT name AS v FROM OfflineExam"), "Drawn");
}

// --- readers and rules on their own ---

std::string outcome(const Result<std::string>& r) { return r ? "ok " + *r : "error " + r.error().message(); }

TEST(CloudDownloadReaders, NullAbsentAndAliasRules) {
    // Summarises an exam as "duration enabled+isOffline questionCount": "ok 0 11 0" means duration
    // 0, both flags 1 and no questions.
    const auto exam = [](const char* text) -> Result<std::string> {
        auto r = cloud::read_raw_exam(json::parse(text));
        if (!r) return fail(std::move(r.error()));
        return std::to_string(r->duration) + " " + std::to_string(r->enabled) + std::to_string(r->isOffline) + " " +
               std::to_string(r->questions.size());
    };
    // Summarises a student as its picture URL ("-" when absent) and its approved flag.
    const auto student = [](const char* text) -> Result<std::string> {
        auto r = cloud::read_cloud_student(json::parse(text));
        if (!r) return fail(std::move(r.error()));
        return r->profileImageUrl.value_or("-") + " " + std::to_string(r->approved);
    };
    // Summarises a download as the eligible-student count and the first question's option count.
    const auto download = [](const char* text) -> Result<std::string> {
        auto r = cloud::read_raw_download(json::parse(text));
        if (!r) return fail(std::move(r.error()));
        return std::to_string(r->eligibleStudents.size()) + " " +
               std::to_string(r->exam.questions.empty() ? 0 : r->exam.questions[0].options.size());
    };
    // Summarises a question-bank reply as its student count.
    const auto drawn = [](const char* text) -> Result<std::string> {
        auto r = cloud::read_downloaded_exam(json::parse(text));
        if (!r) return fail(std::move(r.error()));
        return std::to_string(r->students.size());
    };
    // The four student fields that must be present for a student to be read.
    const std::string stu = R"("id":"s","username":"u","firstName":"f","lastName":"l")";
    const std::string exam_ok =
        R"("exam":{"id":"e","name":"n","questions":[{"id":"q","question":"?","type":"poll","options":null}]})";
    const std::string bank = R"("exam":{"id":"e","name":"n","startDate":"","endDate":"","duration":1,"totalMark":1})";
    const struct {
        std::function<Result<std::string>(const char*)> read;
        std::string text;
        std::string expected;  // a prefix of outcome()
    } cases[] = {
        {exam, R"({"id":"e","name":"n"})", "ok 0 11 0"},
        {exam, R"({"id":"e","name":"n","duration":null,"classes":[],"questions":[]})", "ok 0 11 0"},
        {exam, R"({"id":"e","name":"n","duration":60.0})", "error invalid type"},
        {exam, R"({"id":"e","name":"n","duration":"60"})", "error invalid type"},
        {exam, R"({"id":"e","name":"n","totalMark":null})", "error invalid type: null"},
        {exam, R"({"id":"e","name":"n","questions":null})", "error invalid type: null"},
        {exam, R"({"name":"n","duration":1.5})", "error invalid type"},
        {exam, R"({"name":"n"})", "error missing field `id`"},
        {exam, R"({"id":"e","name":"n","questions":[{"id":"q","question":"?","type":"Objective"}]})", "error "},
        {exam, R"({"id":"e","name":"n","questions":[{"id":"q","question":"?"}]})", "error missing field `type`"},
        {student, "{" + stu + R"(,"profilePicture":"p"})", "ok p 1"},
        {student, "{" + stu + R"(,"profilePicture":"p","profileImageUrl":"q"})",
         "error duplicate field `profileImageUrl`"},
        {student, "{" + stu + R"(,"profileImageUrl":null,"approved":false,"createdAt":{"x":null}})", "ok - 0"},
        {student, R"({"id":"s","firstName":"f","lastName":"l"})", "error missing field `username`"},
        {download, "{" + exam_ok + R"(,"eligibleStudents":null})", "ok 0 0"},
        {download, R"({"exam":null})", "error invalid type: null"},
        {download, R"({"eligibleStudents":[]})", "error missing field `exam`"},
        {drawn, "{" + bank + R"(,"students":[{)" + stu + "}]}", "ok 1"},
        {drawn, "{" + bank + R"(,"students":null})", "error invalid type: null"},
    };
    for (const auto& c : cases) {
        const std::string got = outcome(c.read(c.text.c_str()));
        EXPECT_TRUE(got.starts_with(c.expected)) << c.text << "\n  gave " << got;
    }
}

TEST(CloudDownloadReaders, ConversionFillsWhatTheCloudLeftOut) {
    // The reply leaves out or breaks fields that conversion must fill: a negative warning limit, a
    // class with no group, and an empty section.
    auto raw = cloud::read_raw_download(json::parse(R"({
        "exam": {"id": "e", "name": "n", "maxWarningCount": -2,
                 "classes": [{"id": "c1"}, {"id": "c2", "classGroup": {"id": "g2", "name": "Senior"}}],
                 "questions": [{"id": "q1", "question": "?", "type": "theory", "questionSection": {}}]},
        "eligibleStudents": [{"id": "s", "username": "u", "firstName": "f", "lastName": "l", "classId": "c2"}]})"));
    ASSERT_TRUE(raw) << raw.error().message();
    const auto converted = cloud::convert_downloaded_exam(std::move(*raw));
    // A warning count below zero becomes 3.
    EXPECT_EQ(converted.exam.maxWarningCount, 3);
    // The class group comes from c2, the class that has one; c1 has none.
    EXPECT_EQ(converted.exam.classGroupId, "g2");
    EXPECT_EQ(converted.exam.classGroupName, "Senior");
    // An exam with no template is given "classic".
    EXPECT_EQ(converted.exam.examTemplate, "classic");
    EXPECT_EQ(converted.exam.questions.at(0).questionId, "q1");
    // An empty questionSection yields no section id.
    EXPECT_FALSE(converted.exam.questions.at(0).questionSectionId);
    // The student's label is the group name of its class c2.
    EXPECT_EQ(converted.students.at(0).className, "Senior");
}

TEST(CloudDownloadReaders, MediaNamesAndExtensions) {
    // The hash is written as 16 lowercase hex digits.
    EXPECT_EQ(cloud::fnv1a64_hex(""), "cbf29ce484222325");
    EXPECT_EQ(cloud::fnv1a64_hex("a"), "af63dc4c8601ec8c");
    // Returns the part after "/cbt-assets/" only when it is non-empty, and nothing for any other
    // URL.
    EXPECT_EQ(cloud::cached_asset_name("/cbt-assets/x.png"), "x.png");
    EXPECT_EQ(cloud::cached_asset_name("/cbt-assets/"), std::nullopt);
    EXPECT_EQ(cloud::cached_asset_name("https://cdn.test/x.png"), std::nullopt);

    const struct {
        const char* url;
        std::optional<std::string_view> type;
        std::optional<std::string> ext;
    } cases[] = {
        {"https://cdn.test/q1.PNG?v=2", "text/html", "png"},
        {"https://cdn.test/render", "Image/JPEG; charset=utf-8", "jpg"},
        {"https://cdn.test/render", "image/x-icon", "jpg"},
        {"https://cdn.test/render", std::nullopt, "jpg"},
        {"https://cdn.test/photo.jpeg", std::nullopt, "jpeg"},
        {"https://cdn.test/archive.backup", "image/gif", "gif"},
        {"https://cdn.test/diagram.svg", "image/svg+xml", std::nullopt},
        {"https://cdn.test/render", "image/svg+xml", std::nullopt},
        {"https://cdn.test/page", "text/html; charset=utf-8", std::nullopt},
        {"https://cdn.test/clip.mp3", "audio/mpeg", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(cloud::choose_extension(c.url, c.type), c.ext) << c.url << " " << c.type.value_or("(none)");
}

TEST(CloudDownloadReaders, MediaTurnsComeOneAfterAnother) {
    asio::io_context io;
    std::optional<cloud::MediaTurn> first;
    std::optional<cloud::MediaTurn> second;
    // Each spawned coroutine stores its turn in a slot when it completes; the exception pointer is
    // ignored.
    const auto into = [](std::optional<cloud::MediaTurn>& slot) {
        return [&slot](std::exception_ptr, cloud::MediaTurn t) { slot.emplace(std::move(t)); };
    };
    asio::co_spawn(io, cloud::take_media_turn(), into(first));
    asio::co_spawn(io, cloud::take_media_turn(), into(second));
    // poll() runs only ready work: the first turn is granted, and the second stays pending.
    io.poll();
    EXPECT_TRUE(first);
    EXPECT_FALSE(second) << "the second waits while the first is held";
    // Dropping the first turn frees it. restart() is needed because poll() left the context
    // stopped once it ran out of ready work.
    first.reset();
    io.restart();
    io.poll();
    EXPECT_TRUE(second);
}

}  // namespace
}  // namespace quorvex::app
