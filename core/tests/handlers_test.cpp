/*
 * Drives the exam host's HTTP route handlers against a real migrated database in a temporary
 * directory. HandlersTest seeds students, an exam and questions with SQL, builds requests with or
 * without a JSON content type and bearer headers, and runs each handler coroutine to its end with
 * block_on. Replies sent as pieces are joined into body, so tests compare the exact bytes a client
 * gets. The tests cover the hall and health replies, sign-in and sign-up, the exam list, view and
 * start (refusal order, PIN, countdown, shuffle, the shared exam text), and autosave and submit
 * (session ownership, answer bounds and sizes, the write share, settling the status).
 */
#include "server/routes/handlers.hpp"

#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <regex>

#include <nlohmann/json.hpp>

#include "admin/hall.hpp"
#include "admin/reset.hpp"
#include "cloud/exam_store.hpp"
#include "db/json_forms.hpp"
#include "db/repo.hpp"
#include "db/rows.hpp"
#include "lib/timestamp.hpp"
#include "server/routes/api.hpp"
#include "save.hpp"
#include "shell.hpp"
#include "state.hpp"
#include "test_support.hpp"
#include "timekeeper.hpp"

using namespace quorvex;

namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;
using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// A migrated database with three students and one plain exam:
//   st1 "ada"   roster student, no optional fields
//   st2 "walk"  walk-in, not yet approved
//   st3 "grace" approved walk-in with every optional field
//   e1  enabled, 30 minutes, open window, stored PIN but none asked; b1, b2 objective
//       (option 1 correct, mark 1), b3 theory; totalMark 2
class HandlersTest : public ::testing::Test {
protected:
    // open_db returns a Result; an ASSERT here fails the test before any body runs on a missing
    // state.
    void SetUp() override {
        auto opened = open_db(dir.file("exam.db"), 2);
        ASSERT_TRUE(opened) << opened.error().full();
        state = std::make_shared<HostState>(std::move(*opened), dir.path() / "cbt-assets", 0);
        exec("INSERT INTO Student (id, email, username, firstName, lastName, classId, className, isPublic, approved, "
             "profileImageUrl) VALUES "
             "('st1', NULL, 'ada', 'Ada', 'Lovelace', NULL, NULL, 0, 1, NULL),"
             "('st2', NULL, 'walk', 'Walk', 'In', NULL, NULL, 1, 0, NULL),"
             "('st3', 'g@x.org', 'grace', 'Grace', 'Hopper', 'c1', 'JSS1', 1, 1, 'p.png')");
        // e1 stores a PIN but keeps hasPin at its default, so starting e1 asks for no PIN, as the
        // PIN test's last case expects.
        add_exam("e1", {{"pin", "'secret'"}});
        add_questions("e1", 2);
        // The third, theory question has no mark, so grading skips it, yet it counts toward the
        // three questions that answer_bound(3) is built on.
        exec("INSERT INTO OfflineExamQuestion (id, questionId, question, type, options, mark, examId) VALUES "
             "('e1-q3', 'b3', 'Why?', 'theory', '[]', NULL, 'e1')");
    }

    // An ASSERT inside a void helper returns only from the helper, so the calling test goes on and
    // reports its own failures too.
    void exec(const std::string& sql) {
        auto r = block_on(state->db.write([sql](sql::Connection& c) { return c.exec(sql); }));
        ASSERT_TRUE(r) << r.error().full();
    }

    // An exam open today with the given columns (values as SQL) replacing the defaults.
    void add_exam(const std::string& id, std::map<std::string, std::string> columns = {}) {
        // startDate 2000 and endDate 2999 keep the window open on any day the tests run.
        std::map<std::string, std::string> all{{"id", "'" + id + "'"},
                                               {"name", "'Exam " + id + "'"},
                                               {"startDate", "'2000-01-01'"},
                                               {"endDate", "'2999-12-31'"},
                                               {"duration", "30"},
                                               {"totalMark", "2"}};
        // Overrides are raw SQL, so text values carry their own quotes, as in "'p'"; the map keeps
        // keys sorted, and both loops below walk it in that same order, so names and values stay
        // paired.
        for (auto& [k, v] : columns) all[k] = v;
        std::string names, values;
        for (const auto& [k, v] : all) {
            names += (names.empty() ? "" : ",") + k;
            values += (values.empty() ? "" : ",") + v;
        }
        exec("INSERT INTO OfflineExam (" + names + ") VALUES (" + values + ")");
    }

    // Objective questions <exam>-q1.. with keys b1.. in stored order; option 1 is correct.
    void add_questions(const std::string& exam, int count) {
        // The options JSON marks only the second option (index 1) as correct, so an answer "1"
        // scores the question's mark of 1.
        for (int i = 1; i <= count; ++i)
            exec("INSERT INTO OfflineExamQuestion (id, questionId, question, type, options, mark, examId) VALUES ('" +
                 exam + "-q" + std::to_string(i) + "', 'b" + std::to_string(i) + "', 'Q?', 'objective', "
                 "'[{\"label\":\"a\"},{\"label\":\"b\",\"correct\":true}]', 1, '" + exam + "')");
    }

    // Every session belongs to st1; std::to_string writes the time left with six decimals, for
    // example 754.500000, which the column reads back as 754.5.
    void add_session(const std::string& id, const std::string& exam, const std::string& status, double time_left,
                     const std::string& answers = "[]") {
        exec("INSERT INTO OfflineExamSession (id, examId, studentId, timeStarted, timeLeft, lastSavedAt, status, "
             "answers, warningCount) VALUES ('" + id + "', '" + exam + "', 'st1', '2024-05-01T08:00:00+00:00', " +
             std::to_string(time_left) + ", '2024-05-01T08:00:00+00:00', '" + status + "', '" + answers + "', 0)");
    }

    // Counts journal rows so a refused save can be shown to have written nothing.
    std::int64_t journal_rows() {
        return *block_on(state->db.read([](sql::Connection& c) -> Result<std::int64_t> {
            auto stmt = c.prepare("SELECT COUNT(*) FROM AnswerJournal");
            if (!stmt) return fail(std::move(stmt.error()));
            return single_count(*stmt);
        }));
    }

    // A token of st1 bound to the session, as a start of e1 (three questions) would leave it.
    std::string owner_of(const std::string& session) {
        // Binds with answer_bound(3), the bound of e1's three questions, whichever exam the
        // session is for.
        std::string token = state->issue_session_token("st1");
        state->bind_token_session(token, session, answer_bound(3));
        return token;
    }

    // A plain request has no content type, so handlers that want JSON refuse it with 415.
    static HttpRequest request(std::string body = "", Headers headers = {}) {
        HttpRequest r;
        r.method = "POST";
        r.headers = std::move(headers);
        r.body = std::move(body);
        return r;
    }
    static HttpRequest json_request(std::string body, Headers headers = {}) {
        headers.emplace_back("content-type", "application/json");
        return request(std::move(body), std::move(headers));
    }
    static Headers bearer(const std::string& token) { return {{"authorization", "Bearer " + token}}; }

    // A reply sent as pieces is read as the one text it goes out as.
    static HttpResponse run(asio::awaitable<HttpResponse> task) {
        // The pieces are kept beside the joined body, so the shared-text test can compare where
        // the pieces point in memory.
        HttpResponse r = block_on(std::move(task));
        if (r.pieces) r.body = r.whole_body();
        return r;
    }

    HttpResponse start(const std::string& token, const std::string& exam, std::string body = "") {
        const HttpRequest r = request(std::move(body), bearer(token));
        return run(start_exam(state, r, exam));
    }
    HttpResponse autosave(const Headers& headers, const std::string& session, std::string body) {
        const HttpRequest r = json_request(std::move(body), headers);
        return run(autosave_answers(state, r, session));
    }
    HttpResponse submit(const Headers& headers, const std::string& session, std::string body = "{}") {
        const HttpRequest r = json_request(std::move(body), headers);
        return run(submit_session(state, r, session));
    }

    // NaN is returned on a failed read so any comparison against it fails as well.
    double session_extra_time(const std::string& id) {
        auto r = block_on(state->db.read([id](sql::Connection& c) -> Result<double> {
            auto stmt = c.prepare("SELECT extraTime FROM OfflineExamSession WHERE id = ?1");
            if (!stmt) return fail(std::move(stmt.error()));
            stmt->bind(1, id);
            return only_row(*stmt, [](const sql::Row& row) { return row.real("extraTime"); });
        }));
        EXPECT_TRUE(r) << r.error().full();
        return r ? *r : std::numeric_limits<double>::quiet_NaN();
    }

    ExamSession session(const std::string& id) {
        auto s = block_on(load_session(state->db, id));
        EXPECT_TRUE(s && *s);
        return **s;
    }
    std::optional<Student> student(const std::string& username) {
        return *block_on(state->db.read([username](sql::Connection& c) { return student_by_username_query(c, username); }));
    }

    test::TempDir dir;
    std::shared_ptr<HostState> state;
};

// nlohmann's dump gives the escaping the handlers' refusals are expected to match byte for byte.
std::string error_body(const std::string& message) { return Json{{"error", message}}.dump(); }

void expect_refusal(const HttpResponse& r, unsigned status, const std::string& message) {
    EXPECT_EQ(r.status, status) << r.body;
    EXPECT_EQ(r.body, error_body(message));
    EXPECT_EQ(r.header("content-type"), "application/json");
}

// ---- hall and health ----

TEST_F(HandlersTest, HallReplyIsWrittenKeyByKeyAndFollowsTheHall) {
    // The hall id is read first because the reply must echo it; message is null until one is set.
    const std::string id = state->hall().hallId;
    HttpResponse before = run(hall_status(state));
    EXPECT_EQ(before.status, 200u);
    EXPECT_EQ(before.header("content-type"), "application/json");
    EXPECT_EQ(before.body, R"({"hallId":")" + id + R"(","message":null,"open":true,"publicSignup":false})");

    // The quotes inside the message must come back escaped in the reply.
    state->update_hall([](HallState& h) {
        h.message = "Pens \"down\"";
        h.open = false;
        h.publicSignup = true;
    });
    EXPECT_EQ(run(hall_status(state)).body,
              R"({"hallId":")" + id + R"(","message":"Pens \"down\"","open":false,"publicSignup":true})");
}

TEST_F(HandlersTest, HealthReplyNamesTheHallAndTheHostTime) {
    const HttpResponse r = run(health_check(state));
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.header("content-type"), "application/json");
    // The keys are in a fixed order, uptimeSecs is whole seconds, and hostTime must survive a
    // parse and format round trip unchanged, which holds only for text in the form format_rfc3339
    // writes.
    const std::regex form(R"re(\{"hallId":"([^"]+)","hostTime":"([^"]+)","ok":true,"uptimeSecs":\d+,"version":"2\.1\.2"\})re");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(r.body, m, form)) << r.body;
    EXPECT_EQ(m[1], state->hall().hallId);
    auto host_time = parse_rfc3339(m[2].str());
    ASSERT_TRUE(host_time);
    EXPECT_EQ(format_rfc3339(*host_time), m[2].str());
}

// ---- sign-in ----

TEST_F(HandlersTest, SignInRefusalsComeInTheirOrder) {
    // The first case shows the locked hall is checked before the username; the next three show the
    // username is matched exactly, with no case folding or trimming.
    const struct {
        const char* name;
        std::string body;
        bool hall_open;
        unsigned status;
        std::string message;
    } cases[] = {
        {"hall locked beats an unknown name", R"({"username":"nobody"})", false, 403, "Hall is locked"},
        {"case differs", R"({"username":"Ada"})", true, 401, "Unknown username"},
        {"trailing space", R"({"username":"ada "})", true, 401, "Unknown username"},
        {"empty", R"({"username":""})", true, 401, "Unknown username"},
        {"walk-in awaiting approval", R"({"username":"walk","pin":"1"})", true, 403,
         "Your sign-up is pending invigilator approval"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The hall state persists across cases, so each case sets it afresh.
        state->update_hall([&](HallState& h) { h.open = c.hall_open; });
        const HttpRequest r = json_request(c.body);
        expect_refusal(run(identify_student(state, r)), c.status, c.message);
    }
}

// A request with no JSON content type gets the plain-text 415 even with the hall locked, so the
// body type is checked first.
TEST_F(HandlersTest, SignInBodyIsRefusedBeforeTheHallIsLookedAt) {
    state->update_hall([](HallState& h) { h.open = false; });
    const HttpRequest r = request(R"({"username":"ada"})");
    const HttpResponse refused = run(identify_student(state, r));
    EXPECT_EQ(refused.status, 415u);
    EXPECT_EQ(refused.body, "Expected request with `Content-Type: application/json`");
}

TEST_F(HandlersTest, SignInIssuesATokenAndSendsTheStudentForm) {
    // The student form leaves out optional fields that are null (ada) and writes them when set
    // (grace), keys in a fixed order.
    const struct {
        std::string username;
        std::string student;
    } cases[] = {
        {"ada", R"({"id":"st1","username":"ada","firstName":"Ada","lastName":"Lovelace","isPublic":false,"approved":true})"},
        {"grace", R"({"id":"st3","email":"g@x.org","username":"grace","firstName":"Grace","lastName":"Hopper",)"
                  R"("classId":"c1","className":"JSS1","isPublic":true,"approved":true,"profileImageUrl":"p.png"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.username);
        const HttpRequest r = json_request(R"({"username":")" + c.username + R"("})");
        // Signing in twice with the same name gives two different tokens, and neither retires the
        // other.
        const HttpResponse first = run(identify_student(state, r));
        const HttpResponse second = run(identify_student(state, r));
        ASSERT_EQ(first.status, 200u) << first.body;
        const std::string token = Json::parse(first.body).at("token");
        EXPECT_EQ(first.body, R"({"token":")" + token + R"(","student":)" + c.student + "}");

        // Each sign-in holds its own token; both stay valid.
        const std::string other = Json::parse(second.body).at("token");
        EXPECT_NE(token, other);
        EXPECT_TRUE(state->student_by_token(token));
        EXPECT_TRUE(state->student_by_token(other));
    }
}

TEST_F(HandlersTest, SignInReadFailureIsAnInternalError) {
    // With the table gone the lookup fails and becomes a 500 with a non-empty message, not an
    // unknown-name refusal.
    exec("DROP TABLE Student");
    const HttpRequest r = json_request(R"({"username":"ada"})");
    const HttpResponse refused = run(identify_student(state, r));
    EXPECT_EQ(refused.status, 500u);
    EXPECT_NE(Json::parse(refused.body).at("error").get<std::string>(), "");
}

// ---- sign-up ----

TEST_F(HandlersTest, SignUpRefusals) {
    const std::string taken = "That username is already taken — choose another";
    // Closed sign-up is checked before the fields; blank means empty once whitespace, including a
    // no-break space, is trimmed; the taken check compares the trimmed name.
    const struct {
        const char* name;
        bool public_signup;
        std::string body;
        unsigned status;
        std::string message;
    } cases[] = {
        {"closed", false, R"({"username":"new","firstName":"New","lastName":"One"})", 403,
         "Public sign-up is not open for this hall"},
        {"blank username", true, R"({"username":" \t ","firstName":"New","lastName":"One"})", 400,
         "Username and first name are required"},
        {"blank first name", true, R"({"username":"new","firstName":"\u00a0","lastName":"One"})", 400,
         "Username and first name are required"},
        {"taken", true, R"({"username":"ada","firstName":"Other","lastName":"Ada"})", 409, taken},
        {"taken once trimmed", true, R"({"username":"  ada ","firstName":"Other","lastName":"Ada"})", 409, taken},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        state->update_hall([&](HallState& h) { h.publicSignup = c.public_signup; });
        const HttpRequest r = json_request(c.body);
        expect_refusal(run(student_signup(state, r)), c.status, c.message);
    }
    // None of the refused cases may have stored the new student.
    EXPECT_FALSE(student("new"));
}

// Sign-up depends only on publicSignup; the locked hall is set here to show it is ignored.
TEST_F(HandlersTest, SignUpStoresATrimmedPendingWalkIn) {
    state->update_hall([](HallState& h) {
        h.publicSignup = true;
        h.open = false;  // not consulted
    });
    // The username loses its spaces but keeps its case; empty lastName and email are stored as
    // empty strings, not as nulls.
    const HttpRequest r = json_request(R"({"username":"  MixedCase ","firstName":" Ola ","lastName":"","email":""})");
    const HttpResponse ok = run(student_signup(state, r));
    EXPECT_EQ(ok.status, 200u);
    EXPECT_EQ(ok.body, R"({"ok":true,"pending":true})");

    const auto stored = student("MixedCase");
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->firstName, "Ola");
    EXPECT_EQ(stored->lastName, "");
    EXPECT_EQ(stored->email, "");
    EXPECT_TRUE(stored->isPublic);
    EXPECT_FALSE(stored->approved);
    EXPECT_EQ(stored->id.size(), 36u);

    // Until approved, signing in is refused.
    state->update_hall([](HallState& h) { h.open = true; });
    const HttpRequest sign_in = json_request(R"({"username":"MixedCase"})");
    expect_refusal(run(identify_student(state, sign_in)), 403, "Your sign-up is pending invigilator approval");
}

// A failed insert is reported as a taken name with 409 rather than as a 500.
TEST_F(HandlersTest, SignUpWriteFailureReadsAsTaken) {
    state->update_hall([](HallState& h) { h.publicSignup = true; });
    exec("DROP TABLE Student");
    const HttpRequest r = json_request(R"({"username":"new","firstName":"New","lastName":"One"})");
    expect_refusal(run(student_signup(state, r)), 409, "That username is already taken — choose another");
}

// ---- exam list and view ----

TEST_F(HandlersTest, ExamRoutesReadTheTokenFromTheHeaders) {
    // The token is issued but bound to no session, which the three routes below accept.
    const std::string token = state->issue_session_token("st1");
    const struct {
        const char* name;
        Headers headers;
        unsigned status;
        std::string message;
    } cases[] = {
        {"no header", {}, 401, "Missing session token"},
        {"empty bearer is present", {{"authorization", "Bearer "}}, 401, "Invalid session token"},
        {"lower-case bearer without fallback", {{"authorization", "bearer " + token}}, 401, "Missing session token"},
        {"lower-case bearer falls back", {{"authorization", "bearer x"}, {"x-session-token", token}}, 200, ""},
        {"unknown token", {{"authorization", "Bearer x"}}, 401, "Invalid session token"},
        {"x-session-token is not trimmed", {{"x-session-token", " " + token + " "}}, 401, "Invalid session token"},
        {"bearer is trimmed", {{"authorization", "Bearer   " + token + "  "}}, 200, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const HttpRequest r = request("", c.headers);
        // List, view and start read the token by the same rules; starting e1 succeeds because it
        // asks for no PIN.
        const HttpResponse replies[] = {run(list_student_exams(state, r)), run(get_student_exam(state, r, "e1")),
                                        run(start_exam(state, r, "e1"))};
        for (const auto& reply : replies) {
            if (c.status == 200)
                EXPECT_EQ(reply.status, 200u) << reply.body;
            else
                expect_refusal(reply, c.status, c.message);
        }
    }
}

// Left out: the disabled exam, the one whose window ended, the one st1 already submitted, and the
// one assigned only to st3; the PIN-protected exam is listed, without its PIN.
TEST_F(HandlersTest, ListHoldsOnlyExamsTheStudentMaySitNowWithoutPins) {
    add_exam("newer", {{"startDate", "'2001-01-01'"}, {"hasPin", "1"}, {"pin", "'p'"}});
    add_exam("disabled", {{"enabled", "0"}});
    add_exam("over", {{"endDate", "'2001-01-01'"}});
    add_exam("done");
    add_session("s-done", "done", "auto_submitted", 0);
    add_exam("others", {});
    exec("INSERT INTO _OfflineExamToStudent (A, B) VALUES ('others', 'st3')");

    const HttpRequest r = request("", bearer(state->issue_session_token("st1")));
    const HttpResponse list = run(list_student_exams(state, r));
    ASSERT_EQ(list.status, 200u) << list.body;
    std::vector<std::string> ids;
    for (const auto& exam : Json::parse(list.body)) {
        ids.push_back(exam.at("id"));
        EXPECT_FALSE(exam.contains("pin"));
        EXPECT_TRUE(exam.at("questions").empty());
    }
    // The exam with the later startDate comes first in this list.
    EXPECT_EQ(ids, (std::vector<std::string>{"newer", "e1"}));
}

// The view needs only a valid token: a disabled, pinned, ended exam is sent even with the hall
// locked, without its PIN or answer key.
TEST_F(HandlersTest, ViewSendsAnyStoredExamWithoutItsAnswerKey) {
    add_exam("off", {{"enabled", "0"}, {"hasPin", "1"}, {"pin", "'p'"}, {"endDate", "'2001-01-01'"}});
    add_questions("off", 2);
    state->update_hall([](HallState& h) { h.open = false; });
    const HttpRequest r = request("", bearer(state->issue_session_token("st1")));

    const HttpResponse view = run(get_student_exam(state, r, "off"));
    ASSERT_EQ(view.status, 200u) << view.body;
    const Json exam = Json::parse(view.body);
    EXPECT_EQ(exam.at("id"), "off");
    EXPECT_FALSE(exam.contains("pin"));
    EXPECT_EQ(exam.at("questions").size(), 2u);
    EXPECT_EQ(view.body.find("\"correct\""), std::string::npos);

    // An unknown id, an empty one and a 100000-character one all get the same 400.
    for (const std::string& id : std::vector<std::string>{"missing", "", std::string(100000, 'x')})
        expect_refusal(run(get_student_exam(state, r, id)), 400, "Exam not found");
}

// ---- exam start ----

TEST_F(HandlersTest, StartChecksRunInTheirOrder) {
    // Each case passes every earlier check and fails the next: token, student, hall, exam,
    // enabled, PIN, then the earlier submission. "off" with a wrong PIN shows enabled is checked
    // before the PIN, and "done" with the right PIN reaches the submitted check.
    add_exam("off", {{"enabled", "0"}, {"hasPin", "1"}, {"pin", "'Ab12'"}});
    add_exam("done", {{"hasPin", "1"}, {"pin", "'Ab12'"}});
    add_session("s-done", "done", "submitted", 0);
    const std::string token = state->issue_session_token("st1");
    const struct {
        const char* name;
        Headers headers;
        bool hall_open;
        std::string exam;
        std::string body;
        unsigned status;
        std::string message;
    } cases[] = {
        {"token", {}, false, "missing", "", 401, "Missing session token"},
        {"student", bearer("unknown"), false, "missing", "", 401, "Invalid session token"},
        {"hall", bearer(token), false, "missing", "", 403, "Hall is locked"},
        {"exam", bearer(token), true, "missing", "", 400, "Exam not found"},
        {"enabled", bearer(token), true, "off", R"({"pin":"wrong"})", 400, "This exam is disabled"},
        {"pin", bearer(token), true, "done", R"({"pin":"wrong"})", 403, "Incorrect exam PIN"},
        {"submitted", bearer(token), true, "done", R"({"pin":"Ab12"})", 409, "You have already submitted this exam."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        state->update_hall([&](HallState& h) { h.open = c.hall_open; });
        const HttpRequest r = request(c.body, c.headers);
        expect_refusal(run(start_exam(state, r, c.exam)), c.status, c.message);
    }
    // None of the refusals started a countdown for the submitted session.
    EXPECT_FALSE(state->session_remaining_secs("s-done"));
}

// The stored PIN " Ab12 " is trimmed, and so is the one sent; the match is case-sensitive. An
// empty, non-JSON or null PIN is refused, while a JSON array holding the PIN is accepted.
TEST_F(HandlersTest, StartPinIsComparedTrimmedAndCaseSensitively) {
    add_exam("locked", {{"hasPin", "1"}, {"pin", "' Ab12 '"}});
    // hasPin with no stored PIN refuses every PIN, blank ones included.
    add_exam("no-stored-pin", {{"hasPin", "1"}});
    const std::string token = state->issue_session_token("st1");
    const struct {
        std::string exam;
        std::string body;
        bool accepted;
    } cases[] = {
        {"locked", "", false},
        {"locked", "not json", false},
        {"locked", R"({"pin":null})", false},
        {"locked", R"({"pin":"ab12"})", false},
        {"locked", R"({"pin":"Ab12"})", true},
        {"locked", "{\"pin\":\"  Ab12\\t\"}", true},
        {"locked", R"(["Ab12"])", true},
        {"no-stored-pin", R"({"pin":""})", false},
        {"no-stored-pin", R"({"pin":" "})", false},
        {"e1", "", true},  // a stored PIN is not asked for when hasPin is false
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.exam + " " + c.body);
        const HttpResponse r = start(token, c.exam, c.body);
        if (c.accepted)
            EXPECT_EQ(r.status, 200u) << r.body;
        else
            expect_refusal(r, 403, "Incorrect exam PIN");
    }
}

TEST_F(HandlersTest, StartCreatesASessionAndBindsTheToken) {
    const std::string token = state->issue_session_token("st1");
    const HttpResponse r = start(token, "e1");
    ASSERT_EQ(r.status, 200u) << r.body;
    EXPECT_EQ(r.header("content-type"), "application/json");

    const OrderedJson reply = OrderedJson::parse(r.body);
    std::vector<std::string> keys;
    for (const auto& item : reply.items()) keys.push_back(item.key());
    // The reply keys come in this fixed order; 1800 is e1's 30 minutes in seconds.
    EXPECT_EQ(keys, (std::vector<std::string>{"sessionId", "exam", "hostTime", "remainingSecs", "answers", "isResume"}));
    EXPECT_EQ(reply.at("remainingSecs"), 1800.0);
    EXPECT_EQ(reply.at("answers"), OrderedJson::array());
    EXPECT_EQ(reply.at("isResume"), false);
    EXPECT_EQ(reply.at("exam").at("questions").size(), 3u);
    // The reply may carry no PIN, no answer key and no marks.
    for (const char* secret : {"\"pin\"", "\"correct\"", "isCorrect", "\"score\""})
        EXPECT_EQ(r.body.find(secret), std::string::npos) << secret;

    const std::string id = reply.at("sessionId");
    EXPECT_EQ(id.size(), 36u);
    const ExamSession s = session(id);
    const std::string host_time = reply.at("hostTime");
    EXPECT_EQ(s.examId, "e1");
    EXPECT_EQ(s.studentId, "st1");
    EXPECT_EQ(s.status, SessionStatus::in_progress);
    EXPECT_EQ(s.timeLeft, 1800.0);
    // timeStarted and lastSavedAt equal the hostTime sent, and expectedEndTime lies 1800 seconds
    // after it.
    EXPECT_EQ(s.timeStarted, host_time);
    EXPECT_EQ(s.lastSavedAt, host_time);
    EXPECT_EQ(s.expectedEndTime, format_rfc3339(*parse_rfc3339(host_time) + std::chrono::seconds(1800)));
    EXPECT_EQ(s.warningCount, 0);
    EXPECT_EQ(s.totalScore, std::nullopt);

    // A start binds the token, starts the live countdown and marks the student in progress for the
    // monitor.
    EXPECT_TRUE(state->token_owns_session(token, id));
    EXPECT_TRUE(state->session_remaining_secs(id));
    const auto presence = state->monitor.lookup("st1");
    ASSERT_TRUE(presence);
    EXPECT_EQ(presence->status, presence_in_progress);
}

// The stored answer carries isCorrect and score, which the resume must drop while keeping
// resources; the stored session s1 is reused, not replaced.
TEST_F(HandlersTest, StartResumesTheStoredSessionWithoutItsMarks) {
    add_session("s1", "e1", "in_progress", 900,
                R"([{"questionId":"b1","answer":"1","isCorrect":true,"score":1,"resources":["r.png"]}])");
    const HttpResponse r = start(state->issue_session_token("st1"), "e1");
    ASSERT_EQ(r.status, 200u) << r.body;
    const Json reply = Json::parse(r.body);
    EXPECT_EQ(reply.at("sessionId"), "s1");
    EXPECT_EQ(reply.at("answers"), Json::parse(R"([{"questionId":"b1","answer":"1","resources":["r.png"]}])"));
    EXPECT_EQ(reply.at("isResume"), true);
}

// A refused start of another exam leaves the token bound to the session it already had.
TEST_F(HandlersTest, SubmittedSessionIsNotRestartedAndTheTokenKeepsItsSession) {
    add_exam("done");
    add_session("s-done", "done", "auto_submitted", 0);
    const std::string token = state->issue_session_token("st1");
    const HttpResponse first = start(token, "e1");
    ASSERT_EQ(first.status, 200u);
    const std::string bound = Json::parse(first.body).at("sessionId");

    expect_refusal(start(token, "done"), 409, "You have already submitted this exam.");
    EXPECT_TRUE(state->token_owns_session(token, bound));
    EXPECT_FALSE(state->token_owns_session(token, "s-done"));
}

// One start of e1 over a stored session s1, with or without a live timer.
struct TimerCase {
    const char* name;
    std::string status;
    double stored;
    std::optional<double> live;
    double expected;  // the upper bound when a live timer runs
    double extra = 0;  // extra time the row remembers
};

class HandlersStartTimer : public HandlersTest, public ::testing::WithParamInterface<TimerCase> {};

// The UPDATE has no WHERE, but s1 is the only session row here.
TEST_P(HandlersStartTimer, CountdownFollowsTheResumeRule) {
    const TimerCase& c = GetParam();
    add_session("s1", "e1", c.status, c.stored);
    exec("UPDATE OfflineExamSession SET extraTime = " + std::to_string(c.extra));
    if (c.live) state->set_session_timer("s1", *c.live);

    const HttpResponse r = start(state->issue_session_token("st1"), "e1");
    ASSERT_EQ(r.status, 200u) << r.body;
    const double remaining = Json::parse(r.body).at("remainingSecs");
    // A live timer keeps counting down, so its figure is checked between the bound and 100 seconds
    // below it.
    if (c.live) {
        EXPECT_LE(remaining, c.expected);
        EXPECT_GT(remaining, c.expected - 100);
    } else {
        EXPECT_EQ(remaining, c.expected);
    }
    const auto timer = state->session_remaining_secs("s1");
    ASSERT_TRUE(timer);
    EXPECT_LE(*timer, c.expected);
    // The stored row is never changed by a start.
    EXPECT_EQ(session("s1").status, session_status_from_text(c.status));
    EXPECT_EQ(session("s1").timeLeft, c.stored);
}

INSTANTIATE_TEST_SUITE_P(
    Handlers, HandlersStartTimer,
    ::testing::Values(TimerCase{"ResumesStoredTime", "in_progress", 754.5, std::nullopt, 754.5},
                      TimerCase{"CapsStoredTimeAtTheExamLength", "in_progress", 2400, std::nullopt, 1800},
                      // 20 minutes given with 25 of 30 left
                      TimerCase{"KeepsExtraTimePastTheLength", "in_progress", 2700, std::nullopt, 2700, 1200},
                      TimerCase{"CapsAtTheLengthAndTheExtraTime", "in_progress", 3600, std::nullopt, 3000, 1200},
                      TimerCase{"TimeTakenAwayKeepsTheLengthAsCap", "in_progress", 2400, std::nullopt, 1800, -600},
                      TimerCase{"NegativeStoredTimeIsZero", "in_progress", -5, std::nullopt, 0},
                      TimerCase{"NotStartedGetsTheFullLength", "not_started", 100, std::nullopt, 1800},
                      TimerCase{"AbandonedGetsTheFullLength", "abandoned", 100, std::nullopt, 1800},
                      TimerCase{"LiveTimerIsKept", "in_progress", 1500, 500.0, 500}),
    [](const auto& info) { return std::string(info.param.name); });

// Ten minutes left of a fifteen-minute exam, then a run of the console's extensions, cuts
// and resets: a resume after a restart gives what the row holds. Extra time is remembered as
// given (an hour taken by mistake stops the countdown at 0, and putting it back is what was
// given), and a reset's time left is all the row holds, so a cut that it undid no longer
// lowers the resume's cap. A reset to minutes below 0 is refused and changes nothing.
TEST_F(HandlersTest, AResumeAfterARestartKeepsWhatTheConsoleLeftTheRow) {
    // The console actions a scenario applies to a session, in order.
    struct Step {
        enum Kind { extend, reset, reset_keeping, run_out, reset_refused } kind;
        double minutes = 0;
    };
    const auto extend = [](double m) { return Step{Step::extend, m}; };
    const auto reset = [](double m) { return Step{Step::reset, m}; };
    const Step reset_keeping{Step::reset_keeping};
    const Step run_out{Step::run_out};  // the countdown's submission of a session at 0
    const auto refused = [](double m) { return Step{Step::reset_refused, m}; };
    // After a reset the remembered extra time is the reset's time left minus the 900-second
    // length. "ten more past the length, then reset to five": 300 - 900 = -600 and a resume of
    // 300; "five taken, reset to fifteen, ten more": 900 - 900 + 600 = 600 and a resume of 900 +
    // 600 = 1500.
    const struct {
        const char* name;
        std::vector<Step> steps;
        double extra;   // the extra time the row remembers
        double resume;  // the countdown of the start after the restart
    } scenarios[] = {
        {"an hour taken by mistake and put back with ten more", {extend(-60), extend(60), extend(10)}, 3600, 4200},
        {"five taken and put back", {extend(-5), extend(5)}, 0, 600},
        {"ten given and five taken", {extend(10), extend(-5)}, 300, 900},
        {"five taken, reset to fifteen, ten more", {extend(-5), reset(15), extend(10)}, 600, 1500},
        {"five taken, reset keeping the time left, ten more", {extend(-5), reset_keeping, extend(10)}, 0, 900},
        {"cut to 0 and submitted, reset to fifteen, ten more",
         {extend(-60), run_out, reset(15), extend(10)}, 600, 1500},
        {"ten more past the length, then reset to five", {extend(10), reset(5)}, -600, 300},
        {"reset to five, then twenty more", {reset(5), extend(20)}, 600, 1500},
        {"reset to minus ten refused, then twenty more", {refused(-10), extend(20)}, 1200, 1800},
        {"five taken, reset to minus ten refused, reset to 0, twenty more",
         {extend(-5), refused(-10), reset(0), extend(20)}, 300, 1200},
    };
    struct Case {
        std::string name, exam, session;
        double extra, resume;
        bool timed;  // a countdown ran meanwhile, so its figures are a little less
    };
    std::vector<Case> cases;
    // admin actions reach the host through a Shell; store_host hands it this state, and the cloud
    // address is never contacted here.
    auto shell = std::make_shared<Shell>("http://cloud.invalid");
    shell->store_host(RunningHost{{}, std::nullopt, {}, state});
    // Every scenario runs twice, with and without a live countdown, each on its own exam xN and
    // session sN so that no case touches another.
    for (const bool live : {true, false})
        for (const auto& s : scenarios) {
            const std::string n = std::to_string(cases.size());
            Case c{std::string(live ? "live: " : "stored: ") + s.name, "x" + n, "s" + n, s.extra, s.resume, live};
            SCOPED_TRACE(c.name);
            // Fifteen minutes is 900 seconds of length, and each session starts with 600 seconds
            // left.
            add_exam(c.exam, {{"duration", "15"}});
            add_session(c.session, c.exam, "in_progress", 600);
            if (live) state->set_session_timer(c.session, 600);
            for (const Step& step : s.steps) {
                SCOPED_TRACE(std::to_string(static_cast<int>(step.kind)) + " " + std::to_string(step.minutes));
                // done starts as a success, so the run_out and refused steps, which leave it
                // alone, pass the check after the switch.
                Result<std::string> done = std::string("null");
                switch (step.kind) {
                    case Step::extend: done = test::answered(admin::extend_time(shell, c.session, step.minutes)); break;
                    case Step::reset: done = test::answered(admin::reset_session(shell, c.session, step.minutes)); break;
                    case Step::reset_keeping:
                        done = test::answered(admin::reset_session(shell, c.session, std::nullopt));
                        break;
                    case Step::run_out:
                        // The countdown's own submission at zero, after which the next reset has
                        // to reopen the session.
                        test::run_to_end(auto_submit_session(state, c.session));
                        ASSERT_EQ(session(c.session).status, SessionStatus::auto_submitted);
                        break;
                    case Step::reset_refused: {
                        // A reset to minutes below zero comes back as an error with the console's
                        // text, and the checks after the scenario show it changed nothing.
                        const auto refusal = test::answered(admin::reset_session(shell, c.session, step.minutes));
                        ASSERT_FALSE(refusal);
                        EXPECT_EQ(refusal.error().message(), admin::reset_negative_text);
                        break;
                    }
                }
                ASSERT_TRUE(done) << done.error().full();
                // A reset starts a countdown of its own.
                c.timed = c.timed || step.kind == Step::reset || step.kind == Step::reset_keeping;
            }
            // Only a broken host takes a minute over it all.
            EXPECT_NEAR(session_extra_time(c.session), c.extra, c.timed ? 60 : 0);
            // A countdown may have run for a moment, so the row's time left is allowed up to 60
            // seconds below the expected resume.
            EXPECT_LE(session(c.session).timeLeft, c.resume);
            EXPECT_GT(session(c.session).timeLeft, c.resume - 60);
            cases.push_back(std::move(c));
        }

    // The program ends and a new one starts on the same database, with no live countdowns.
    shell.reset();
    state.reset();
    auto reopened = open_db(dir.file("exam.db"), 2);
    ASSERT_TRUE(reopened) << reopened.error().full();
    state = std::make_shared<HostState>(std::move(*reopened), dir.path() / "cbt-assets", 0);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const HttpResponse r = start(state->issue_session_token("st1"), c.exam);
        ASSERT_EQ(r.status, 200u) << r.body;
        const double remaining = Json::parse(r.body).at("remainingSecs");
        const double row = session(c.session).timeLeft;
        // With no live timer, the resume's countdown is exactly the row's time left, with zero as
        // the floor.
        EXPECT_EQ(remaining, std::max(row, 0.0)) << "the resume gives what the row holds";
        if (c.timed) {
            EXPECT_LE(remaining, c.resume);
            EXPECT_GT(remaining, c.resume - 60);
        } else {
            EXPECT_EQ(remaining, c.resume);
        }
    }
}

// A zero or negative duration, the int64 minimum included, gives a zero length with the end equal
// to the start; the int64 maximum gives a finite length above 1e9 seconds with the end after the
// start.
TEST_F(HandlersTest, StartLengthIsBoundedForOddDurations) {
    const struct {
        std::int64_t minutes;
        bool zero;
    } cases[] = {{0, true}, {-3, true}, {std::numeric_limits<std::int64_t>::max(), false},
                 {std::numeric_limits<std::int64_t>::min(), true}};
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.minutes);
        const std::string exam = "d" + std::to_string(n++);
        add_exam(exam, {{"duration", std::to_string(c.minutes)}});
        const HttpResponse r = start(state->issue_session_token("st1"), exam);
        ASSERT_EQ(r.status, 200u) << r.body;
        const Json reply = Json::parse(r.body);
        const double remaining = reply.at("remainingSecs");
        const ExamSession s = session(reply.at("sessionId"));
        EXPECT_EQ(s.timeLeft, remaining);
        ASSERT_TRUE(s.expectedEndTime);
        auto end = parse_rfc3339(*s.expectedEndTime);
        auto begin = parse_rfc3339(s.timeStarted);
        ASSERT_TRUE(end && begin);
        if (c.zero) {
            EXPECT_EQ(remaining, 0.0);
            EXPECT_EQ(*end, *begin);
        } else {
            EXPECT_TRUE(std::isfinite(remaining));
            EXPECT_GT(remaining, 1e9);
            EXPECT_GT(*end, *begin);
        }
    }
}

// The stored session "fixed-session" fixes the shuffle, so two starts give the same order, and
// options keep their stored order without their correct flags.
TEST_F(HandlersTest, ShuffledExamTakesTheOrderOfItsSessionId) {
    add_exam("mix", {{"shuffleCBTQuestions", "1"}});
    add_questions("mix", 6);
    add_session("fixed-session", "mix", "in_progress", 600);
    const std::string token = state->issue_session_token("st1");

    auto order = [&] {
        const HttpResponse r = start(token, "mix");
        EXPECT_EQ(r.status, 200u) << r.body;
        const Json reply = Json::parse(r.body);
        std::vector<std::string> ids;
        for (const auto& q : reply.at("exam").at("questions")) {
            ids.push_back(q.at("id"));
            EXPECT_EQ(q.at("options"), Json::parse(R"([{"label":"a"},{"label":"b"}])"));
        }
        return ids;
    };
    // The order this session id yields, checked twice to show it does not change between starts.
    const std::vector<std::string> expected{"mix-q5", "mix-q6", "mix-q3", "mix-q1", "mix-q4", "mix-q2"};
    EXPECT_EQ(order(), expected);
    EXPECT_EQ(order(), expected);
}

// ---- the exam's shared text ----

// The view and the start send the exam as pieces of one text built for it, byte for byte
// what the whole exam used to be written as: in stored order, or in the session's.
TEST_F(HandlersTest, PiecedRepliesAreTheWholeTextTheyReplace) {
    // The subject name's quotes and the instruction's line break make the pieced text prove its
    // escaping matches the whole-exam writer.
    exec("INSERT INTO Subject (id, name) VALUES ('sub', 'Physics \"1\"')");
    add_exam("mix", {{"shuffleCBTQuestions", "1"}, {"subjectId", "'sub'"}, {"instruction", "'Read\nall'"}});
    add_questions("mix", 6);
    add_session("fixed-session", "mix", "in_progress", 600,
                R"([{"questionId":"b1","answer":"1","isCorrect":true,"score":1}])");
    // The exam as a reply used to write it: loaded whole, PIN and answer key removed,
    // questions in the order of their ids (none: as stored).
    const auto whole_exam = [&](const std::string& id, const std::vector<std::string>& order) {
        // load_exam returns a Result holding an optional; both must be present before the copy.
        auto loaded = block_on(load_exam(state->db, id));
        EXPECT_TRUE(loaded && *loaded);
        Exam exam = **loaded;
        exam.pin.reset();
        std::vector<Question> questions = exam.questions;
        if (!order.empty()) {
            questions.clear();
            for (const auto& q_id : order)
                for (const auto& q : exam.questions)
                    if (q.id == q_id) questions.push_back(q);
        }
        for (auto& q : questions)
            for (auto& o : q.options) o.correct = false;
        exam.questions = std::move(questions);
        return exam_to_json(exam);
    };
    // e1 is a fresh start in stored order with no answers; mix resumes fixed-session in its
    // shuffled order, and its stored marks must not reach the reply.
    const struct {
        std::string exam;
        std::vector<std::string> order;  // the session's
        std::string answers;
        bool resume;
    } cases[] = {
        {"e1", {}, "[]", false},
        {"mix", {"mix-q5", "mix-q6", "mix-q3", "mix-q1", "mix-q4", "mix-q2"}, R"([{"questionId":"b1","answer":"1"}])",
         true},
    };
    const std::string token = state->issue_session_token("st1");
    const HttpRequest r = request("", bearer(token));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.exam);
        const HttpResponse view = run(get_student_exam(state, r, c.exam));
        ASSERT_EQ(view.status, 200u) << view.body;
        // The view sends the exam in stored order, byte for byte the whole-exam text.
        EXPECT_EQ(view.body, whole_exam(c.exam, {}));

        const HttpResponse started = start(token, c.exam);
        ASSERT_EQ(started.status, 200u) << started.body;
        const Json reply = Json::parse(started.body);
        // The start reply is rebuilt with the reply's own session id, host time and countdown, and
        // the exam and answers written whole, so only the exam's bytes are under test.
        JsonWriter w;
        w.begin_object();
        w.key("sessionId").string(reply.at("sessionId").get<std::string>());
        w.key("exam").written(whole_exam(c.exam, c.order));
        w.key("hostTime").string(reply.at("hostTime").get<std::string>());
        w.key("remainingSecs").real(reply.at("remainingSecs").get<double>());
        w.key("answers").written(c.answers);
        w.key("isResume").boolean(c.resume);
        w.end_object();
        EXPECT_EQ(started.body, w.take());

        // Built once: a later view, and the start's exam, send the same bytes of memory.
        const HttpResponse again = run(get_student_exam(state, r, c.exam));
        // Piece 0 of a view and piece 1 of a start, the one after the sessionId prefix, point to
        // the same memory: the text was built once and shared.
        ASSERT_TRUE(view.pieces && again.pieces && started.pieces);
        EXPECT_EQ(again.pieces->piece(0).data(), view.pieces->piece(0).data());
        EXPECT_EQ(started.pieces->piece(1).data(), view.pieces->piece(0).data());
    }
}

// Whatever stores an exam has the next view send it anew: the exam's own re-download, and
// another exam's download renaming the subject both belong to.
TEST_F(HandlersTest, AStoredChangeIsSentOnTheNextView) {
    // e1 and e2 share the subject, so storing e2 with a renamed subject has to change e1's view.
    exec("INSERT INTO Subject (id, name) VALUES ('sub', 'Physics')");
    exec("UPDATE OfflineExam SET subjectId = 'sub' WHERE id = 'e1'");
    add_exam("e2", {{"subjectId", "'sub'"}});
    const HttpRequest r = request("", bearer(state->issue_session_token("st1")));
    const auto view = [&] {
        const HttpResponse v = run(get_student_exam(state, r, "e1"));
        EXPECT_EQ(v.status, 200u) << v.body;
        const Json exam = Json::parse(v.body);
        return exam.at("name").get<std::string>() + " / " + exam.at("subject").at("name").get<std::string>() + " / " +
               std::to_string(exam.at("questions").size());
    };
    const struct {
        const char* name;
        std::string stored;  // the exam downloaded
        std::function<void(Exam&)> change;
        std::string seen;  // in the view of e1 after
    } cases[] = {
        {"re-download", "e1",
         [](Exam& e) {
             e.name = "Renamed";
             e.questions.pop_back();
         },
         "Renamed / Physics / 2"},
        {"subject renamed", "e2", [](Exam& e) { e.subject->name = "Chemistry"; }, "Renamed / Chemistry / 2"},
    };
    // The cases run in order: the second expects the first's rename to still be stored.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Viewing twice before the write makes sure a kept text exists that the write must
        // replace.
        const std::string before = view();
        ASSERT_EQ(view(), before);
        auto loaded = block_on(load_exam(state->db, c.stored));
        ASSERT_TRUE(loaded && *loaded);
        Exam exam = std::move(**loaded);
        c.change(exam);
        // Stores the changed exam the way a download does; the next view has to show it.
        const auto stored = block_on(cloud::submit_exam_write(state, std::move(exam), {}));
        ASSERT_TRUE(stored) << stored.error().full();
        EXPECT_EQ(view(), c.seen);
    }
}

// Text in an integer column makes the exam read fail, and both view and start turn that into a 500
// naming the column.
TEST_F(HandlersTest, AFailedExamReadIs500AndNotKept) {
    exec("UPDATE OfflineExam SET duration = 'soon' WHERE id = 'e1'");
    const std::string token = state->issue_session_token("st1");
    const HttpRequest r = request("", bearer(token));
    for (const HttpResponse& failed : {run(get_student_exam(state, r, "e1")), start(token, "e1")}) {
        EXPECT_EQ(failed.status, 500u);
        const std::string error = Json::parse(failed.body).at("error");
        EXPECT_TRUE(error.starts_with("Invalid column type") && error.find("duration") != std::string::npos) << error;
    }
    // Once the column is restored both routes succeed, so the failed read was not kept.
    exec("UPDATE OfflineExam SET duration = 30 WHERE id = 'e1'");
    EXPECT_EQ(run(get_student_exam(state, r, "e1")).status, 200u);
    EXPECT_EQ(start(token, "e1").status, 200u);
}

// ---- autosave and submit ----

TEST_F(HandlersTest, AnswerRoutesAcceptOnlyTheTokensOwnSession) {
    add_exam("other");
    add_session("s1", "e1", "in_progress", 600);
    add_session("s2", "other", "in_progress", 600);
    state->set_session_timer("s1", 600);
    // Retired by the sign-ins after it, each holding an attempt.
    const std::string retired = owner_of("s1");
    // After max_tokens_per_student further bindings the first token is retired, while the latest
    // still owns s1.
    for (std::size_t i = 1; i < max_tokens_per_student; ++i) owner_of("s1");
    const std::string owner = owner_of("s1");
    const std::string elsewhere = owner_of("s2");
    const std::string unbound = state->issue_session_token("st1");
    const std::string not_owner = "Token does not own this session";
    // On these routes an empty bearer or an unknown token reads as not owning the session rather
    // than as invalid; a lower-case bearer still reads as missing.
    const struct {
        const char* name;
        Headers headers;
        unsigned status;
        std::string message;
    } cases[] = {
        {"no header", {}, 401, "Missing session token"},
        {"empty bearer is present", {{"authorization", "Bearer "}}, 401, not_owner},
        {"lower-case bearer", {{"authorization", "bearer " + owner}}, 401, "Missing session token"},
        {"never started", bearer(unbound), 401, not_owner},
        {"bound elsewhere", bearer(elsewhere), 401, not_owner},
        {"unknown", bearer("x"), 401, not_owner},
        {"retired by later sign-ins", bearer(retired), 401, not_owner},
        {"x-session-token with spaces", {{"x-session-token", " " + owner}}, 401, not_owner},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        expect_refusal(autosave(c.headers, "s1", R"({"answers":[]})"), c.status, c.message);
        expect_refusal(submit(c.headers, "s1"), c.status, c.message);
    }
    // The owner is accepted through x-session-token too, and a save keeps the session in progress.
    EXPECT_EQ(autosave({{"x-session-token", owner}}, "s1", R"({"answers":[]})").status, 200u);
    EXPECT_EQ(session("s1").status, SessionStatus::in_progress);
}

// A save carries at most the answers its exam can hold (every question under either key, and
// a margin); more is refused before the journal. A session never grows past that bound
// either, yet one that reached it still submits.
TEST_F(HandlersTest, AnswersBeyondTheExamsBoundAreRefused) {
    add_session("s1", "e1", "in_progress", 600, R"([{"questionId":"b1","answer":"1"}])");
    state->set_session_timer("s1", 600);
    const Headers owner = bearer(owner_of("s1"));
    // The bound for e1's three questions; the session already holds one answer, b1.
    const std::size_t bound = answer_bound(3);
    const auto made_up = [](std::size_t count, const std::string& prefix) {
        Json answers = Json::array();
        for (std::size_t i = 0; i < count; ++i) answers.push_back({{"questionId", prefix + std::to_string(i)}, {"answer", "x"}});
        return Json{{"answers", answers}}.dump();
    };
    const std::string too_many =
        "Too many answers in one save: this exam takes at most " + std::to_string(bound) + ".";
    // A batch over the bound is refused by both routes before anything reaches the journal.
    expect_refusal(autosave(owner, "s1", made_up(bound + 1, "a")), 400, too_many);
    expect_refusal(submit(owner, "s1", made_up(bound + 1, "a")), 400, too_many);
    EXPECT_EQ(journal_rows(), 0);
    EXPECT_EQ(session("s1").answers.size(), 1u);

    // Within the bound, but the session would pass it: refused, nothing kept.
    ASSERT_EQ(autosave(owner, "s1", made_up(bound - 1, "a")).status, 200u);
    EXPECT_EQ(session("s1").answers.size(), bound);
    // One more new key would pass the bound, so the whole save is refused.
    expect_refusal(autosave(owner, "s1", made_up(1, "b")), 400,
                   "Too many answers for this exam: a session holds at most " + std::to_string(bound) +
                       "; answers to questions the exam does not have are not kept.");
    EXPECT_EQ(session("s1").answers.size(), bound);
    // Answers that replace stored ones still save, and the full session submits.
    EXPECT_EQ(autosave(owner, "s1", R"({"answers":[{"questionId":"e1-q1","answer":"0"}]})").status, 200u);
    EXPECT_EQ(submit(owner, "s1").status, 200u);
    EXPECT_EQ(session("s1").status, SessionStatus::submitted);
}

// An answer, and a session's answers in all, have a size: a save past either is refused whole
// before it is journalled; a session an older host let grow past it still saves and submits.
TEST_F(HandlersTest, AnswersPastTheirSizeAreRefusedWhole) {
    // Refusals are charged to the write share as well (they read the session's answers).
    WriteShare::Clock::time_point now{};
    // The share's clock stays fixed unless the test moves it, so refusals spend share that never
    // refills on its own.
    state->writeShare.set_clock([&now] { return now; });
    add_session("s1", "e1", "in_progress", 600, R"([{"questionId":"b1","answer":"1"}])");
    state->set_session_timer("s1", 600);
    const Headers owner = bearer(owner_of("s1"));
    const auto body = [](std::vector<std::pair<std::string, std::string>> answers, std::size_t empty_resources = 0) {
        Json list = Json::array();
        for (const auto& [key, text] : answers) {
            Json answer{{"questionId", key}, {"answer", text}};
            if (empty_resources) answer["resources"] = Json(std::vector<std::string>(empty_resources));
            list.push_back(std::move(answer));
        }
        return Json{{"answers", std::move(list)}}.dump();
    };
    const std::string one_too_long = "This answer is too long to save: an answer may hold at most 64 KiB.";
    const std::string all_too_long =
        "Your answers are too long to save: an exam's answers may hold at most 1 MiB in all.";
    // Counted as stored: each string with its quotes and escapes, a resource with its comma.
    // A two-byte key takes 4, so an answer's plain text may take 65,530 bytes.
    const std::size_t largest = max_answer_bytes - 6;
    const auto x = [](std::size_t n) { return std::string(n, 'x'); };
    // b1 "1" (7) and b3 at its largest, as the cases before leave the session; then 14 more at
    // their largest and one that takes the whole a byte past.
    std::vector<std::pair<std::string, std::string>> past_session;
    for (char k = 'a'; k < 'a' + 14; ++k) past_session.emplace_back(std::string("k") + k, x(largest));
    const std::size_t held = 7 + 15 * max_answer_bytes;
    // kz's key with quotes takes 4 and its answer's quotes 2, so the 6 taken off brings the total
    // to max_session_answer_bytes + 1.
    past_session.emplace_back("kz", x(max_session_answer_bytes + 1 - held - 6));
    const struct {
        const char* what;
        std::string body;
        unsigned status;
        std::string text;
    } cases[] = {
        {"one answer a byte past", body({{"b2", "ok"}, {"b3", x(largest + 1)}}), 413, one_too_long},
        {"the largest answer", body({{"b3", x(largest)}}), 200, ""},
        {"control characters as their escapes", body({{"b2", std::string(10922, '\x01')}}), 413, one_too_long},
        {"line breaks as their escapes", body({{"b2", std::string(largest / 2 + 1, '\n')}}), 413, one_too_long},
        {"empty resources as stored", body({{"b2", x(largest - 3 * 4000 + 1)}}, 4000), 413, one_too_long},
        {"a session a byte past", body(past_session), 413, all_too_long},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto rows = journal_rows();
        const auto before = session("s1").answers;
        const HttpResponse r = autosave(owner, "s1", c.body);
        if (c.status != 200) {
            expect_refusal(r, c.status, c.text);
            EXPECT_EQ(journal_rows(), rows) << "nothing journalled";
            EXPECT_EQ(session("s1").answers, before) << "nothing kept";
            // submit refuses the same body with the same status and text.
            expect_refusal(submit(owner, "s1", c.body), c.status, c.text);
        } else {
            EXPECT_EQ(r.status, 200u) << r.body;
        }
    }
    EXPECT_EQ(session("s1").status, SessionStatus::in_progress);

    // Grown past the bound by an older host: it still saves what does not grow it, resumes
    // whole, and submits.
    std::string stored = "[";
    // Twenty answers of nearly 64 KiB each put the stored answers past 1 MiB, as an older host
    // could have left them.
    for (int i = 0; i < 20; ++i)
        stored += (i ? "," : "") + std::string(R"({"questionId":"k)") + std::to_string(i) + R"(","answer":")" +
                  std::string(max_answer_bytes - 8, 'o') + "\"}";
    stored += "]";
    exec("UPDATE OfflineExamSession SET answers = '" + stored + "' WHERE id = 's1'");
    // Moving the clock on refills the share for the saves below.
    now += std::chrono::minutes(5);
    // Replacing k0 with a shorter answer does not grow the session, so it saves; a new key b1
    // would grow it and is refused.
    EXPECT_EQ(autosave(owner, "s1", body({{"k0", "x"}})).status, 200u);
    expect_refusal(autosave(owner, "s1", body({{"b1", "x"}})), 413, all_too_long);
    const HttpResponse resumed = start(owner_of("s1"), "e1");
    ASSERT_EQ(resumed.status, 200u);
    // The resume sends all twenty stored answers even though they exceed the size.
    EXPECT_EQ(Json::parse(resumed.body).at("answers").size(), 20u);
    now += std::chrono::minutes(5);
    EXPECT_EQ(submit(owner, "s1").status, 200u);
    EXPECT_EQ(session("s1").status, SessionStatus::submitted);
}

// A student who writes past the session's share is told the host is busy (the student
// application keeps the answers and sends them again), in her other exams too; other students
// save as usual.
TEST_F(HandlersTest, AStudentPastHerWriteShareIsToldTheHostIsBusy) {
    WriteShare::Clock::time_point now{};
    state->writeShare.set_clock([&now] { return now; });
    add_exam("other");
    add_questions("other", 1);
    add_session("s1", "e1", "in_progress", 600);
    add_session("s2", "other", "in_progress", 600);
    exec("INSERT INTO OfflineExamSession (id, examId, studentId, timeStarted, timeLeft, lastSavedAt, status) VALUES "
         "('s3', 'other', 'st3', '2024-05-01T08:00:00+00:00', 600, '2024-05-01T08:00:00+00:00', 'in_progress')");
    for (const char* id : {"s1", "s2", "s3"}) state->set_session_timer(id, 600);
    const Headers owner = bearer(owner_of("s1"));
    const Headers her_other = bearer(owner_of("s2"));
    std::string grace = state->issue_session_token("st3");
    state->bind_token_session(grace, "s3", answer_bound(1));
    const Headers other = bearer(grace);
    // Each save writes its journal row and the session's answers, near the most a session
    // holds: a few spend the burst.
    const auto near_full = [](char mark) {
        Json answers = Json::array();
        for (int i = 0; i < 15; ++i)
            answers.push_back(Json{{"questionId", "k" + std::to_string(i)},
                                   {"answer", std::string(max_answer_bytes - 10, mark)}});
        return Json{{"answers", std::move(answers)}}.dump();
    };
    const std::string busy = "The exam host is busy. Try again in a moment.";
    char mark = 'a';
    // Each save uses a new letter so every accepted save changes the stored answers.
    for (;; ++mark) {
        ASSERT_LT(mark, 'z') << "the share never ran out";
        const HttpResponse saved = autosave(owner, "s1", near_full(mark));
        if (saved.status == 503u) break;
        ASSERT_EQ(saved.status, 200u) << saved.body;
    }
    expect_refusal(autosave(owner, "s1", R"({"answers":[{"questionId":"b1","answer":"1"}]})"), 503, busy);
    expect_refusal(submit(owner, "s1"), 503, busy);
    // Turned away before the body is even read as JSON.
    expect_refusal(autosave(owner, "s1", "{\"answers\":[" + std::string(1 << 20, 'e')), 503, busy);
    // The last kept answer carries the letter before the refused save's, so the 503 save stored
    // nothing.
    EXPECT_EQ(session("s1").answers.back().answer, std::string(max_answer_bytes - 10, static_cast<char>(mark - 1)));
    EXPECT_EQ(session("s1").status, SessionStatus::in_progress);

    // The share belongs to the student, so her other session is refused as well, while another
    // student's save goes through.
    expect_refusal(autosave(her_other, "s2", R"({"answers":[{"questionId":"b1","answer":"1"}]})"), 503, busy);
    EXPECT_EQ(autosave(other, "s3", R"({"answers":[{"questionId":"b1","answer":"1"}]})").status, 200u);
    // A minute of refill is enough for the submit to go through.
    now += std::chrono::minutes(1);
    EXPECT_EQ(submit(owner, "s1").status, 200u);
}

TEST_F(HandlersTest, AnswerBodiesAreRefusedBeforeTheToken) {
    // An autosave body with no answers field is refused with 422 in plain text before the missing
    // token is looked at.
    const HttpResponse save = autosave({}, "s1", "{}");
    EXPECT_EQ(save.status, 422u);
    EXPECT_EQ(save.header("content-type"), "text/plain; charset=utf-8");
    const HttpRequest untyped = request("{}");
    // submit accepts "{}" but not without a JSON content type, refused with 415 before the token.
    EXPECT_EQ(run(submit_session(state, untyped, "s1")).status, 415u);
}

// stored is the row's status, live the countdown if any, settled the status expected after the
// save, time_up whether the reply reports the time as up.
struct AutosaveCase {
    const char* name;
    std::string stored;
    std::optional<double> live;
    bool auto_submit;
    SessionStatus settled;
    bool time_up;
};

class HandlersAutosave : public HandlersTest, public ::testing::WithParamInterface<AutosaveCase> {};

TEST_P(HandlersAutosave, SettlesTheStatusByTheClock) {
    const AutosaveCase& c = GetParam();
    add_session("s1", "e1", c.stored, 600, R"([{"questionId":"b2","answer":"0"}])");
    if (c.live) state->set_session_timer("s1", *c.live);
    // b1 "1" is correct and merges with the stored b2 "0", so the session holds two answers worth
    // a total of 1.0.
    const std::string body = std::string(R"({"answers":[{"questionId":"b1","answer":"1"}],"warningCount":3,)") +
                             R"("autoSubmit":)" + (c.auto_submit ? "true" : "false") + "}";

    const HttpResponse r = autosave(bearer(owner_of("s1")), "s1", body);
    ASSERT_EQ(r.status, 200u) << r.body;
    const Json reply = Json::parse(r.body);
    if (c.time_up) {
        // When time is up the reply has this exact form, with zero seconds left.
        EXPECT_EQ(r.body, R"({"ok":true,"answered":2,"remainingSecs":0.0,"timeUp":true})");
    } else {
        EXPECT_EQ(reply.at("answered"), 2);
        EXPECT_EQ(reply.at("timeUp"), false);
        EXPECT_GT(reply.at("remainingSecs").get<double>(), 0.0);
    }
    const ExamSession s = session("s1");
    EXPECT_EQ(s.status, c.settled);
    EXPECT_EQ(s.answers.size(), 2u);
    EXPECT_EQ(s.warningCount, 3);
    EXPECT_EQ(s.totalScore, 1.0);
    // A save that found the time up, or that asked to hand in, submitted the session, and its
    // countdown went with it.
    EXPECT_EQ(state->session_remaining_secs("s1").has_value(), c.live && !c.time_up && !c.auto_submit);
}

INSTANTIATE_TEST_SUITE_P(
    Handlers, HandlersAutosave,
    ::testing::Values(
        AutosaveCase{"Running", "in_progress", 600.0, false, SessionStatus::in_progress, false},
        AutosaveCase{"AskedToSubmit", "in_progress", 600.0, true, SessionStatus::auto_submitted, false},
        AutosaveCase{"TimerRanOut", "in_progress", 0.0, false, SessionStatus::auto_submitted, true},
        AutosaveCase{"TimerGone", "in_progress", std::nullopt, false, SessionStatus::auto_submitted, true},
        AutosaveCase{"AutoSubmittedStays", "auto_submitted", std::nullopt, false, SessionStatus::auto_submitted, true},
        AutosaveCase{"AutoSubmittedWithTime", "auto_submitted", 600.0, false, SessionStatus::auto_submitted, false},
        AutosaveCase{"NotStartedStarts", "not_started", 600.0, false, SessionStatus::in_progress, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(HandlersTest, AutosaveEdgeCases) {
    add_session("s1", "e1", "in_progress", 600, R"([{"questionId":"b2","answer":"0"}])");
    state->set_session_timer("s1", 600);
    const Headers owner = bearer(owner_of("s1"));

    // An empty batch answers what is already stored.
    const HttpResponse empty = autosave(owner, "s1", R"({"answers":[]})");
    ASSERT_EQ(empty.status, 200u) << empty.body;
    EXPECT_EQ(Json::parse(empty.body).at("answered"), 1);

    // A session deleted after its token was bound.
    exec("DELETE FROM OfflineExamSession WHERE id = 's1'");
    expect_refusal(autosave(owner, "s1", R"({"answers":[]})"), 500, "session not found");
    expect_refusal(submit(owner, "s1"), 500, "session not found");
}

TEST_F(HandlersTest, SubmittedSessionIsFinal) {
    add_session("s1", "e1", "in_progress", 600);
    state->set_session_timer("s1", 600);
    const Headers owner = bearer(owner_of("s1"));

    const HttpResponse first = submit(owner, "s1", R"({"answers":[{"questionId":"b1","answer":"1"}],"warningCount":1})");
    ASSERT_EQ(first.status, 200u) << first.body;
    // score is null since e1 does not show scores on submission; totalMark comes from the exam as
    // 2.0.
    EXPECT_EQ(first.body, R"({"status":"submitted","score":null,"totalMark":2.0,"showCorrections":false})");
    const ExamSession stored = session("s1");
    EXPECT_EQ(stored.status, SessionStatus::submitted);
    const auto presence = state->monitor.lookup("st1");
    ASSERT_TRUE(presence);
    EXPECT_EQ(presence->status, presence_submitted);

    // A repeated submit answers as the first and changes nothing; an autosave is refused.
    const HttpResponse again = submit(owner, "s1", R"({"answers":[{"questionId":"b1","answer":"0"}],"warningCount":9})");
    EXPECT_EQ(again.status, first.status);
    EXPECT_EQ(again.body, first.body);
    expect_refusal(autosave(owner, "s1", R"({"answers":[{"questionId":"b2","answer":"1"}]})"), 409,
                   "You have already submitted this exam.");
    const ExamSession after = session("s1");
    EXPECT_EQ(after.answers, stored.answers);
    EXPECT_EQ(after.warningCount, 1);
    EXPECT_EQ(after.updatedAt, stored.updatedAt);
    // The countdown ended with the submission: no spent timer wakes the timekeeper later.
    EXPECT_FALSE(state->session_remaining_secs("s1"));
}

TEST_F(HandlersTest, SubmitReplyFollowsTheExamSettings) {
    // A theory-only exam: with its score shown the reply says 0.0, yet the stored totalScore stays
    // null, so a human still has to mark it.
    add_exam("essay", {{"showScoreOnSubmission", "1"}, {"showCorrections", "1"}, {"totalMark", "10"}});
    exec("INSERT INTO OfflineExamQuestion (id, questionId, question, type, options, mark, examId) VALUES "
         "('essay-q1', 'b1', 'Discuss.', 'theory', '[]', 10, 'essay')");
    add_exam("shown", {{"showScoreOnSubmission", "1"}});
    add_questions("shown", 2);
    // "shown" starts auto-submitted and ends submitted; stored b1 "1" and sent b2 "1" are both
    // correct, for 2.0.
    const struct {
        std::string exam;
        std::string stored_status;
        std::string body;
        std::string reply;
    } cases[] = {
        {"e1", "in_progress", "{}", R"({"status":"submitted","score":null,"totalMark":2.0,"showCorrections":false})"},
        {"essay", "in_progress", R"({"answers":[{"questionId":"b1","answer":"Long text"}]})",
         R"({"status":"submitted","score":0.0,"totalMark":10.0,"showCorrections":true})"},
        {"shown", "auto_submitted", R"({"answers":[{"questionId":"b2","answer":"1"}]})",
         R"({"status":"submitted","score":2.0,"totalMark":2.0,"showCorrections":false})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.exam);
        const std::string id = "s-" + c.exam;
        add_session(id, c.exam, c.stored_status, 0, R"([{"questionId":"b1","answer":"1"}])");
        const HttpResponse r = submit(bearer(owner_of(id)), id, c.body);
        EXPECT_EQ(r.status, 200u);
        EXPECT_EQ(r.body, c.reply);
    }
    // A submit without answers keeps the stored ones as they were.
    EXPECT_EQ(session("s-e1").answers.size(), 1u);
    EXPECT_EQ(session("s-e1").answers[0].answer, "1");
    EXPECT_EQ(session("s-essay").totalScore, std::nullopt);
}

}  // namespace
