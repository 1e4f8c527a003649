/*
 * Checks the command dispatcher through a test harness. Echo bodies stand in for every task
 * command, so an answer reports the command's name and its arguments as read. That lets the cases
 * check routing, argument parsing and the exact refusal texts. Shell-only commands get no body and
 * answer from the shell itself, with a boolean or null. Most cases set the shell's lock flag
 * before calling, because a locked console refuses all but a fixed set of commands. The last two
 * cases swap in blocking bodies to check how a stuck task and two calls of the same command run
 * against the runtime.
 */
#include <atomic>
#include <future>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dispatch_harness.hpp"

namespace quorvex::app {
namespace {

using nlohmann::json;
using test::Harness;

// The arguments as a body sees them, back as JSON (none as null), so a case can compare
// both value and kind: 1 read as a number dumps as "1.0".
json args_as_json(const CommandEntry& entry, const Args& args) {
    // Walks the entry's declared arguments in table order and reads each by its declared key, so
    // keys in the payload that the table does not declare can never appear here. The object keeps
    // its keys sorted, which is why every expected dump lists keys alphabetically.
    json out = json::object();
    for (std::size_t i = 0; i < entry.arg_count(); ++i) {
        const auto [key, kind] = entry.args[i];
        const std::string k(key);
        switch (kind) {
            case ArgKind::text: out[k] = args.text(key); break;
            // An absent optional text becomes a default-constructed json, which is null, so
            // "absent" and "given as null" dump the same.
            case ArgKind::text_or_null: out[k] = args.optional_text(key) ? json(*args.optional_text(key)) : json(); break;
            case ArgKind::boolean: out[k] = args.boolean(key); break;
            // Integers stay whole numbers, so 10 dumps as 10; only the number kind turns them into
            // floating values.
            case ArgKind::integer: out[k] = args.integer(key); break;
            case ArgKind::number: out[k] = args.number(key); break;
            case ArgKind::number_or_null:
                out[k] = args.optional_number(key) ? json(*args.optional_number(key)) : json();
                break;
            case ArgKind::admin_profile: {
                const auto& a = args.admin(key);
                // Maps each absent optional profile member to null, so a profile always dumps all
                // seven keys whatever the payload gave.
                auto opt = [](const std::optional<std::string>& v) { return v ? json(*v) : json(); };
                out[k] = {{"id", a.id}, {"username", a.username}, {"firstName", a.firstName},
                          {"lastName", a.lastName}, {"email", opt(a.email)}, {"spaceAlias", opt(a.spaceAlias)},
                          {"spaceId", opt(a.spaceId)}};
                break;
            }
        }
    }
    return out;
}

// Answers at once without suspending; the answer has the shape that cases read back through
// parsed()["command"] and parsed()["args"].
asio::awaitable<Answer> echo(Command c, Args args) {
    co_return json{{"command", entry_of(c).name}, {"args", args_as_json(entry_of(c), args)}};
}

// Every task command answers with its own name and the arguments it was given.
TaskBodies echo_bodies() {
    // Bodies are indexed by the command's enum value; only task-mode entries get one, and the rest
    // keep their default.
    TaskBodies bodies;
    for (const auto& entry : command_table)
        if (entry.mode == Mode::task)
            bodies[static_cast<std::size_t>(entry.command)] = [c = entry.command](std::shared_ptr<Shell>, Args a) {
                return echo(c, std::move(a));
            };
    return bodies;
}

// A payload every argument of the command accepts.
json valid_payload(const CommandEntry& entry) {
    // Each kind gets a value that passes its check. Optional texts get "v" rather than null so the
    // value path is read. The integer is whole because a fractional or float-typed value is
    // refused. The admin profile carries only its four required members, leaving the optional ones
    // absent.
    json out = json::object();
    for (std::size_t i = 0; i < entry.arg_count(); ++i) {
        const std::string key(entry.args[i].key);
        switch (entry.args[i].kind) {
            case ArgKind::text:
            case ArgKind::text_or_null: out[key] = "v"; break;
            case ArgKind::boolean: out[key] = true; break;
            case ArgKind::integer: out[key] = 3; break;
            case ArgKind::number:
            case ArgKind::number_or_null: out[key] = 2.5; break;
            case ArgKind::admin_profile:
                out[key] = {{"id", "a1"}, {"username", "ada"}, {"firstName", "Ada"}, {"lastName", "Obi"}};
                break;
        }
    }
    return out;
}

TEST(Dispatch, EveryCommandReachesItsOwnBody) {
    Harness h(echo_bodies());
    std::set<std::string_view> names;
    for (const auto& entry : command_table) {
        names.insert(entry.name);
        h.shell->unlocked = true;  // lock_app comes round in the table
        const auto answer = h.answer(std::string(entry.name), valid_payload(entry));
        // ASSERT stops at the first command that fails, and shows that command's error text.
        ASSERT_TRUE(answer.has_value()) << entry.name << ": " << answer.error().message();
        if (entry.mode == Mode::task) {
            EXPECT_EQ(answer->parsed()["command"], entry.name);
        } else {
            // Shell-only commands answer from the shell, so their answer is a flag or null rather
            // than an echo.
            EXPECT_TRUE(answer->parsed().is_boolean() || answer->parsed().is_null()) << entry.name;
        }
    }
    // The set holds distinct names, so this passes only when the table yields exactly
    // command_count different names.
    EXPECT_EQ(names.size(), command_count);
}

TEST(Dispatch, TaskCommandsWithoutAHostOrACloudStillAnswer) {
    // Default harness: no task bodies and no stored host. A task command may then fail, but it
    // must fail with some text rather than an empty message.
    Harness h;
    h.shell->unlocked = true;
    for (const auto& entry : command_table) {
        if (entry.mode != Mode::task) continue;
        const auto answer = h.answer(std::string(entry.name), valid_payload(entry));
        if (!answer) {
            EXPECT_FALSE(answer.error().message().empty()) << entry.name;
        }
    }
    EXPECT_EQ(h.answer("app_bootstrap"), Answer(json("ready"))) << "unlocked needs no host";
    // A task command needing the host reports that no host is stored.
    EXPECT_EQ(h.answer("list_exams").error().message(), "Host not started");
    // With no cloud access in the harness, connectivity answers false rather than an error.
    EXPECT_EQ(h.answer("connectivity"), Answer(json(false)));
}

TEST(Dispatch, NearMissNamesAreNotHandled) {
    Harness h(echo_bodies());
    h.shell->unlocked = true;
    // Near misses covering case, surrounding spaces, hyphens, a missing underscore, extra suffixes
    // and a trailing NUL (length 9). Lookup must compare the whole string, so "sync_now" followed
    // by a NUL is not sync_now.
    const std::vector<std::string> names = {
        "", "x", "Is_logged_in", "IS_LOGGED_IN", "is_logged_in ", " is_logged_in", "islogged_in",
        "is-logged-in", "sync_now2", "download_question_bank_exams", "unknown_command",
        std::string("sync_now\0", 9)};
    for (const auto& name : names) {
        // Calls invoke directly to see its handled flag; the callback must never run for a name
        // that is not handled.
        const bool handled = h.dispatcher().invoke(name, json::object(), [name](Answer) {
            ADD_FAILURE() << "answered an unknown name: " << name;
        });
        EXPECT_FALSE(handled) << '"' << name << '"';
    }
}

struct ArgCase {
    std::string label;
    std::string command;
    json payload;
    // Keeping success and error in one string lets a single equality check cover both outcomes.
    std::string expected;  // the arguments read, dumped, or the error text
};

// gtest calls PrintTo when it shows a parameter, so failures print the label instead of a byte
// dump of the whole case.
void PrintTo(const ArgCase& c, std::ostream* os) { *os << c.label; }

class ArgumentKindTest : public testing::TestWithParam<ArgCase> {};

TEST_P(ArgumentKindTest, ReadsOrRefuses) {
    Harness h(echo_bodies());
    h.shell->unlocked = true;
    const auto& c = GetParam();
    const auto answer = h.answer(c.command, c.payload);
    // parsed()["args"] is the echo's argument object, dumped to compare kinds as well as values.
    const std::string got = answer ? answer->parsed()["args"].dump() : answer.error().message();
    EXPECT_EQ(got, c.expected);
}

// The JSON type is what counts, not the value. 10.0 is refused as an integer though it is whole.
// 9223372036854775808 parses as unsigned and is refused, while the int64 extremes pass. A null
// required text is reported as missing. Only the first missing argument in the table's order is
// named. A null payload reads like an empty object, so unlock reports its pin missing. Snake-case
// keys are not matched.
const std::vector<ArgCase> arg_cases = {
    {"IntegerWhole", "download_question_bank_exam", {{"subjectId", "s"}, {"questionCount", 10}},
     R"({"questionCount":10,"subjectId":"s"})"},
    {"IntegerFraction", "download_question_bank_exam", {{"subjectId", "s"}, {"questionCount", 10.5}},
     R"(command "download_question_bank_exam": argument "questionCount" must be a signed 64-bit integer)"},
    {"IntegerWholeFloat", "download_question_bank_exam", {{"subjectId", "s"}, {"questionCount", 10.0}},
     R"(command "download_question_bank_exam": argument "questionCount" must be a signed 64-bit integer)"},
    {"IntegerMax", "download_question_bank_exam", json::parse(R"({"subjectId":"s","questionCount":9223372036854775807})"),
     R"({"questionCount":9223372036854775807,"subjectId":"s"})"},
    {"IntegerMin", "download_question_bank_exam", json::parse(R"({"subjectId":"s","questionCount":-9223372036854775808})"),
     R"({"questionCount":-9223372036854775808,"subjectId":"s"})"},
    {"IntegerPastMax", "download_question_bank_exam", json::parse(R"({"subjectId":"s","questionCount":9223372036854775808})"),
     R"(command "download_question_bank_exam": argument "questionCount" must be a signed 64-bit integer)"},
    {"IntegerAsText", "download_question_bank_exam", {{"subjectId", "s"}, {"questionCount", "10"}},
     R"(command "download_question_bank_exam": argument "questionCount" must be a signed 64-bit integer)"},
    {"NumberFromWhole", "extend_time", {{"sessionId", "s"}, {"extraMinutes", 1}},
     R"({"extraMinutes":1.0,"sessionId":"s"})"},
    {"NumberAsText", "extend_time", {{"sessionId", "s"}, {"extraMinutes", "1"}},
     R"(command "extend_time": argument "extraMinutes" must be a number)"},
    {"NumberOrNullAbsent", "reset_session", {{"sessionId", "s"}}, R"({"resetDurationMinutes":null,"sessionId":"s"})"},
    {"NumberOrNullGiven", "reset_session", {{"sessionId", "s"}, {"resetDurationMinutes", 2.5}},
     R"({"resetDurationMinutes":2.5,"sessionId":"s"})"},
    {"TextOrNullAbsent", "refresh_catalog", {{"spaceId", "sp"}}, R"({"sessionId":null,"spaceId":"sp","termId":null})"},
    {"TextOrNullNull", "refresh_catalog", {{"spaceId", "sp"}, {"sessionId", nullptr}, {"termId", nullptr}},
     R"({"sessionId":null,"spaceId":"sp","termId":null})"},
    {"SnakeCaseKeyIgnored", "refresh_catalog", {{"spaceId", "sp"}, {"session_id", "x"}, {"termId", "t"}},
     R"({"sessionId":null,"spaceId":"sp","termId":"t"})"},
    {"TextOrNullWrongKind", "hall_stats", {{"spaceId", 5}},
     R"(command "hall_stats": argument "spaceId" must be a text or null)"},
    {"TextMissing", "cloud_exams", {{"spaceId", "sp"}},
     R"(command "cloud_exams": missing required argument "examGroupId")"},
    {"TextNull", "cloud_exams", {{"spaceId", nullptr}, {"examGroupId", "g"}},
     R"(command "cloud_exams": missing required argument "spaceId")"},
    {"FirstMissingInTableOrder", "download_exam", {{"examId", "e"}},
     R"(command "download_exam": missing required argument "spaceId")"},
    {"PayloadNotAnObject", "unlock", nullptr, R"(command "unlock": missing required argument "pin")"},
    {"ExtraKeysIgnored", "unlock", {{"pin", "1234"}, {"shell", "x"}, {"other", 1}}, R"({"pin":"1234"})"},
    {"BooleanTrue", "set_hall_open", {{"open", true}}, R"({"open":true})"},
    {"BooleanAsText", "set_hall_open", {{"open", "true"}}, R"(command "set_hall_open": argument "open" must be a boolean)"},
    {"BooleanAsOne", "set_hall_open", {{"open", 1}}, R"(command "set_hall_open": argument "open" must be a boolean)"},
    {"BooleanAsZero", "set_public_signup", {{"enabled", 0}},
     R"(command "set_public_signup": argument "enabled" must be a boolean)"},
    {"AdminProfileOptionalsAbsent", "save_session",
     {{"token", "t"}, {"admin", {{"id", "a"}, {"username", "u"}, {"firstName", "F"}, {"lastName", "L"}, {"email", nullptr}}}},
     R"({"admin":{"email":null,"firstName":"F","id":"a","lastName":"L","spaceAlias":null,"spaceId":null,"username":"u"},"token":"t"})"},
    {"AdminProfileMissingMember", "save_session",
     {{"token", "t"}, {"admin", {{"id", "a"}, {"username", "u"}, {"firstName", "F"}}}},
     R"(command "save_session": argument "admin": member "lastName" is missing)"},
    {"AdminProfileWrongOptional", "save_session",
     {{"token", "t"}, {"admin", {{"id", "a"}, {"username", "u"}, {"firstName", "F"}, {"lastName", "L"}, {"email", 5}}}},
     R"(command "save_session": argument "admin": member "email" must be a text or null)"},
    {"AdminProfileNotObject", "save_session", {{"token", "t"}, {"admin", "a"}},
     R"(command "save_session": argument "admin" must be an admin profile object)"},
};

// The name generator uses each label as the test's suffix, so labels must be unique and valid
// gtest names.
INSTANTIATE_TEST_SUITE_P(Dispatch, ArgumentKindTest, testing::ValuesIn(arg_cases),
                         [](const auto& info) { return info.param.label; });

TEST(Dispatch, LockedConsoleRefusesAllButTheLockFlows) {
    // A fresh harness starts locked; no case here unlocks it.
    Harness h(echo_bodies());
    const std::set<std::string_view> allowed = {"app_bootstrap", "app_identifier", "connectivity", "cloud_login",
                                                "set_pin", "unlock", "reauth", "lock_app", "cloud_logout",
                                                "is_logged_in", "has_cloud_token"};
    for (const auto& entry : command_table) {
        // Checked on every pass, so an allowed command such as unlock, echoed rather than run,
        // cannot leave the console unlocked for the commands after it.
        ASSERT_FALSE(h.shell->unlocked.load());
        const auto answer = h.answer(std::string(entry.name), valid_payload(entry));
        if (allowed.contains(entry.name)) {
            EXPECT_TRUE(answer.has_value()) << entry.name;
        } else {
            ASSERT_FALSE(answer.has_value()) << entry.name;
            EXPECT_EQ(answer.error().message(), "Console is locked") << entry.name;
        }
    }
    // Refused before its arguments are looked at.
    const auto bare = h.answer("cloud_exams");
    ASSERT_FALSE(bare.has_value());
    EXPECT_EQ(bare.error().message(), "Console is locked");
}

// Starts from the echo set and replaces one command's body, so every other command still echoes.
TaskBodies with_body(Command c, TaskBody body) {
    auto bodies = echo_bodies();
    bodies[static_cast<std::size_t>(c)] = std::move(body);
    return bodies;
}

// gate.wait() blocks the thread inside the coroutine instead of suspending it, so the worker stays
// occupied until the gate opens.
asio::awaitable<Answer> wait_for(std::shared_future<void> gate) {
    gate.wait();  // holds a runtime worker on purpose
    co_return json("done");
}

TEST(Dispatch, ShellOnlyCommandAnswersWhileATaskIsStuck) {
    quorvex::test::Gate release;
    Harness h(with_body(Command::download_exam,
                        [gate = release.opened()](std::shared_ptr<Shell>, Args) { return wait_for(gate); }),
              1);
    // The harness waits for its stuck task as it goes: let it go first, however the test ends.
    const auto let_go = quorvex::test::on_exit([&] { release.open(); });
    h.shell->unlocked = true;
    // call returns a future at once, while the body sits blocked on the gate.
    auto slow = h.call("download_exam", valid_payload(entry_of(Command::download_exam)));

    // Neither changes the lock: the stuck task may not have passed the lock check yet.
    EXPECT_EQ(h.answer("is_logged_in"), Answer(json(false)));
    EXPECT_EQ(h.answer("has_cloud_token"), Answer(json(false)));
    // The stuck task is still unanswered, so the two answers above came back without waiting
    // behind it.
    EXPECT_NE(slow.wait_for(std::chrono::seconds(0)), std::future_status::ready);

    release.open();
    EXPECT_EQ(slow.get(), Answer(json("done")));
}

// The counter is shared by both calls. A call answers "met" only if it sees the other arrive while
// it is still polling.
asio::awaitable<Answer> meet(std::shared_ptr<std::atomic<int>> arrived) {
    // Each call waits for the other: only two tasks running at once meet here.
    arrived->fetch_add(1);
    // If eventually gives up before a second call arrives, the answer is "alone", which fails the
    // expectations below.
    if (!quorvex::test::eventually([&] { return arrived->load() >= 2; })) co_return json("alone");
    co_return json("met");
}

TEST(Dispatch, SameCommandTwiceRunsConcurrently) {
    auto arrived = std::make_shared<std::atomic<int>>(0);
    // Both sync_now calls use the same body. If the dispatcher ran the same command one call at a
    // time, the first would answer "alone".
    Harness h(with_body(Command::sync_now, [arrived](std::shared_ptr<Shell>, Args) { return meet(arrived); }), 2);
    h.shell->unlocked = true;
    auto first = h.call("sync_now");
    auto second = h.call("sync_now");
    EXPECT_EQ(first.get(), Answer(json("met")));
    EXPECT_EQ(second.get(), Answer(json("met")));
}

}  // namespace
}  // namespace quorvex::app
