// The cloud commands through the dispatcher, against the stand-in cloud: what goes over
// the wire, how replies and failures are answered, and what the catalog cache keeps.
// Every request must also pass the stand-in's schema: a test fails when one was refused.
#include <utility>  // before Asio, see runtime.hpp

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cloud/catalog.hpp"
#include "cloud/client.hpp"
#include "cloud_fixture.hpp"

namespace quorvex::app {
namespace {

using nlohmann::json;
using ordered = nlohmann::ordered_json;

using test::admin_id;
using test::admin_password;

// Reuses the cloud fixture as it is: it supplies the harness `h`, the recorded `cloud` traffic and
// the helpers sign_in, requests_of, error_of and arm used below.
class CloudCommandsTest : public test::CloudFixture {};

TEST_F(CloudCommandsTest, SignInSendsTheTrimmedIdentifierAndKeepsTheOldTokenOnFailure) {
    // The identifier carries leading spaces and a trailing tab, which must be stripped before it
    // is sent.
    ASSERT_EQ(h.answer("cloud_login", {{"identifier", "  admin@school.test\t"}, {"password", admin_password}}),
              Answer(json(true)));
    const auto first = requests_of("LoginUser");
    ASSERT_EQ(first.size(), 1u);
    // The exact body pins the query text, the operation name and the variables, with the
    // identifier already trimmed.
    EXPECT_EQ(first[0]["body"],
              R"({"query":"\nmutation LoginUser($input: LoginUserInput!) {\n  loginUser(input: $input) { token )"
              R"(isVerified }\n}","variables":{"input":{"identifier":"admin@school.test","password":"correct horse"}}})");
    const json& headers = first[0]["headers"];
    EXPECT_EQ(headers["x-client-app"], "quorvex-v2");
    EXPECT_EQ(headers["x-app-version"], "2.1.2");
    EXPECT_EQ(headers["content-type"], "application/json");
    // Before the first sign-in there is no token, so no authorization header is sent.
    EXPECT_FALSE(headers.contains("authorization")) << "nobody was signed in yet";
    const auto token = h.shell->cloud_token();
    ASSERT_TRUE(token);

    // The password goes as typed: a blank in front makes it wrong.
    EXPECT_EQ(error_of("cloud_login", {{"identifier", admin_id}, {"password", " correct horse"}}),
              "graphql error: Invalid credentials");
    // A failed sign-in leaves the earlier token in place.
    EXPECT_EQ(h.shell->cloud_token(), token) << "a failed sign-in keeps the token held";
    // The failed attempt itself went out with "Bearer" and the held token, so once a token is
    // held, sign-in requests carry it as well.
    EXPECT_EQ(requests_of("LoginUser").back()["headers"]["authorization"], "Bearer " + *token);

    // The answer is the account's verified flag: false here, yet the sign-in still replaces the
    // token.
    EXPECT_EQ(h.answer("cloud_login", {{"identifier", "new.teacher"}, {"password", "battery staple"}}),
              Answer(json(false)))
        << "an unverified account signs in all the same";
    EXPECT_NE(h.shell->cloud_token(), token);
}

TEST_F(CloudCommandsTest, ReauthUsesTheOnboardedIdentifierAndNeedsAHostAndARow) {
    // A harness with no host, pointed at the same cloud endpoint.
    test::Harness bare(standard_task_bodies(), 2, cloud.endpoint());
    bare.shell->unlocked = true;
    // The host check comes before the onboarding check, and both refuse before any request is
    // sent.
    EXPECT_EQ(bare.answer("reauth", {{"password", admin_password}}).error().message(), "Host not started");
    EXPECT_EQ(error_of("reauth", {{"password", admin_password}}), "Not onboarded yet");
    EXPECT_TRUE(cloud.requests().empty()) << "nothing is sent without a host and a row";

    // The stored identifier has surrounding spaces, and the request below shows it sent trimmed.
    h.exec("INSERT INTO AppLock (id, pinHash, identifier, onboardedAt) "
           "VALUES (1, 'x', ' admin@school.test ', '2024-05-01T08:00:00+00:00')");
    // Reauth is meant for a locked shell, so the lock is set first, to show that it works while
    // locked and leaves the shell locked.
    h.shell->unlocked = false;
    EXPECT_EQ(h.answer("reauth", {{"password", admin_password}}), Answer(json(true)));
    EXPECT_EQ(json::parse(requests_of("LoginUser").at(0)["body"].get<std::string>())["variables"]["input"]["identifier"],
              "admin@school.test");
    EXPECT_TRUE(h.shell->has_cloud_token());
    EXPECT_EQ(h.answer("app_bootstrap"), Answer(json("locked"))) << "a new sign-in does not unlock";
}

TEST_F(CloudCommandsTest, SpacesLeaveOutWhatTheCloudDoesNotSay) {
    // Asked before any sign-in, the cloud refuses and its message comes back as the answer's
    // error.
    EXPECT_EQ(error_of("cloud_spaces"), "graphql error: Unauthorized");
    sign_in();
    const auto spaces = h.answer("cloud_spaces");
    ASSERT_TRUE(spaces) << spaces.error().message();
    // The second space has only id and name: fields the cloud leaves out are omitted from the
    // answer, not written as null.
    EXPECT_EQ(spaces->text(),
              R"([{"id":"sp-greenfield","name":"Greenfield Academy","alias":"greenfield","logo":")" + cloud.base() +
                  R"(/media/greenfield-logo.png","currentSpaceSessionId":"ses-2025-2026","currentSpaceTermId":"term-2"},)"
                  R"({"id":"sp-hillcrest","name":"Hillcrest Community School"}])");
    EXPECT_EQ(h.answer("cloud_default_space"), Answer(json("sp-greenfield")));
    const auto request = requests_of("GetUserSpaces").at(0);
    // The spaces request sends an empty variables object.
    EXPECT_TRUE(request["body"].get<std::string>().ends_with(R"(,"variables":{}})")) << request["body"];

    ASSERT_EQ(h.answer("cloud_login", {{"identifier", "new.teacher"}, {"password", "battery staple"}}),
              Answer(json(false)));
    // After signing in as a different account, the default space reads null.
    EXPECT_EQ(h.answer("cloud_default_space"), Answer(json(nullptr)));
}

TEST_F(CloudCommandsTest, RepliesThatAreNotWhatWasAskedFor) {
    sign_in();
    // Each case arms one fault for the next GetUserSpaces request and expects the error text to
    // begin with the given prefix.
    const struct {
        json fault;
        std::string error;  // a prefix of the answer's text
    } cases[] = {
        {{{"kind", "html-502"}}, "error decoding response body"},
        {{{"kind", "graphql-error"}, {"message", "boom"}}, "graphql error: boom"},
        {{{"kind", "status-500-error"}, {"message", "Unauthorized"}}, "graphql error: Unauthorized"},
        {{{"kind", "empty-data"}}, "graphql: empty data"},
        {{{"kind", "drop"}}, "error sending request for url (" + cloud.endpoint() + ")"},
        {{{"kind", "reply"}, {"body", R"({"data":{}})"}}, "missing getUserSpaces"},
        {{{"kind", "reply"}, {"body", R"({"data":{"getUserSpaces":null}})"}}, "invalid type: null"},
        {{{"kind", "reply"}, {"body", R"({"data":{"getUserSpaces":[{"id":5,"name":"x"}]}})"}}, "invalid type"},
        {{{"kind", "reply"}, {"body", R"({"data":{"getUserSpaces":[]},"data":{"getUserSpaces":[]}})"}},
         "error decoding response body"},
    };
    for (const auto& c : cases) {
        json fault = c.fault;
        fault["operation"] = "GetUserSpaces";
        arm(fault);
        const std::string error = error_of("cloud_spaces");
        EXPECT_TRUE(error.starts_with(c.error)) << c.fault.dump() << " gave " << error;
    }
    // A clean call afterwards returns both spaces, which shows that each armed fault was used up
    // by a single request.
    EXPECT_EQ(h.answer("cloud_spaces")->parsed().size(), 2u) << "each fault went with its one request";
}

TEST_F(CloudCommandsTest, ReachabilityCountsAnyReplyAndNeverSendsTheToken) {
    sign_in();
    EXPECT_EQ(h.answer("connectivity"), Answer(json(true)));
    bool probed = false;
    for (const auto& r : cloud.requests())
        if (r["body"] == R"({"query":"{ __typename }"})") {
            probed = true;
            EXPECT_FALSE(r["headers"].contains("authorization"));
        }
    EXPECT_TRUE(probed);

    test::Harness not_found(standard_task_bodies(), 2, cloud.base() + "/nowhere");
    not_found.shell->unlocked = true;
    // Any HTTP reply counts as reachable: a 404 from an unknown path still answers true.
    EXPECT_EQ(not_found.answer("connectivity"), Answer(json(true))) << "a 404 is a reply";
    test::Harness closed(standard_task_bodies(), 2, "http://127.0.0.1:1/graphql/query");
    closed.shell->unlocked = true;
    // Nothing listens on port 1 of the loopback address, so the connection fails and the answer is
    // false.
    EXPECT_EQ(closed.answer("connectivity"), Answer(json(false)));
}

TEST_F(CloudCommandsTest, ExamGroupsAndExamsAsTheConsoleGetsThem) {
    sign_in();
    const auto groups = h.answer("cloud_exam_groups", {{"spaceId", "sp-greenfield"}});
    ASSERT_TRUE(groups) << groups.error().message();
    // A prefix check pins the field order and shows that a missing description is sent as null
    // here, unlike the omitted fields of spaces.
    EXPECT_TRUE(groups->text().starts_with(R"([{"id":"eg-second-term","name":"Second Term Examinations",)"
                                           R"("groupEnabled":true,"description":"End-of-term papers for JSS 1 and )"
                                           R"(JSS 2","examCount":4},{"id":"eg-mock","name":"Mock Examinations",)"
                                           R"("groupEnabled":true,"description":null,"examCount":3})"))
        << groups->text();
    // A plain json object sorts its keys when dumped, so the variables compare alphabetically:
    // classGroupId, pageSize, spaceId.
    EXPECT_EQ(json::parse(requests_of("GetExamGroups").at(0)["body"].get<std::string>())["variables"].dump(),
              R"({"input":{"classGroupId":[],"pageSize":100,"spaceId":"sp-greenfield"}})");

    const auto exams = h.answer("cloud_exams", {{"spaceId", "sp-hillcrest"}, {"examGroupId", "eg-hc-midterm"}});
    ASSERT_TRUE(exams) << exams.error().message();
    // ordered_json keeps the keys in the order the answer wrote them, which the key list below
    // depends on.
    const auto list = ordered::parse(exams->text());
    ASSERT_FALSE(list.empty());
    for (const auto& exam : list) {
        // cloud_exams leaves examGroupId empty, although the group id was one of its arguments.
        EXPECT_EQ(exam["examGroupId"], "") << "not filled from the argument";
        EXPECT_TRUE(exam["questionIds"].is_array());
        if (exam["id"] == "ex-hc-reading-y7") {
            std::vector<std::string> keys;
            for (const auto& [k, v] : exam.items()) keys.push_back(k);
            EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "duration", "questionCount", "totalMark",
                                                      "isOffline", "enabled", "examGroupId", "classGroupName",
                                                      "questionIds"}))
                << exam.dump();
        }
    }
}

TEST_F(CloudCommandsTest, CatalogRefreshReplacesTheCacheWholeOrNotAtAll) {
    sign_in();
    // An empty session id and a null term id go in as arguments.
    const auto fresh = h.answer("refresh_catalog", {{"spaceId", "sp-greenfield"}, {"sessionId", ""}, {"termId", nullptr}});
    ASSERT_TRUE(fresh) << fresh.error().message();
    const auto group_request = json::parse(requests_of("GetExamGroups").at(0)["body"].get<std::string>());
    // The empty session id is still sent, while the null term id is dropped from the input.
    EXPECT_EQ(group_request["variables"]["input"]["sessionId"], "") << "an empty session id is sent";
    EXPECT_FALSE(group_request["variables"]["input"].contains("termId"));
    const auto catalog = fresh->parsed();
    const auto exam_requests = requests_of("GetExams");
    ASSERT_EQ(exam_requests.size(), catalog["groups"].size()) << "one request per group";
    // GetExams requests go out one per group, in the order the groups appear in the answer.
    for (std::size_t i = 0; i < exam_requests.size(); ++i)
        EXPECT_EQ(json::parse(exam_requests[i]["body"].get<std::string>())["variables"]["input"]["examGroupId"],
                  catalog["groups"][i]["id"]);
    // Unlike cloud_exams, a refresh fills each exam's examGroupId.
    for (const auto& exam : catalog["exams"]) EXPECT_NE(exam["examGroupId"], "") << exam["id"];

    const auto cached = h.answer("cached_catalog", {{"spaceId", "sp-greenfield"}});
    ASSERT_TRUE(cached) << cached.error().message();
    const auto from_cache = cached->parsed();
    EXPECT_EQ(from_cache["groups"].size(), catalog["groups"].size());
    EXPECT_EQ(from_cache["exams"].size(), catalog["exams"].size());
    // The cache keeps less than the live answer: group exam counts read 0, exams lose startDate,
    // questionIds come back empty and isOffline is true.
    for (const auto& g : from_cache["groups"]) EXPECT_EQ(g["examCount"], 0);
    for (const auto& e : from_cache["exams"]) {
        EXPECT_FALSE(e.contains("startDate"));
        EXPECT_EQ(e["questionIds"], json::array());
        EXPECT_EQ(e["isOffline"], true);
    }

    // The third group's exams fail: nothing of this refresh reaches the cache.
    cloud.control("POST", "/__control/exam", {{"id", "ex-all-types"}, {"bumpQuestions", true}});
    // "after": 2 lets two GetExams requests through and fails the third, so the refresh has partly
    // succeeded before it fails.
    arm({{"operation", "GetExams"}, {"kind", "graphql-error"}, {"after", 2}, {"message", "busy"}});
    EXPECT_EQ(error_of("refresh_catalog", {{"spaceId", "sp-greenfield"}}), "graphql error: busy");
    EXPECT_EQ(h.answer("cached_catalog", {{"spaceId", "sp-greenfield"}}), cached);

    // Offline, the cache still answers; other spaces were never touched.
    arm({{"operation", "*"}, {"kind", "drop"}, {"times", 100}});
    EXPECT_EQ(h.answer("cached_catalog", {{"spaceId", "sp-greenfield"}}), cached);
    // A space that was never refreshed answers empty lists, not an error.
    EXPECT_EQ(h.answer("cached_catalog", {{"spaceId", "sp-hillcrest"}})->text(), R"({"groups":[],"exams":[]})");
}

// Writes the catalog cache directly, bypassing the dispatcher, to show that a write failing
// partway leaves the earlier rows untouched.
TEST(CatalogCache, AFailingWriteLeavesTheFormerRowsWhole) {
    test::HostedHarness h;
    cloud::Catalog before;
    before.groups = {{"g1", "Group", true, std::nullopt, 2}};
    cloud::ExamSummary maths;
    maths.id = "e1";
    maths.name = "Maths";
    maths.examGroupId = "g1";
    before.exams = {maths};
    // Each call runs replace_catalog_cache in its own database write and waits for the result.
    auto write = [&](const cloud::Catalog& c) {
        return block_on(h.state->db.write([&](sql::Connection& conn) { return cloud::replace_catalog_cache(conn, "sp", c); }));
    };
    ASSERT_TRUE(write(before));

    cloud::Catalog broken = before;
    broken.groups.push_back({"g2", "Other", true, std::nullopt, 1});
    // Exam e1 is listed a second time under g2, and the cache's uniqueness constraint refuses
    // that.
    maths.name = "Maths again";  // the same exam listed under a second group
    maths.examGroupId = "g2";
    broken.exams.push_back(maths);
    const auto failed = write(broken);
    ASSERT_FALSE(failed);
    EXPECT_NE(failed.error().message().find("UNIQUE constraint failed"), std::string::npos) << failed.error().message();

    // The read shows the first catalog whole: only g1 and the exam named "Maths".
    const auto kept = block_on(h.state->db.read([](sql::Connection& conn) { return cloud::catalog_cache_query(conn, "sp"); }));
    ASSERT_TRUE(kept) << kept.error().full();
    ASSERT_EQ(kept->groups.size(), 1u);
    EXPECT_EQ(kept->groups[0].id, "g1");
    ASSERT_EQ(kept->exams.size(), 1u);
    EXPECT_EQ(kept->exams[0].name, "Maths");
}

TEST_F(CloudCommandsTest, CatalogRefreshAsksTheCloudBeforeItNeedsTheHost) {
    // A hostless harness can still sign in, because sign-in needs no database.
    test::Harness bare(standard_task_bodies(), 2, cloud.endpoint());
    bare.shell->unlocked = true;
    ASSERT_EQ(bare.answer("cloud_login", {{"identifier", admin_id}, {"password", admin_password}}), Answer(json(true)));
    EXPECT_EQ(bare.answer("refresh_catalog", {{"spaceId", "sp-hillcrest"}}).error().message(), "Host not started");
    // One GetExams request went out before the refresh reached the host check, so the cloud is
    // asked first.
    EXPECT_EQ(requests_of("GetExams").size(), 1u);
}

TEST_F(CloudCommandsTest, ClassLabelsFillOnlyMissingLabelsAndAFailureIsReported) {
    // Labels start as NULL (s1), empty (s2) and a single blank (s3). s4's class belongs to another
    // space, and s5 has no class.
    h.exec("INSERT INTO Student (id, username, firstName, lastName, classId, className) VALUES "
           "('s1', 'u1', 'A', 'A', 'cls-jss1-a', NULL), ('s2', 'u2', 'B', 'B', 'cls-jss1-b', ''), "
           "('s3', 'u3', 'C', 'C', 'cls-jss2-a', ' '), ('s4', 'u4', 'D', 'D', 'cls-y7-blue', NULL), "
           "('s5', 'u5', 'E', 'E', NULL, NULL)");
    test::Harness bare(standard_task_bodies(), 2, cloud.endpoint());
    bare.shell->unlocked = true;
    EXPECT_EQ(bare.answer("backfill_class_labels", {{"spaceId", "sp-greenfield"}}).error().message(),
              "Host not started");
    // Without a host the command refuses before sending anything.
    EXPECT_TRUE(cloud.requests().empty());

    sign_in();
    arm({{"operation", "GetClassGroups"}, {"kind", "graphql-error"}, {"message", "try later"}});
    // With GetClassGroups failing, the command reports an error, not an answer of 0.
    EXPECT_EQ(error_of("backfill_class_labels", {{"spaceId", "sp-greenfield"}}), "graphql error: try later")
        << "a cloud failure is not reported as nothing to label";

    // The answer 2 counts s1 and s2, the NULL and empty labels. The blank label of s3 counts as
    // present and is kept.
    EXPECT_EQ(h.answer("backfill_class_labels", {{"spaceId", "sp-greenfield"}}), Answer(json(2)));
    const auto students = h.answer("list_students")->parsed();
    std::map<std::string, json> labels;
    for (const auto& s : students) labels[s["id"]] = s.value("className", json());
    EXPECT_EQ(labels["s1"], "JSS 1-A");
    EXPECT_EQ(labels["s2"], "JSS 1-B");
    EXPECT_EQ(labels["s3"], " ") << "a label, even a blank one, is kept";
    // No class group in sp-greenfield matches s4's class, so its label stays null.
    EXPECT_EQ(labels["s4"], json()) << "another space's class";
    EXPECT_EQ(labels["s5"], json());
    // A second run has nothing left to fill and answers 0.
    EXPECT_EQ(h.answer("backfill_class_labels", {{"spaceId", "sp-greenfield"}}), Answer(json(0)));
}

}  // namespace
}  // namespace quorvex::app
