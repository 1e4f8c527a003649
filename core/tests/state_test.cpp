/*
 * Tests the host state that request handlers, the timekeeper and the console share. They cover how
 * a session token is picked from request headers and how issued tokens are bound to one session
 * and retired past a per-student limit. They also cover the hall record, the countdown arithmetic
 * and the claim–confirm–end handshake that settles races between the timekeeper, autosaves,
 * extensions and resets. The rest covers per-session journal numbers, presence pruning and event
 * broadcast. Pure timer functions are driven from the fixed point t0; state-level timers are
 * stamped in the past, and their reads allow a few seconds of slack.
 */
#include "state.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "test_support.hpp"

namespace quorvex {
namespace {

using namespace std::chrono_literals;
using Headers = std::vector<std::pair<std::string, std::string>>;

// A host state over a fresh database.
class StateTest : public ::testing::Test {
protected:
    // Each call opens exam.db in the test's own folder again and builds a new HostState on it,
    // with assets under cbt-assets and port 8080. A second call therefore gives a state whose hall
    // id and journal counters start afresh, which FreshHallAndChanges and
    // JournalSeqsCountPerSessionAndRun rely on.
    std::unique_ptr<HostState> make_state() {
        auto db = open_db(dir_.file("exam.db"), 1);
        EXPECT_TRUE(db) << db.error().full();
        return std::make_unique<HostState>(std::move(*db), dir_.path() / "cbt-assets", 8080);
    }

    // Runs before every test, so each test starts from a state no other test has touched.
    void SetUp() override { state_ = make_state(); }

    // Declared before state_, so members are destroyed in reverse order: the state goes first and
    // the folder is removed only after it.
    test::TempDir dir_;
    std::unique_ptr<HostState> state_;
};

// Accepts only lowercase canonical text: 36 characters, dashes at 8, 13, 18 and 23, hex elsewhere,
// '4' at 14 and one of 8, 9, a, b at 19. For example "0f0f0f0f-0f0f-4f0f-9f0f-0f0f0f0f0f0f"
// passes, while the same text in uppercase fails.
bool is_uuid_v4_text(const std::string& s) {
    if (s.size() != 36 || s[14] != '4' || std::string_view("89ab").find(s[19]) == std::string_view::npos) return false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? s[i] != '-' : std::string_view("0123456789abcdef").find(s[i]) == std::string_view::npos) return false;
    }
    return true;
}

// ---- session token headers ----

struct HeaderCase {
    // Becomes the parameterised test's name suffix through the lambda given to
    // INSTANTIATE_TEST_SUITE_P.
    const char* name;
    Headers headers;
    // Nothing means no header yields a token.
    std::optional<std::string> token;
};

class StateTokenHeaders : public ::testing::TestWithParam<HeaderCase> {};

TEST_P(StateTokenHeaders, PicksTheToken) {
    EXPECT_EQ(session_token_from_headers(GetParam().headers), GetParam().token);
}

// The cases pin these rules. The header name matches in any case, but only the first authorization
// header is looked at. Its value counts only with an exact "Bearer " prefix, is trimmed of spaces
// and tabs at both ends while inner spaces stay, and is refused for any high or control byte.
// Otherwise the first x-session-token is used untrimmed, and a Bearer value wins whatever the
// header order.
INSTANTIATE_TEST_SUITE_P(
    State, StateTokenHeaders,
    ::testing::Values(
        HeaderCase{"Bearer", {{"authorization", "Bearer abc"}}, "abc"},
        HeaderCase{"BearerTrimmed", {{"Authorization", "Bearer   abc  "}}, "abc"},
        HeaderCase{"BearerTabsTrimmed", {{"AUTHORIZATION", "Bearer \tabc\t"}}, "abc"},
        HeaderCase{"InnerSpaceKept", {{"authorization", "Bearer a b"}}, "a b"},
        HeaderCase{"BearerAloneIsEmpty", {{"authorization", "Bearer "}}, ""},
        HeaderCase{"LowerCaseBearerFallsBack", {{"authorization", "bearer abc"}, {"x-session-token", "t"}}, "t"},
        HeaderCase{"NoSpaceFallsBack", {{"authorization", "Bearerabc"}, {"x-session-token", "t"}}, "t"},
        HeaderCase{"BearerWithoutSpaceFallsBack", {{"authorization", "Bearer"}, {"x-session-token", "t"}}, "t"},
        HeaderCase{"BasicGivesUntrimmedSessionToken", {{"authorization", "Basic xyz"}, {"x-session-token", " t1 "}}, " t1 "},
        HeaderCase{"HighByteFallsBack", {{"authorization", "Bearer ab\xc3\xa9"}, {"x-session-token", "t"}}, "t"},
        HeaderCase{"ControlByteFallsBack", {{"authorization", "Bearer a\x01"}, {"x-session-token", "t"}}, "t"},
        HeaderCase{"SessionTokenNameAnyCase", {{"X-Session-Token", "t"}}, "t"},
        HeaderCase{"SessionTokenHighByte", {{"x-session-token", "t\x80"}}, std::nullopt},
        HeaderCase{"FirstAuthorizationWins", {{"authorization", "Bearer one"}, {"authorization", "Bearer two"}}, "one"},
        HeaderCase{"OnlyFirstAuthorizationLooked", {{"authorization", "Basic x"}, {"authorization", "Bearer two"}},
                   std::nullopt},
        HeaderCase{"FirstSessionTokenWins", {{"x-session-token", "a"}, {"x-session-token", "b"}}, "a"},
        HeaderCase{"BearerBeatsSessionToken", {{"x-session-token", "t"}, {"authorization", "Bearer abc"}}, "abc"},
        HeaderCase{"None", {{"cookie", "Bearer abc"}}, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- tokens ----

TEST_F(StateTest, IssuedTokenIsUnboundUntilBound) {
    // A fresh token names its student but owns no session, not even the empty one, until it is
    // bound.
    const auto token = state_->issue_session_token("st1");
    EXPECT_TRUE(is_uuid_v4_text(token)) << token;
    EXPECT_EQ(state_->student_by_token(token), "st1");
    EXPECT_FALSE(state_->token_owns_session(token, "s1"));
    EXPECT_FALSE(state_->token_owns_session(token, ""));

    // Binding again moves the token: only the latest session is owned, the match is
    // case-sensitive, and the student stays. The third argument comes back through
    // owned_answer_bound, as the next test reads.
    state_->bind_token_session(token, "s1", 100);
    state_->bind_token_session(token, "s2", 100);
    EXPECT_TRUE(state_->token_owns_session(token, "s2"));
    EXPECT_FALSE(state_->token_owns_session(token, "s1"));
    EXPECT_FALSE(state_->token_owns_session(token, "S2"));
    EXPECT_EQ(state_->student_by_token(token), "st1");
}

// Sign-ins never share a token, so binding one leaves the other free.
TEST_F(StateTest, EachSignInHasItsOwnBinding) {
    const auto first = state_->issue_session_token("st1");
    const auto second = state_->issue_session_token("st1");
    EXPECT_NE(first, second);
    state_->bind_token_session(first, "s1", 100);
    EXPECT_TRUE(state_->token_owns_session(first, "s1"));
    EXPECT_FALSE(state_->token_owns_session(second, "s1"));
}

// A student keeps the newest tokens; the ones retired first are those no attempt holds, so
// a flood of sign-ins under one name leaves the attempt's own token working.
TEST_F(StateTest, SignInsBeyondTheLimitRetireTheOldestUnboundToken) {
    const auto attempt = state_->issue_session_token("st1");
    // Bound first, this token is the oldest and would be the first retired if binding did not
    // protect it.
    state_->bind_token_session(attempt, "s1", 70);
    std::vector<std::string> flood;
    for (int i = 0; i < 40; ++i) flood.push_back(state_->issue_session_token("st1"));
    // The bound attempt survives 40 further sign-ins and keeps the bound 70 it was given.
    EXPECT_EQ(state_->owned_answer_bound(attempt, "s1"), 70u);
    for (std::size_t i = 0; i < flood.size(); ++i) {
        // The expression keeps index i when i >= 41 - max_tokens_per_student. The bound attempt
        // fills one of the max slots, so only max - 1 flood tokens remain; with 40 issued, indices
        // 25 to 39 survive when that is 15.
        const bool kept = i + max_tokens_per_student - 1 >= flood.size();  // the newest 15, beside the attempt's
        EXPECT_EQ(state_->student_by_token(flood[i]).has_value(), kept) << i;
    }
    // Another student's tokens are their own.
    const auto other = state_->issue_session_token("st2");
    // The limit counts per student: st1's flood retires none of st2's tokens.
    EXPECT_EQ(state_->student_by_token(other), "st2");

    // When every older token holds an attempt, the oldest goes, and answers like an unknown one.
    for (const auto& token : flood) state_->bind_token_session(token, "s1", 70);
    state_->issue_session_token("st1");
    EXPECT_FALSE(state_->token_owns_session(attempt, "s1"));
    EXPECT_EQ(state_->student_by_token(attempt), std::nullopt);
    EXPECT_TRUE(state_->token_owns_session(flood.back(), "s1"));
}

// Binding a token that was never issued creates nothing, and the empty token is never known.
TEST_F(StateTest, UnknownTokenStaysUnknown) {
    state_->bind_token_session("nope", "s1", 100);
    EXPECT_EQ(state_->student_by_token("nope"), std::nullopt);
    EXPECT_FALSE(state_->token_owns_session("nope", "s1"));
    EXPECT_EQ(state_->student_by_token(""), std::nullopt);
}

// ---- hall ----

TEST_F(StateTest, FreshHallAndChanges) {
    // A new state gets a random v4 hall id, open and without public sign-up or a message; a second
    // state gets a different id.
    const HallState hall = state_->hall();
    EXPECT_TRUE(is_uuid_v4_text(hall.hallId)) << hall.hallId;
    EXPECT_TRUE(hall.open);
    EXPECT_FALSE(hall.publicSignup);
    EXPECT_EQ(hall.message, std::nullopt);
    EXPECT_EQ(state_->assetsDir, dir_.path() / "cbt-assets");
    EXPECT_EQ(state_->port, 8080);
    EXPECT_NE(make_state()->hall().hallId, hall.hallId);

    // Changes go through a callback on the stored hall; the id survives every change.
    state_->update_hall([](HallState& h) {
        h.open = false;
        h.message = "pens down";
    });
    EXPECT_FALSE(state_->hall().open);
    EXPECT_EQ(state_->hall().message, "pens down");
    EXPECT_EQ(state_->hall().hallId, hall.hallId);
}

// ---- timers ----

const MonoClock::time_point t0 = MonoClock::time_point{} + 100000s;

// The timer is set to set seconds at t0 and read at t0 + elapsed.
struct RemainingCase {
    const char* name;
    double set;
    MonoClock::duration elapsed;
    double expected;
};

class StateTimerRemaining : public ::testing::TestWithParam<RemainingCase> {};

// Remaining time is the set amount less the elapsed time, kept within zero and the set amount. A
// stamp ahead of the read gives the full amount, not more, and a negative or NaN amount gives
// zero.
TEST_P(StateTimerRemaining, CountsDownToZero) {
    const auto& c = GetParam();
    EXPECT_DOUBLE_EQ(timer_remaining(SessionTimer{c.set, t0}, t0 + c.elapsed), c.expected);
}

// Nanoseconds shows elapsed time counts to the nanosecond: 1 s read 1 ns later gives 1 - 1e-9.
INSTANTIATE_TEST_SUITE_P(State, StateTimerRemaining,
                         ::testing::Values(RemainingCase{"Whole", 90, 30s, 60},
                                           RemainingCase{"Fraction", 90, 30500ms, 59.5},
                                           RemainingCase{"Nanoseconds", 1, 1ns, 1 - 1e-9},
                                           RemainingCase{"Negative", -5, 0s, 0},
                                           RemainingCase{"RunOut", 10, 20s, 0},
                                           RemainingCase{"StampAhead", 10, -5s, 10},
                                           RemainingCase{"NotANumber", std::nan(""), 0s, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

// A 600 s timer extended at t0 + 100 s, with 500 left, gives 800. Extended at t0 + 1000 s, 400 s
// after it ran out, it counts 300 from the extension rather than giving 500 - 400 = 100. A NaN
// amount leaves the timer unchanged, a large negative one clamps at zero, and huge or infinite
// amounts still read as finite.
TEST(StateTimerExtend, CountsFromTheExtensionOnceRunOut) {
    const SessionTimer timer{600, t0};

    // While time remains it is the same as adding to the original amount.
    const SessionTimer early = extend_timer(timer, 300, t0 + 100s);
    EXPECT_DOUBLE_EQ(timer_remaining(early, t0 + 100s), 800);
    EXPECT_DOUBLE_EQ(timer_remaining(early, t0 + 200s), 700);

    const SessionTimer late = extend_timer(timer, 300, t0 + 1000s);
    EXPECT_DOUBLE_EQ(timer_remaining(late, t0 + 1000s), 300);
    EXPECT_DOUBLE_EQ(timer_remaining(late, t0 + 1100s), 200);

    EXPECT_DOUBLE_EQ(timer_remaining(extend_timer(timer, std::nan(""), t0 + 100s), t0 + 100s), 500);
    EXPECT_DOUBLE_EQ(timer_remaining(extend_timer(timer, -1000, t0 + 100s), t0 + 100s), 0);

    constexpr double huge = std::numeric_limits<double>::max();
    const SessionTimer big = extend_timer(extend_timer(timer, huge, t0), huge, t0);
    EXPECT_TRUE(std::isfinite(timer_remaining(big, t0)));
    EXPECT_TRUE(std::isfinite(timer_remaining(extend_timer(timer, std::numeric_limits<double>::infinity(), t0), t0)));
}

// Timers set in the past with the test hook; reads use the real clock, so allow for
// the few moments the test itself takes.
TEST_F(StateTest, TimersReadAgainstTheClock) {
    // These reads use MonoClock::now(), so bounds leave room for the time the test itself takes.
    const auto now = MonoClock::now();
    state_->set_session_timer_at("a", 90, now - 30s);
    const auto a = state_->session_remaining_secs("a");
    ASSERT_TRUE(a);
    EXPECT_LE(*a, 60);
    EXPECT_GT(*a, 55);

    // set_session_timer stamps the timer now; a negative amount reads as zero, not as a missing
    // timer.
    state_->set_session_timer("neg", -5);
    EXPECT_EQ(state_->session_remaining_secs("neg"), 0.0);

    state_->set_session_timer_at("out", 10, now - 20s);
    EXPECT_EQ(state_->session_remaining_secs("out"), 0.0);
    // A run-out timer stays stored at zero; only a clear, or the end of a confirmed automatic
    // submission as the later tests show, removes it.
    EXPECT_EQ(state_->session_remaining_secs("out"), 0.0);  // reading leaves it in place

    state_->set_session_timer("inf", std::numeric_limits<double>::infinity());
    EXPECT_TRUE(std::isfinite(*state_->session_remaining_secs("inf")));

    EXPECT_EQ(state_->session_remaining_secs("none"), std::nullopt);

    // Holds id and remaining pairs in no promised order, hence the sort: a, inf, neg, out. Index 1
    // is the infinite one, already checked as finite above.
    auto snapshot = state_->timer_snapshot();
    std::ranges::sort(snapshot);
    ASSERT_EQ(snapshot.size(), 4u);
    EXPECT_EQ(snapshot[0].first, "a");
    EXPECT_GT(snapshot[0].second, 55);
    EXPECT_EQ(snapshot[2], (std::pair<std::string, double>{"neg", 0}));
    EXPECT_EQ(snapshot[3], (std::pair<std::string, double>{"out", 0}));

    // Clearing an absent id does nothing; only "out" leaves the snapshot.
    state_->clear_session_timer("out");
    state_->clear_session_timer("none");
    EXPECT_EQ(state_->session_remaining_secs("out"), std::nullopt);
    EXPECT_EQ(state_->timer_snapshot().size(), 3u);
}

// The timekeeper claims a session whose time ran out; the writer's last look confirms the
// claim only if no extension or reset came first, and an extension after that is refused
// rather than lost. The claim's end removes only the timer it claimed.
TEST_F(StateTest, AnAutomaticSubmissionYieldsToAChangeThatCameFirst) {
    // Each case runs the same claim on a timer 100 s past its end, then changes the timer between
    // the claim and the writer's confirmation.
    const struct {
        const char* name;
        std::function<void(HostState&)> between;  // after the claim, before the writer's look
        bool confirmed;
        std::optional<double> left_after;  // the timer once the claim has ended; nothing: gone
    } cases[] = {
        {"nothing", [](HostState&) {}, true, std::nullopt},
        {"extension", [](HostState& s) { s.extend_session_timer("s", 300); }, false, 300},
        {"shortening", [](HostState& s) { s.extend_session_timer("s", -30); }, true, std::nullopt},
        {"reset under way", [](HostState& s) { s.begin_session_reset("s", 900); }, false, 0},
        {"reset done", [](HostState& s) { s.set_session_timer("s", 900); }, false, 900},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Stamped 700 s ago with 600 s, the timer ran out 100 s before the claim.
        state_->set_session_timer_at("s", 600, MonoClock::now() - 700s);
        const auto claim = state_->claim_auto_submission("s");
        ASSERT_TRUE(claim);
        // A second claim on a session already claimed fails, so only one automatic submission
        // starts.
        EXPECT_FALSE(state_->claim_auto_submission("s")) << "claimed twice";
        c.between(*state_);
        // Confirmation fails when an extension or reset came after the claim. A shortening still
        // leaves the time up, so it confirms.
        const bool confirmed = state_->confirm_auto_submission("s", *claim);
        EXPECT_EQ(confirmed, c.confirmed);
        if (confirmed) {
            // A confirmed claim holds the timer: a further extension is reported as
            // being_submitted instead of being applied.
            EXPECT_EQ(state_->extend_session_timer_within("s", 60, max_session_secs).outcome,
                      TimerExtension::Outcome::being_submitted);
        }
        // Ending with the confirmation's outcome removes the timer only if it is still the claimed
        // one; a timer that an extension or reset set in between stays.
        state_->end_auto_submission("s", *claim, confirmed);
        // Called in every case; the cases without a reset show it is harmless when none was begun.
        state_->end_session_reset("s");
        const auto left = state_->session_remaining_secs("s");
        EXPECT_EQ(left.has_value(), c.left_after.has_value());
        if (left && c.left_after) {
            EXPECT_NEAR(*left, *c.left_after, 5);
        }
        // Clears the timer so the next case starts without one.
        state_->clear_session_timer("s");
    }
}

// An autosave's look, on the writer, follows the automatic submission's rules: the time is up
// when the timer has run out (even one the timekeeper has claimed but not yet stored) or there
// is none, and not while a reset is under way, whose time the page is told. Once up, the
// timer is held: an extension is refused and the end removes it.
TEST_F(StateTest, AnAutosaveLooksAtTheCountdownByTheSameRules) {
    const struct {
        const char* name;
        std::function<void(HostState&)> setup;
        // A value means the time is up, with had_timer telling whether a timer existed.
        std::optional<bool> had_timer;  // nothing: the time is not up
        double told;                    // about
    } cases[] = {
        {"running", [](HostState& s) { s.set_session_timer("s", 300); }, std::nullopt, 300},
        {"run out", [](HostState& s) { s.set_session_timer_at("s", 600, MonoClock::now() - 700s); }, true, 0},
        {"claimed by the timekeeper",
         [](HostState& s) {
             s.set_session_timer_at("s", 600, MonoClock::now() - 700s);
             ASSERT_TRUE(s.claim_auto_submission("s"));
         },
         true, 0},
        {"no timer", [](HostState&) {}, false, 0},
        {"reset under way",
         [](HostState& s) {
             s.set_session_timer_at("s", 600, MonoClock::now() - 700s);
             s.begin_session_reset("s", 900);
         },
         std::nullopt, 900},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.setup(*state_);
        // Remaining is what the page is told; during a reset it is the reset's amount rather than
        // the run-out timer's zero.
        const AutosaveLook look = state_->look_for_autosave("s");
        EXPECT_NEAR(look.remaining, c.told, 5);
        EXPECT_EQ(look.timeUp ? std::optional(look.timeUp->had_timer) : std::nullopt, c.had_timer);
        // When the time is up with a timer, the look also claims it, so extensions are refused
        // until the end removes it.
        if (look.timeUp && look.timeUp->had_timer) {
            EXPECT_EQ(state_->extend_session_timer_within("s", 60, max_session_secs).outcome,
                      TimerExtension::Outcome::being_submitted);
            state_->end_auto_submission("s", *look.timeUp, true);
            EXPECT_FALSE(state_->session_remaining_secs("s"));
        }
        // Clears any reset and timer left by the case before the next one.
        state_->end_session_reset("s");
        state_->clear_session_timer("s");
    }
}

TEST_F(StateTest, WhatAClaimFindsAndWhenATimerMayBeStored) {
    const auto now = MonoClock::now();
    state_->set_session_timer_at("running", 600, now - 100s);
    EXPECT_FALSE(state_->claim_auto_submission("running"));

    // A session left over from an earlier run has no timer; one set meanwhile (a reset) wins.
    const auto leftover = state_->claim_auto_submission("leftover");
    ASSERT_TRUE(leftover);
    EXPECT_FALSE(leftover->had_timer);
    EXPECT_TRUE(state_->confirm_auto_submission("leftover", *leftover));
    state_->set_session_timer("leftover", 600);
    // Setting a timer after the claim makes the confirmation fail, so a reset that came first
    // wins.
    EXPECT_FALSE(state_->confirm_auto_submission("leftover", *leftover));

    // While a reset is being stored nothing claims the session or writes its countdown.
    EXPECT_TRUE(state_->timer_to_store("running"));
    state_->begin_session_reset("running", 600);
    // Set during the reset, this 1 s timer stamped 100 s ago has already run out.
    state_->set_session_timer_at("running", 1, now - 100s);
    EXPECT_FALSE(state_->claim_auto_submission("running"));
    EXPECT_FALSE(state_->timer_to_store("running"));
    state_->end_session_reset("running");
    // After the reset ends the timer may be stored again; it reads zero because it ran out.
    EXPECT_EQ(state_->timer_to_store("running"), 0.0);
    EXPECT_FALSE(state_->timer_to_store("none"));
}

TEST_F(StateTest, ExtendTimer) {
    const auto now = MonoClock::now();
    state_->set_session_timer_at("running", 600, now - 100s);
    state_->set_session_timer_at("run-out", 600, now - 1000s);

    // The timer had 500 s left, so extending by 300 gives about 800 and returns the new remaining
    // time.
    const auto running = state_->extend_session_timer("running", 300);
    ASSERT_TRUE(running);
    EXPECT_LE(*running, 800);
    EXPECT_GT(*running, 795);
    EXPECT_LE(*state_->session_remaining_secs("running"), *running);

    // This timer ran out 400 s before, so the extension counts from now and gives about 300.
    const auto run_out = state_->extend_session_timer("run-out", 300);
    ASSERT_TRUE(run_out);
    EXPECT_LE(*run_out, 300);
    EXPECT_GT(*run_out, 295);

    // Extending an absent timer returns nothing and creates none.
    EXPECT_EQ(state_->extend_session_timer("none", 300), std::nullopt);
    EXPECT_EQ(state_->session_remaining_secs("none"), std::nullopt);
}

// ---- journal counters ----

TEST_F(StateTest, JournalSeqsCountPerSessionAndRun) {
    // Numbers start at 1 per session, each session counts on its own, and a new state starts again
    // from 1.
    EXPECT_EQ(state_->next_journal_seq("s1"), 1u);
    EXPECT_EQ(state_->next_journal_seq("s1"), 2u);
    EXPECT_EQ(state_->next_journal_seq("s2"), 1u);
    EXPECT_EQ(state_->next_journal_seq("s1"), 3u);
    EXPECT_EQ(make_state()->next_journal_seq("s1"), 1u);
}

// 4 threads draw 500 numbers each from one session. Each thread sees increasing values, and
// together they are exactly 1 to 2000, with no gap or repeat.
TEST_F(StateTest, JournalSeqsAreUniqueUnderConcurrentSaves) {
    constexpr int threads = 4, per_thread = 500;
    std::vector<std::vector<std::uint64_t>> got(threads);
    {
        // The jthreads join as this block ends, so got is complete before it is read.
        std::vector<std::jthread> workers;
        for (int t = 0; t < threads; ++t)
            workers.emplace_back([&, t] {
                // Each thread appends only to its own got[t], so the vectors need no lock.
                for (int i = 0; i < per_thread; ++i) got[t].push_back(state_->next_journal_seq("s"));
            });
    }
    std::vector<std::uint64_t> all;
    for (const auto& g : got) {
        EXPECT_TRUE(std::ranges::is_sorted(g));
        all.insert(all.end(), g.begin(), g.end());
    }
    std::ranges::sort(all);
    for (std::size_t i = 0; i < all.size(); ++i) ASSERT_EQ(all[i], i + 1);
}

// ---- monitor ----

TEST(StateMonitor, PruneDropsEntriesSeenThirtySecondsAgoOrMore) {
    // Pruning drops entries touched 30 s or more before the given time. edge, at exactly 30 s,
    // goes, recent, at 29.999 s, stays, and ahead, touched after that time, stays.
    Monitor m;
    m.touch_at("old", presence_connected, t0 - 31s);
    m.touch_at("edge", presence_connected, t0 - 30s);
    m.touch_at("recent", presence_connected, t0 - 29999ms);
    m.touch_at("ahead", presence_connected, t0 + 5s);
    // A second touch replaces both the time and the status, so retouched counts as seen 1 s ago
    // with the submitted status.
    m.touch_at("retouched", presence_connected, t0 - 40s);
    m.touch_at("retouched", presence_submitted, t0 - 1s);

    m.prune_at(t0);

    auto left = m.entries();
    std::ranges::sort(left, {}, [](const auto& e) { return e.first; });
    ASSERT_EQ(left.size(), 3u);
    EXPECT_EQ(left[0].first, "ahead");
    EXPECT_EQ(left[1].first, "recent");
    EXPECT_EQ(left[2].first, "retouched");
    EXPECT_EQ(left[2].second.status, presence_submitted);
}

// Old entries go as the map is touched, not only when the console reads it.
TEST(StateMonitor, TouchPrunesAgedEntries) {
    Monitor m;
    const auto now = MonoClock::now();
    m.touch_at("old", presence_connected, now - 31s);
    m.touch_at("recent", presence_connected, now - 5s);
    // Touching with the real clock prunes against now, so the entry touched 31 s earlier is gone.
    m.touch("fresh", presence_connected);
    EXPECT_FALSE(m.lookup("old"));
    EXPECT_TRUE(m.lookup("recent"));
}

TEST(StateMonitor, TouchAndLookup) {
    Monitor m;
    EXPECT_EQ(m.lookup("st1"), std::nullopt);
    m.touch("st1", presence_in_progress);
    const auto entry = m.lookup("st1");
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->status, presence_in_progress);
    m.prune();  // just touched: stays
    EXPECT_TRUE(m.lookup("st1"));
}

// ---- broadcast ----

TEST_F(StateTest, BroadcastReachesSubscribersOnly) {
    // No subscriber exists yet, so this event reaches no one.
    state_->broadcast_event(Broadcast{"before"});  // nobody listening: lost
    auto sub = state_->events.subscribe();
    state_->broadcast_event(HallLocked{});
    // try_recv gives a variant; a delivered event arrives as a shared pointer to the SentEvent.
    auto got = sub.try_recv();
    ASSERT_TRUE(got);
    const auto* event = std::get_if<std::shared_ptr<const SentEvent>>(&*got);
    ASSERT_TRUE(event);
    EXPECT_EQ((*event)->event, ServerEvent(HallLocked{}));
    // One broadcast gives one message; the earlier one was never queued for this subscriber.
    EXPECT_EQ(sub.try_recv(), std::nullopt);
}

}  // namespace
}  // namespace quorvex
