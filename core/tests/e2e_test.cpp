// The student API end to end: a served host on a loopback port, a real HTTP client, and
// the stored rows read back from the database.
#include <utility>  // before Asio, see runtime.hpp

#include <cstdint>
#include <exception>
#include <latch>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "db/db.hpp"
#include "db/repo.hpp"
#include "http_client.hpp"
#include "journal.hpp"
#include "served_host.hpp"
#include "lib/timestamp.hpp"
#include "server/server.hpp"
#include "state.hpp"
#include "test_support.hpp"

namespace quorvex {
namespace {

using tcp = asio::ip::tcp;
using Json = nlohmann::json;
using test::Headers;
using test::Reply;

// The content type the server gives every body refusal and bad path escape checked below.
constexpr std::string_view plain_text = "text/plain; charset=utf-8";
// The 401 message for a token that does not own the session. It is also what an unknown token or a
// non-existent id such as ".." gets.
constexpr std::string_view not_owner = "Token does not own this session";

// nlohmann's compact dump matches the server's bodies byte for byte, so replies can be compared
// whole as strings.
std::string error_body(std::string_view message) { return Json{{"error", message}}.dump(); }

// Headers is a list, so a test can send the same name twice or several token headers together.
Headers bearer(const std::string& token) { return {{"authorization", "Bearer " + token}}; }

std::string answers_path(const std::string& session) { return "/v2/sessions/" + session + "/answers"; }
std::string submit_path(const std::string& session) { return "/v2/sessions/" + session + "/submit"; }

// One AnswerJournal row as read back. applied is true only when the stored integer is exactly 1.
struct JournalRow {
    std::int64_t id = 0;
    std::int64_t seq = 0;
    std::string payload;
    bool applied = false;
};

// A served host over a migrated database holding:
//   st1 "ada", st2 "grace"  roster students
//   e1  open from yesterday to tomorrow (UTC), PIN "4321", 30 minutes, score shown on submission, totalMark 2;
//       g1, g2 objective (option 1 correct, mark 1), t1 theory
class E2eTest : public ::testing::Test {
protected:
    // Four reader connections, so concurrent requests do not all wait on a single reader.
    void SetUp() override {
        auto db = open_db(dir.file("exam.db"), 4);
        ASSERT_TRUE(db) << db.error().full();
        state = std::make_shared<HostState>(*db, dir.path() / "cbt-assets", 0);

        // Open from yesterday to tomorrow, so a midnight passing during the test changes nothing.
        const Instant now = now_utc();
        // format_rfc3339 starts with the UTC date, so the first ten characters are "YYYY-MM-DD".
        // The exam window is then yesterday through tomorrow.
        const std::string yesterday = format_rfc3339(now - std::chrono::hours(24)).substr(0, 10);
        const std::string tomorrow = format_rfc3339(now + std::chrono::hours(24)).substr(0, 10);
        exec("INSERT INTO Student (id, username, firstName, lastName, isPublic, approved) VALUES "
             "('st1', 'ada', 'Ada', 'Lovelace', 0, 1), ('st2', 'grace', 'Grace', 'Hopper', 0, 1)");
        exec("INSERT INTO OfflineExam (id, name, startDate, endDate, duration, totalMark, hasPin, pin, "
             "showScoreOnSubmission) VALUES ('e1', 'Physics', '" + yesterday + "', '" + tomorrow + "', 30, 2, 1, '4321', 1)");
        // Option index 1 carries "correct":true, so the answer "1" scores the question's mark and
        // "0" scores nothing. t1 is theory with a NULL mark and is never scored.
        exec("INSERT INTO OfflineExamQuestion (id, questionId, question, type, options, mark, examId) VALUES "
             "('e1-g1', 'g1', 'Pick', 'objective', '[{\"label\":\"a\"},{\"label\":\"b\",\"correct\":true}]', 1, 'e1'),"
             "('e1-g2', 'g2', 'Pick', 'objective', '[{\"label\":\"a\"},{\"label\":\"b\",\"correct\":true}]', 1, 'e1'),"
             "('e1-t1', 't1', 'Why?', 'theory', '[]', NULL, 'e1')");

        // Wrapped so a fatal failure while starting the host ends SetUp. The test body then does
        // not run against a host that is not there.
        ASSERT_NO_FATAL_FAILURE(host.start(state, 4));
    }

    void TearDown() override { host.stop(); }

    // The SQL is copied into the job, which runs on the writer, and block_on waits for its result.
    void exec(const std::string& sql) {
        auto r = block_on(state->db.write([sql](sql::Connection& c) { return c.exec(sql); }));
        ASSERT_TRUE(r) << r.error().full();
    }

    tcp::endpoint endpoint() const { return host.endpoint(); }

    Reply call(std::string_view method, std::string_view target, const Headers& headers = {}, std::string body = {}) {
        return test::fetch(endpoint(), method, target, headers, std::move(body));
    }

    // Headers are taken by value, so adding the JSON content type never changes the caller's list.
    Reply post_json(std::string_view target, std::string body, Headers headers = {}) {
        headers.emplace_back("content-type", "application/json");
        return call("POST", target, headers, std::move(body));
    }

    // Returns an empty string when the reply has no token, after a failed EXPECT. Callers that
    // need a token assert it is non-empty.
    std::string sign_in(const std::string& username) {
        const Reply r = post_json("/v2/student/identify", Json{{"username", username}}.dump());
        EXPECT_EQ(r.status, 200u) << r.body;
        return Json::parse(r.body).value("token", "");
    }

    // Starts e1 with its PIN; the session id.
    std::string start(const std::string& token) {
        const Reply r = call("POST", "/v2/exams/e1/start", bearer(token), R"({"pin":"4321"})");
        EXPECT_EQ(r.status, 200u) << r.body;
        return Json::parse(r.body).value("sessionId", "");
    }

    // After a failed load it returns a default session, so the comparisons that follow fail
    // plainly instead of dereferencing nothing.
    ExamSession stored(const std::string& id) {
        auto s = block_on(load_session(state->db, id));
        EXPECT_TRUE(s && *s);
        return s && *s ? **s : ExamSession{};
    }

    // Rows come ordered by id, so back() is the newest journal entry for the session.
    std::vector<JournalRow> journal(const std::string& session) {
        auto rows = block_on(state->db.read([session](sql::Connection& c) -> Result<std::vector<JournalRow>> {
            auto st = c.prepare("SELECT id, seq, payload, applied FROM AnswerJournal WHERE sessionId = ?1 ORDER BY id");
            if (!st) return fail(std::move(st.error()));
            st->bind(1, session);
            std::vector<JournalRow> out;
            for (;;) {
                auto more = st->step();
                if (!more) return fail(std::move(more.error()));
                if (!*more) return out;
                const auto row = st->row();
                out.push_back({row.integer("id").value_or(0), row.integer("seq").value_or(0),
                               row.text("payload").value_or(""), row.integer("applied").value_or(0) == 1});
            }
        }));
        EXPECT_TRUE(rows) << rows.error().full();
        return rows ? *rows : std::vector<JournalRow>{};
    }

    test::TempDir dir;
    SharedState state;
    test::ServedHost host;
};

TEST_F(E2eTest, StudentRoadFromSignInToSubmission) {
    const std::string token = sign_in("ada");
    ASSERT_FALSE(token.empty());

    const Reply list = call("GET", "/v2/exams", bearer(token));
    ASSERT_EQ(list.status, 200u) << list.body;
    const Json exams = Json::parse(list.body);
    ASSERT_EQ(exams.size(), 1u) << list.body;
    EXPECT_EQ(exams[0].at("id"), "e1");
    EXPECT_FALSE(exams[0].contains("pin"));

    const Reply view = call("GET", "/v2/exams/e1", bearer(token));
    ASSERT_EQ(view.status, 200u) << view.body;
    const Json exam = Json::parse(view.body);
    EXPECT_FALSE(exam.contains("pin"));
    EXPECT_EQ(exam.at("questions").size(), 3u);
    EXPECT_EQ(view.body.find("\"correct\""), std::string::npos) << view.body;

    const Reply wrong_pin = call("POST", "/v2/exams/e1/start", bearer(token), R"({"pin":"1234"})");
    EXPECT_EQ(wrong_pin.status, 403u);
    EXPECT_EQ(wrong_pin.body, error_body("Incorrect exam PIN"));
    const std::string session = start(token);
    ASSERT_FALSE(session.empty());

    // Answers travel as strings. "1" on g1 picks the correct option, and theory t1 takes free
    // text.
    const Reply saved = post_json(answers_path(session),
                                  R"({"answers":[{"questionId":"g1","answer":"1"},{"questionId":"t1","answer":"Because."}],)"
                                  R"("warningCount":1})",
                                  bearer(token));
    ASSERT_EQ(saved.status, 200u) << saved.body;
    const Json save_reply = Json::parse(saved.body);
    EXPECT_EQ(save_reply.at("answered"), 2);
    EXPECT_EQ(save_reply.at("timeUp"), false);

    // Score 1 comes from g1 alone, since g2 is answered "0", the wrong option. totalMark 2 is the
    // exam's own.
    const std::string submitted = R"({"status":"submitted","score":1.0,"totalMark":2.0,"showCorrections":false})";
    const Reply first = post_json(submit_path(session), R"({"answers":[{"questionId":"g2","answer":"0"}]})", bearer(token));
    EXPECT_EQ(first.status, 200u);
    EXPECT_EQ(first.body, submitted);
    // A second submit with the right answer for g2 gets the same reply. The stored g2 below stays
    // "0" and the score stays 1.
    const Reply again = post_json(submit_path(session), R"({"answers":[{"questionId":"g2","answer":"1"}]})", bearer(token));
    EXPECT_EQ(again.status, 200u);
    EXPECT_EQ(again.body, submitted);
    const Reply late = post_json(answers_path(session), R"({"answers":[{"questionId":"t1","answer":"Later."}]})",
                                 bearer(token));
    EXPECT_EQ(late.status, 409u);
    EXPECT_EQ(late.header("content-type"), "application/json");
    EXPECT_EQ(late.body, error_body("You have already submitted this exam."));

    const ExamSession s = stored(session);
    EXPECT_EQ(s.status, SessionStatus::submitted);
    EXPECT_EQ(s.studentId, "st1");
    EXPECT_EQ(s.warningCount, 1);
    EXPECT_EQ(s.totalScore, 1.0);
    // Saved answers keep their order and the submitted g2 follows them. Objective answers carry
    // their correctness and mark; the theory answer carries neither.
    const std::vector<Answer> expected{{"g1", "1", true, 1.0, {}}, {"t1", "Because.", {}, {}, {}},
                                       {"g2", "0", false, 0.0, {}}};
    EXPECT_EQ(s.answers, expected);

    // A submitted exam leaves the list.
    const Reply after = call("GET", "/v2/exams", bearer(token));
    EXPECT_EQ(after.status, 200u);
    EXPECT_EQ(after.body, "[]");
}

TEST_F(E2eTest, ConcurrentAutosavesAllLand) {
    constexpr int batches = 50;
    std::string questions;
    // Fifty extra theory questions, w0..w49, go in one INSERT. Only the first row has no leading
    // comma.
    for (int i = 0; i < batches; ++i)
        questions += (i ? "," : "") + ("('e1-w" + std::to_string(i) + "', 'w" + std::to_string(i) +
                                       "', 'Say', 'theory', '[]', NULL, 'e1')");
    exec("INSERT INTO OfflineExamQuestion (id, questionId, question, type, options, mark, examId) VALUES " + questions);
    const std::string token = sign_in("ada");
    const std::string session = start(token);
    ASSERT_FALSE(session.empty());

    // Batch i answers its own question w<i> and the shared g1 with the value i.
    std::vector<Reply> replies(batches);
    std::latch ready(batches);
    std::vector<std::thread> clients;
    for (int i = 0; i < batches; ++i) {
        clients.emplace_back([&, i] {
            const std::string n = std::to_string(i);
            const std::string body = R"({"answers":[{"questionId":"w)" + n + R"(","answer":"text )" + n +
                                     R"("},{"questionId":"g1","answer":")" + n + R"("}]})";
            Reply& reply = replies[static_cast<std::size_t>(i)];
            asio::io_context ctx;
            tcp::socket socket(ctx);
            boost::system::error_code ec;
            socket.connect(endpoint(), ec);
            // arrive_and_wait comes before the error check, so a client whose connect failed still
            // counts down. The other clients are not left waiting forever.
            ready.arrive_and_wait();  // every connection is open before any batch goes out
            if (ec) {
                reply.body = ec.message();
                return;
            }
            try {
                reply = test::exchange(socket, "POST", answers_path(session),
                                       {{"authorization", "Bearer " + token}, {"content-type", "application/json"}}, body);
            } catch (const std::exception& e) {
                // A thrown exchange leaves status at 0, so the check below reports this batch with
                // the exception text as its body.
                reply.body = e.what();  // status stays 0
            }
        });
    }
    for (auto& t : clients) t.join();
    for (int i = 0; i < batches; ++i) {
        const Reply& r = replies[static_cast<std::size_t>(i)];
        EXPECT_EQ(r.status, 200u) << "batch " << i << ": " << r.body;
    }

    // The journal keeps the session's newest rows, the last batch applied among them.
    const std::vector<JournalRow> rows = journal(session);
    // However many batches were saved, the session keeps exactly journal_rows_kept journal rows,
    // and each one is marked applied.
    ASSERT_EQ(rows.size(), static_cast<std::size_t>(journal_rows_kept));
    std::set<std::int64_t> seqs;
    for (const JournalRow& row : rows) {
        EXPECT_TRUE(row.applied) << row.id;
        seqs.insert(row.seq);
    }
    EXPECT_EQ(seqs.size(), rows.size());
    // Seq values are distinct, and none is above 50, the number of saves sent.
    EXPECT_LE(*seqs.rbegin(), batches);

    std::string last_g1;
    // The newest journal row's g1 answer is the one the stored session must end with, since
    // batches raced to write g1.
    for (const Json& a : Json::parse(rows.back().payload))
        if (a.at("questionId") == "g1") last_g1 = a.at("answer");
    ASSERT_FALSE(last_g1.empty()) << rows.back().payload;

    const ExamSession s = stored(session);
    EXPECT_EQ(s.status, SessionStatus::in_progress);
    std::map<std::string, std::string> held;
    for (const Answer& a : s.answers) EXPECT_TRUE(held.emplace(a.questionId, a.answer).second) << a.questionId;
    // There are 51 distinct answers, w0..w49 plus a single g1. A duplicate questionId would
    // already have failed in the emplace check above.
    EXPECT_EQ(held.size(), static_cast<std::size_t>(batches + 1));
    for (int i = 0; i < batches; ++i) EXPECT_EQ(held["w" + std::to_string(i)], "text " + std::to_string(i));
    EXPECT_EQ(held["g1"], last_g1);
    // g2 is unanswered, so the score is 1 exactly when the final g1 answer is "1", the correct
    // option.
    EXPECT_EQ(s.totalScore, last_g1 == "1" ? 1.0 : 0.0);
}

TEST_F(E2eTest, BodyRefusalsArePlainTextWithCors) {
    const std::string token = sign_in("ada");
    const std::string session = start(token);
    // Each case sends one body and expects the status and plain text. 2'097'153 is one byte over a
    // 2'097'152-byte limit.
    const struct {
        const char* name;
        std::string target;
        bool json_type;
        std::string body;
        unsigned status;
        std::string text;
        // Parse and type errors append the parser's detail after a fixed prefix, so only the
        // prefix can be compared.
        bool whole;  // the text is the whole body, not its start
    } cases[] = {
        {"no content type", "/v2/student/identify", false, R"({"username":"ada"})", 415,
         "Expected request with `Content-Type: application/json`", true},
        {"no content type on submit", submit_path(session), false, "{}", 415,
         "Expected request with `Content-Type: application/json`", true},
        {"one byte over the limit", "/v2/student/identify", true, std::string(2'097'153, ' '), 413,
         "Failed to buffer the request body: length limit exceeded", true},
        // The content type is judged before the size: a body too large to read still gets 415.
        {"no content type over the limit", "/v2/student/identify", false, std::string(2'097'153, ' '), 415,
         "Expected request with `Content-Type: application/json`", true},
        {"no content type over the limit on answers", answers_path(session), false, std::string(3'000'000, 'x'), 415,
         "Expected request with `Content-Type: application/json`", true},
        {"broken JSON", "/v2/student/identify", true, R"({"username":)", 400,
         "Failed to parse the request body as JSON: ", false},
        {"wrong type", "/v2/student/identify", true, R"({"username":5})", 422,
         "Failed to deserialize the JSON body into the target type: ", false},
        {"wrong type inside answers", answers_path(session), true, R"({"answers":[{"questionId":1,"answer":"x"}]})", 422,
         "Failed to deserialize the JSON body into the target type: answers[0].questionId: ", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Headers headers = bearer(token);
        if (c.json_type) headers.emplace_back("content-type", "application/json");
        const Reply r = call("POST", c.target, headers, c.body);
        EXPECT_EQ(r.status, c.status) << r.body;
        // Every refusal, whatever its status, is plain text and carries the wildcard CORS header.
        EXPECT_EQ(r.header("content-type"), plain_text);
        EXPECT_EQ(r.header("access-control-allow-origin"), "*");
        if (c.whole) {
            EXPECT_EQ(r.body, c.text);
        } else {
            EXPECT_TRUE(r.body.starts_with(c.text)) << r.body;
        }
    }
    // Refused before the batch reached the journal.
    EXPECT_TRUE(journal(session).empty());
}

TEST_F(E2eTest, TokenHeadersOnTheWire) {
    const std::string token = sign_in("ada");
    const std::string session = start(token);
    const std::string other = sign_in("grace");
    // Grace holds a session of her own, so the "another student's session" case fails on ownership
    // alone.
    ASSERT_FALSE(start(other).empty());
    const struct {
        const char* name;
        Headers headers;
        unsigned status;
        std::string message;  // empty: the save went through
    } cases[] = {
        // White space around a field value is not part of it (RFC 9110 5.5), so "Bearer "
        // arrives as "Bearer", which is no bearer prefix.
        {"bearer with nothing after it", {{"authorization", "Bearer "}}, 401, "Missing session token"},
        {"empty bearer does not hide the fallback", {{"authorization", "Bearer "}, {"x-session-token", token}}, 200, ""},
        {"lower-case bearer alone", {{"authorization", "bearer " + token}}, 401, "Missing session token"},
        {"lower-case bearer falls back", {{"authorization", "bearer " + token}, {"x-session-token", token}}, 200, ""},
        {"x-session-token", {{"x-session-token", token}}, 200, ""},
        {"x-session-token spaced", {{"x-session-token", " " + token + " "}}, 200, ""},
        {"x-session-token with a tab inside", {{"x-session-token", token + "\tx"}}, 401, std::string(not_owner)},
        {"another student's session", bearer(other), 401, std::string(not_owner)},
        {"unknown token", bearer("not-a-token"), 401, std::string(not_owner)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Headers headers = c.headers;
        headers.emplace_back("content-type", "application/json");
        // An empty answer list changes nothing, so a 200 shows only that the token was accepted.
        const Reply r = call("POST", answers_path(session), headers, R"({"answers":[]})");
        EXPECT_EQ(r.status, c.status) << r.body;
        if (!c.message.empty()) {
            EXPECT_EQ(r.body, error_body(c.message));
        }
    }
}

TEST_F(E2eTest, PercentEncodedPathParameters) {
    const std::string token = sign_in("ada");
    const std::string session = start(token);

    // "%ZZ" is not a valid percent escape, so the path itself is refused with 400 in plain text.
    const Reply bad = call("GET", "/v2/exams/%ZZ", bearer(token));
    EXPECT_EQ(bad.status, 400u);
    EXPECT_EQ(bad.header("content-type"), plain_text);

    // ".." is only a session id here: it names no session of this token.
    const Reply dots = post_json("/v2/sessions/%2e%2e/answers", R"({"answers":[]})", bearer(token));
    EXPECT_EQ(dots.status, 401u);
    EXPECT_EQ(dots.body, error_body(not_owner));

    // An encoded id reaches the handler decoded.
    std::string encoded;
    // Each '-' becomes "%2D", so "a-b" is sent as "a%2Db". The 200 shows the handler matched the
    // decoded id.
    for (const char ch : session) encoded += ch == '-' ? std::string("%2D") : std::string(1, ch);
    const Reply own = post_json(answers_path(encoded), R"({"answers":[]})", bearer(token));
    EXPECT_EQ(own.status, 200u) << own.body;
}

}  // namespace
}  // namespace quorvex
