/*
 * Checks the shell's own state. The cloud token and the lock flag are read back through the
 * shell-only commands. host_handle is checked before and after a host is stored. app_bootstrap's
 * answer follows from the lock flag and whether an AppLock row exists. Hosts are built over a real
 * database opened in a temporary folder.
 */
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "db/db.hpp"
#include "dispatch_harness.hpp"
#include "state.hpp"
#include "test_support.hpp"

namespace quorvex::app {
namespace {

using nlohmann::json;
using test::Harness;

// Wraps a state in a RunningHost whose other members keep their defaults, enough for store_host.
RunningHost running(std::shared_ptr<HostState> state) {
    RunningHost host;
    host.state = std::move(state);
    return host;
}

struct Login {
    bool logged_in;
    bool unlocked;
};

// Asks both sign-in queries and requires them to agree. The lock flag is read straight from the
// shell, since no query returns it.
Login login_state(Harness& h) {
    const auto a = h.answer("is_logged_in");
    const auto b = h.answer("has_cloud_token");
    EXPECT_EQ(a, b) << "the two sign-in queries disagree";
    return {a.value().parsed().get<bool>(), h.shell->unlocked.load()};
}

TEST(Shell, SignInAndLockStateThroughTheShellOnlyCommands) {
    Harness h;
    auto s = login_state(h);
    EXPECT_FALSE(s.logged_in);
    EXPECT_FALSE(s.unlocked);

    // Signed out and locked already: both still answer null.
    EXPECT_EQ(h.answer("lock_app"), Answer(json(nullptr)));
    EXPECT_EQ(h.answer("cloud_logout"), Answer(json(nullptr)));

    h.shell->set_cloud_token("");  // present though empty
    EXPECT_TRUE(login_state(h).logged_in);

    h.shell->unlocked = true;
    h.shell->set_cloud_token("tok");
    // Signing out drops the token but leaves the console unlocked.
    EXPECT_EQ(h.answer("cloud_logout"), Answer(json(nullptr)));
    s = login_state(h);
    EXPECT_FALSE(s.logged_in);
    EXPECT_TRUE(s.unlocked);
    EXPECT_EQ(h.answer("app_bootstrap"), Answer(json("ready")));

    h.shell->set_cloud_token("tok");
    // Locking drops the token as well as the unlocked flag.
    EXPECT_EQ(h.answer("lock_app"), Answer(json(nullptr)));
    s = login_state(h);
    EXPECT_FALSE(s.logged_in);
    EXPECT_FALSE(s.unlocked);
}

TEST(Shell, HostHandleBeforeAndAfterTheHostIsStored) {
    quorvex::test::TempDir dir;
    Shell shell("");
    auto none = shell.host_handle();
    ASSERT_FALSE(none.has_value());
    EXPECT_EQ(none.error().message(), "Host not started");

    auto db = open_db(dir.file("exam.db"), 1);
    ASSERT_TRUE(db.has_value()) << db.error().full();
    auto state = std::make_shared<HostState>(*db, dir.path() / "cbt-assets", 4001);
    shell.store_host(running(state));
    auto handle = shell.host_handle();
    ASSERT_TRUE(handle.has_value());
    // The handle points at the very state that was stored.
    EXPECT_EQ(handle->get(), state.get());
}

TEST(Shell, AppBootstrapAnswersFromTheLockStateAndTheStoredPin) {
    quorvex::test::TempDir dir;
    Harness h;

    // A locked console with no host cannot bootstrap.
    auto before = h.answer("app_bootstrap");
    ASSERT_FALSE(before.has_value());
    EXPECT_EQ(before.error().message(), "Host not started");
    h.shell->unlocked = true;
    EXPECT_EQ(h.answer("app_bootstrap"), Answer(json("ready"))) << "an unlocked console needs no host";
    h.shell->unlocked = false;

    auto db = open_db(dir.file("exam.db"), 1);
    ASSERT_TRUE(db.has_value()) << db.error().full();
    h.shell->store_host(running(std::make_shared<HostState>(*db, dir.path() / "cbt-assets", 4001)));
    // A host with no AppLock row answers "onboarding".
    EXPECT_EQ(h.answer("app_bootstrap"), Answer(json("onboarding")));

    // Writes the AppLock row with id 1 directly. Its presence is what turns the locked answer into
    // "locked".
    auto stored = block_on(db->write([](sql::Connection& c) {
        return c.exec("INSERT INTO AppLock (id, pinHash, identifier, onboardedAt) "
                      "VALUES (1, 'hash', 'admin@school', '2024-05-01T08:00:00.000Z')");
    }));
    ASSERT_TRUE(stored.has_value()) << stored.error().full();
    EXPECT_EQ(h.answer("app_bootstrap"), Answer(json("locked")));

    h.shell->unlocked = true;
    EXPECT_EQ(h.answer("app_bootstrap"), Answer(json("ready")));
}

}  // namespace
}  // namespace quorvex::app
