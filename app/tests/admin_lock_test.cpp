// The console's PIN lock through the dispatcher, against a host on a temporary database:
// choosing a PIN, the three start-up states, stored hashes written by hand, the slowing of
// a run of wrong PINs, and who may choose a new PIN while the console is locked.
#include <utility>  // before Asio, see runtime.hpp

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <argon2.h>
#include <gtest/gtest.h>

#include "admin/app_lock.hpp"
#include "cloud/sign_in.hpp"
#include "cloud_fixture.hpp"
#include "db/repo.hpp"
#include "dispatch_harness.hpp"

namespace quorvex::app {
namespace {

using nlohmann::json;
using test::admin_id;
using test::admin_password;
using test::HostedHarness;
using Clock = std::chrono::steady_clock;

// The one AppLock row as read back; userId is read as a nullable column, the other three as plain
// text.
struct LockRow {
    std::string pinHash;
    std::string identifier;
    std::optional<std::string> userId;
    std::string onboardedAt;
};

// Reads the lock row through the host's read path and blocks until it finishes. There is no WHERE
// clause, so first_row takes whichever row comes first; every writer here uses id 1. A failed read
// is recorded as a test failure and then reads as no row, the same as an empty table.
std::optional<LockRow> read_row(HostedHarness& h) {
    auto r = block_on(h.state->db.read([](sql::Connection& c) -> Result<std::optional<LockRow>> {
        auto stmt = c.prepare("SELECT pinHash, identifier, userId, onboardedAt FROM AppLock");
        if (!stmt) return fail(stmt.error());
        return first_row(*stmt, [](const sql::Row& r) -> Result<LockRow> {
            return LockRow{*r.text("pinHash"), *r.text("identifier"), *r.optional_text("userId"),
                           *r.text("onboardedAt")};
        });
    }));
    EXPECT_TRUE(r) << r.error().full();
    return r ? *r : std::nullopt;
}

class AdminLockTest : public ::testing::Test {
protected:
    // gtest builds a fresh fixture for every test, so no lock row or wrong-PIN count carries over
    // from another test.
    std::optional<LockRow> row() { return read_row(h); }

    // Writes a hand-made hash as row 1 with a fixed identifier and onboarding time, replacing any
    // earlier row. The PHC text goes between single quotes in the SQL, so it must not contain one
    // itself; the strings passed here never do.
    void store_hash(const std::string& phc) {
        h.exec("INSERT OR REPLACE INTO AppLock (id, pinHash, identifier, onboardedAt) VALUES (1, '" + phc +
               "', 'admin@school', '2024-05-01T08:00:00+00:00')");
    }

    Answer unlock(const std::string& pin) { return h.answer("unlock", {{"pin", pin}}); }

    HostedHarness h;
};

TEST_F(AdminLockTest, ChoosingAPinTrimsAndCountsBytes) {
    const struct {
        std::string pin;
        bool accepted;
        std::string matches;  // an unlock text that must match afterwards
    } cases[] = {
        {"  2468  ", true, "2468"},
        {"abcd", true, " abcd"},                  // no digit rule
        {"\xc3\xa9\xc3\xa9", true, "\xc3\xa9\xc3\xa9"},  // two two-byte characters
        {"\xe2\x80\x83" "135" "\xe3\x80\x80", false, ""},  // em space and ideographic space trimmed: 3 bytes left
        {"abc ", false, ""},
        {"", false, ""},
    };
    // A fresh harness per case, so each case starts locked with no lock row, and set_pin always
    // takes the first-PIN path.
    for (const auto& c : cases) {
        HostedHarness fresh;
        // set_pin refuses to run without a cloud token (see the next test), so each case gets a
        // token before its PIN is judged.
        fresh.shell->set_cloud_token("token");
        const auto answer = fresh.answer("set_pin", {{"identifier", " Admin@School "}, {"pin", c.pin}});
        if (!c.accepted) {
            ASSERT_FALSE(answer.has_value()) << c.pin;
            EXPECT_EQ(answer.error().message(), "Choose a PIN of at least 4 digits.") << c.pin;
            EXPECT_FALSE(fresh.shell->unlocked.load());
            continue;
        }
        // The error text after the PIN is read only when this assertion fails, which is exactly
        // when there is an error to read.
        ASSERT_TRUE(answer.has_value()) << c.pin << ": " << answer.error().message();
        EXPECT_EQ(answer->text(), "null");
        EXPECT_TRUE(fresh.shell->unlocked.load()) << "a new PIN unlocks";
        // Locks the console again by hand, so the next unlock is judged against the stored hash.
        fresh.shell->unlocked = false;
        // c.matches differs from c.pin only in blanks, for example " abcd" for "abcd". This shows
        // that unlock trims the PIN the same way set_pin does.
        EXPECT_EQ(fresh.answer("unlock", {{"pin", c.matches}}), Answer(json(true))) << c.pin;
        EXPECT_EQ(fresh.answer("app_identifier"), Answer(json(" Admin@School "))) << "stored as given";
    }
}

// The length check runs before the token check. Without a token, "123 " still gets the PIN
// message. Only a valid PIN reaches the sign-in refusal, which writes no row and leaves the
// console locked.
TEST_F(AdminLockTest, ShortPinIsRefusedBeforeTheTokenAndNoTokenChangesNothing) {
    auto short_pin = h.answer("set_pin", {{"identifier", "a"}, {"pin", "123 "}});
    ASSERT_FALSE(short_pin.has_value());
    EXPECT_EQ(short_pin.error().message(), "Choose a PIN of at least 4 digits.");

    auto no_token = h.answer("set_pin", {{"identifier", "a"}, {"pin", "1234"}});
    ASSERT_FALSE(no_token.has_value());
    EXPECT_EQ(no_token.error().message(), "Sign in first, then set your PIN.");
    EXPECT_FALSE(row().has_value());
    EXPECT_FALSE(h.shell->unlocked.load());
}

TEST_F(AdminLockTest, SecondPinReplacesHashAndIdentifierButKeepsTheFirstOnboarding) {
    h.shell->set_cloud_token("");  // an empty token still counts
    ASSERT_TRUE(h.answer("set_pin", {{"identifier", "first"}, {"pin", "1111"}}).has_value());
    const auto first = row();
    ASSERT_TRUE(first);
    // 97 characters are the 31-character prefix checked below plus 66 for salt, a separating $ and
    // hash in base64. A change in salt or hash length shows up here.
    EXPECT_EQ(first->pinHash.size(), 97u);
    // New hashes always use argon2id version 19 with 19456 KiB of memory, two passes and one lane.
    EXPECT_TRUE(first->pinHash.starts_with("$argon2id$v=19$m=19456,t=2,p=1$"));

    ASSERT_TRUE(h.answer("set_pin", {{"identifier", "second"}, {"pin", "1111"}}).has_value());
    const auto second = row();
    ASSERT_TRUE(second);
    EXPECT_NE(second->pinHash, first->pinHash) << "a fresh salt every time";
    EXPECT_EQ(second->identifier, "second");
    // onboardedAt is written by the first set_pin only. A later set_pin rewrites the hash and the
    // identifier but keeps this time.
    EXPECT_EQ(second->onboardedAt, first->onboardedAt);
    EXPECT_FALSE(second->userId.has_value());
}

// app_bootstrap answers "onboarding" while there is no row, then "ready" or "locked" by the
// unlocked flag. Before any row exists, unlock is an error rather than a false answer.
TEST_F(AdminLockTest, StartUpStatesFollowTheRowAndTheFlag) {
    EXPECT_EQ(h.answer("app_bootstrap"), Answer(json("onboarding")));
    EXPECT_EQ(h.answer("app_identifier"), Answer(json(nullptr)));
    auto early = unlock("1234");
    ASSERT_FALSE(early.has_value());
    EXPECT_EQ(early.error().message(), "Not onboarded yet");

    h.shell->set_cloud_token("t");
    ASSERT_TRUE(h.answer("set_pin", {{"identifier", "admin"}, {"pin", "1234"}}).has_value());
    EXPECT_EQ(h.answer("app_bootstrap"), Answer(json("ready")));

    // lock_app answers null, clears the unlocked flag and drops the cloud token.
    EXPECT_EQ(h.answer("lock_app"), Answer(json(nullptr)));
    EXPECT_FALSE(h.shell->has_cloud_token());
    EXPECT_EQ(h.answer("app_bootstrap"), Answer(json("locked")));
    EXPECT_EQ(unlock("4321"), Answer(json(false)));
    // A PIN of blanks trims to nothing and is answered false like any wrong PIN; it is not refused
    // as an error.
    EXPECT_EQ(unlock("   "), Answer(json(false)));
    EXPECT_EQ(h.answer("app_bootstrap"), Answer(json("locked")));
    EXPECT_EQ(unlock("1234"), Answer(json(true)));
    EXPECT_EQ(h.answer("app_bootstrap"), Answer(json("ready")));
    // On an open console a wrong PIN is still checked against the hash and answered false, but the
    // console stays open.
    EXPECT_EQ(unlock("4321"), Answer(json(false)));
    EXPECT_TRUE(h.shell->unlocked.load()) << "a wrong PIN never locks an open console";
}

// A PHC string as libargon2 encodes it, for hashes this program never writes itself.
std::string encoded(argon2_type type, std::uint32_t version, std::uint32_t m, std::uint32_t t, std::uint32_t p,
                    const std::string& pin) {
    const std::string salt = "somesalt-16bytes";
    // The vector starts zero-filled and has one byte more than the encoded length, so the text
    // written into it is always followed by a NUL.
    std::vector<char> out(argon2_encodedlen(t, m, p, salt.size(), 32, type) + 1);
    // The raw-hash pointer is null, so only the encoded PHC text is produced: a 32-byte hash under
    // the given version and costs.
    const int rc = argon2_hash(t, m, p, pin.data(), pin.size(), salt.data(), salt.size(), nullptr, 32, out.data(),
                               out.size(), type, version);
    EXPECT_EQ(rc, ARGON2_OK) << argon2_error_message(rc);
    return out.data();
}

// Removes "$v=NN" from a PHC string, from the $ that starts "$v=" up to the next $. For example,
// "$argon2id$v=19$m=8192,t=1,p=1$..." becomes "$argon2id$m=8192,t=1,p=1$...". The input must
// contain "$v=".
std::string without_version(std::string phc) {
    const auto at = phc.find("$v=");
    return phc.erase(at, phc.find('$', at + 1) - at);
}

// The verifier takes the algorithm, version and costs from each stored string rather than from the
// settings used for new hashes. It refuses a memory cost above its cap and any text it cannot
// read.
TEST_F(AdminLockTest, StoredHashesUseTheirOwnAlgorithmVersionAndCost) {
    const std::string argon2i = encoded(Argon2_i, ARGON2_VERSION_13, 4096, 3, 2, "2468");
    const std::string argon2id = encoded(Argon2_id, ARGON2_VERSION_13, 8192, 1, 1, "2468");
    // In the PHC text, ARGON2_VERSION_10 is written as v=16 and ARGON2_VERSION_13 as v=19.
    const std::string v16 = encoded(Argon2_id, ARGON2_VERSION_10, 8192, 1, 1, "2468");
    std::string bad_version = argon2id;
    bad_version.replace(bad_version.find("v=19"), 4, "v=18");
    std::string above_cap = argon2id;
    above_cap.replace(above_cap.find("m=8192"), 6, "m=4194304");  // 4 GiB: never computed

    const struct {
        std::string name;
        std::string phc;
        bool matches;
    } cases[] = {
        {"argon2i with other m, t and p", argon2i, true},
        {"argon2id", argon2id, true},
        {"argon2id version 16 with its v=", v16, true},
        {"no v= reads as version 19", without_version(argon2id), true},
        {"a version-16 hash without v= does not", without_version(v16), false},
        {"version 18", bad_version, false},
        {"memory above the cap", above_cap, false},
        {"empty", "", false},
        {"not a PHC string", "plain-text-pin", false},
    };
    for (const auto& c : cases) {
        // INSERT OR REPLACE keeps a single row, so each case is checked against its own hash
        // alone.
        store_hash(c.phc);
        h.shell->unlocked = false;
        // Clears the wrong-PIN count too; otherwise the run of refused cases would make later
        // unlocks wait.
        h.shell->unlock_throttle.clear();
        // The PIN is sent with blanks around it and must still match, because unlock trims before
        // verifying.
        EXPECT_EQ(unlock(" 2468 "), Answer(json(c.matches))) << c.name;
        EXPECT_EQ(h.shell->unlocked.load(), c.matches) << c.name;
    }
}

// unlock_delay(n), for n earlier wrong attempts, is 0 for n up to 4, then 2^(n-5) seconds capped
// at 30. For example, n = 9 gives 16, and n = 10 would give 32 but gives 30.
TEST(UnlockThrottle, DelaysDoubleUpToThirtySecondsAndBurstsQueue) {
    const std::vector<int> expected = {0, 0, 0, 0, 0, 1, 2, 4, 8, 16, 30, 30, 30};
    for (int earlier = 0; earlier < static_cast<int>(expected.size()); ++earlier)
        EXPECT_EQ(admin::unlock_delay(earlier).count(), expected[earlier]) << earlier;

    // Each admit counts one attempt and returns when it may run: at `now` or after the previous
    // attempt's slot, whichever is later, plus the delay for the attempts before it.
    admin::UnlockThrottle throttle;
    const auto now = Clock::now();
    for (int i = 0; i < 5; ++i) EXPECT_EQ(throttle.admit(now), now);
    // Three at once after five wrong: each waits behind the one before.
    EXPECT_EQ(throttle.admit(now), now + std::chrono::seconds(1));
    EXPECT_EQ(throttle.admit(now), now + std::chrono::seconds(3));
    EXPECT_EQ(throttle.admit(now), now + std::chrono::seconds(7));
    throttle.clear();
    EXPECT_EQ(throttle.admit(now), now);
}

TEST_F(AdminLockTest, AfterFiveWrongPinsTheNextAnswerWaitsAndARightPinClearsTheCount) {
    h.shell->set_cloud_token("t");
    ASSERT_TRUE(h.answer("set_pin", {{"identifier", "admin"}, {"pin", "1234"}}).has_value());
    // Locks again, since set_pin opened the console, so that the wrong PINs are counted.
    h.shell->unlocked = false;
    for (int i = 0; i < 5; ++i) EXPECT_EQ(unlock("0000"), Answer(json(false)));

    auto started = Clock::now();
    // The sixth attempt has five before it and waits unlock_delay(5) = 1 s.
    EXPECT_EQ(unlock("0000"), Answer(json(false)));
    EXPECT_GE(Clock::now() - started, std::chrono::seconds(1));

    started = Clock::now();
    // The seventh attempt waits unlock_delay(6) = 2 s whether its PIN is right or not.
    EXPECT_EQ(unlock("1234"), Answer(json(true)));
    EXPECT_GE(Clock::now() - started, std::chrono::seconds(2)) << "the right PIN waits its turn too";

    const auto now = Clock::now();
    // The right PIN cleared the count, so a new attempt is admitted at once.
    EXPECT_EQ(h.shell->unlock_throttle.admit(now), now) << "the count starts afresh";
}

// A console set up for admin@school.test (stored with blanks around it), locked, with the
// stand-in cloud to sign in to.
class LockedConsoleTest : public test::CloudFixture {
protected:
    void SetUp() override {
        CloudFixture::SetUp();
        relock();
    }

    // Runs lock_app first, so the token is gone. Then writes a row whose hash text is not a PHC
    // string and whose identifier has a blank at each end; the refused cases check that both stay
    // as they are.
    void relock() {
        EXPECT_EQ(h.answer("lock_app"), Answer(json(nullptr)));
        h.exec("INSERT OR REPLACE INTO AppLock (id, pinHash, identifier, onboardedAt) "
               "VALUES (1, 'old-hash', ' admin@school.test ', '2024-05-01T08:00:00+00:00')");
    }

    Answer login(const std::string& identifier, const std::string& password) {
        return h.answer("cloud_login", {{"identifier", identifier}, {"password", password}});
    }
};

// While the console is locked, set_pin is accepted only after a sign-in as the lock row's account,
// through reauth or cloud_login, with blanks trimmed for the comparison. A bare token, another
// account, or the stored identifier passed after another account's sign-in are all refused with
// not_pin_owner_text.
TEST_F(LockedConsoleTest, OnlyASignInAsTheStoredIdentifierChoosesANewPin) {
    const struct {
        std::string name;
        std::function<void()> sign_in;
        std::string identifier;  // handed to set_pin
        bool accepted;
    } cases[] = {
        {"another account with its own identifier", [&] { login("new.teacher", "battery staple"); }, "new.teacher",
         false},
        {"another account with the stored identifier", [&] { login("new.teacher", "battery staple"); },
         " admin@school.test ", false},
        {"a token that proves no sign-in", [&] { h.shell->set_cloud_token("t"); }, "admin@school.test", false},
        {"the PIN reset's sign-in with another identifier", [&] { h.answer("reauth", {{"password", admin_password}}); },
         "new.teacher", false},
        {"the PIN reset's sign-in with the stored identifier",
         [&] { h.answer("reauth", {{"password", admin_password}}); }, " admin@school.test ", true},
        {"the stored account signed in with blanks, identifier trimmed",
         [&] { login("\tadmin@school.test ", admin_password); }, "admin@school.test", true},
    };
    for (const auto& c : cases) {
        relock();
        c.sign_in();
        // Every case leaves a token, so each refusal here comes from the owner check, not from a
        // missing token.
        ASSERT_TRUE(h.shell->has_cloud_token()) << c.name;
        const auto answer = h.answer("set_pin", {{"identifier", c.identifier}, {"pin", "2468"}});
        const auto stored = read_row(h);
        ASSERT_TRUE(stored) << c.name;
        if (c.accepted) {
            ASSERT_TRUE(answer.has_value()) << c.name << ": " << answer.error().message();
            EXPECT_TRUE(h.shell->unlocked.load()) << c.name;
            // An accepted PIN stores the identifier argument as given, so the last case stores it
            // without blanks.
            EXPECT_EQ(stored->identifier, c.identifier) << c.name;
            continue;
        }
        EXPECT_EQ(error_of(answer), admin::not_pin_owner_text) << c.name;
        EXPECT_FALSE(h.shell->unlocked.load()) << c.name;
        // A refused PIN leaves the old hash and identifier untouched.
        EXPECT_EQ(stored->pinHash, "old-hash") << c.name;
        EXPECT_EQ(stored->identifier, " admin@school.test ") << c.name;
    }
}

// Covers a sign-in still waiting on the cloud when lock_app or cloud_logout arrives. For both
// kinds of sign-in and both enders, it fails with sign_in_overtaken_text and keeps no token.
TEST_F(LockedConsoleTest, ASignInOvertakenByALockOrASignOutKeepsNoToken) {
    const std::pair<std::string, json> sign_ins[] = {
        {"cloud_login", {{"identifier", admin_id}, {"password", admin_password}}},
        {"reauth", {{"password", admin_password}}},
    };
    for (const auto& [command, args] : sign_ins) {
        for (const std::string ender : {"lock_app", "cloud_logout"}) {
            cloud.reset();
            hold("LoginUser");
            // call starts the command without waiting; pending.get() later waits for its answer.
            auto pending = h.call(command, args);
            // The cloud has the request and is holding its answer back.
            ASSERT_TRUE(quorvex::test::eventually([&] { return !requests_of("LoginUser").empty(); })) << command;
            EXPECT_EQ(h.answer(ender), Answer(json(nullptr)));
            // Only after the ender has answered is the held sign-in answer let through.
            release();
            EXPECT_EQ(error_of(pending.get()), cloud::sign_in_overtaken_text) << command << " then " << ender;
            EXPECT_FALSE(h.shell->has_cloud_token()) << command << " then " << ender;
        }
    }
    // With nothing held, a reauth begun after the last lock succeeds and keeps its token, so a
    // lock overtakes only sign-ins already under way.
    EXPECT_EQ(h.answer("reauth", {{"password", admin_password}}), Answer(json(true)));
    EXPECT_TRUE(h.shell->has_cloud_token()) << "a sign-in begun after the lock keeps its token";
}

}  // namespace
}  // namespace quorvex::app
