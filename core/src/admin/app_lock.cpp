/*
 * Guards the admin console with a PIN whose Argon2 hash is kept in a single AppLock row with id 1.
 * app_bootstrap reports whether the console is ready, locked or still onboarding. set_pin checks
 * the PIN's length, the sign-in and, while locked, the owner; it then hashes off the server
 * workers, upserts the row and unlocks. unlock reads the row, waits for the throttle's turn, then
 * verifies on the blocking pool. The shell's unlocked flag and unlock_throttle are shared by these
 * commands, and both successful paths clear the throttle before setting the flag.
 */
#include "admin/app_lock.hpp"

#include <algorithm>
#include <utility>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "admin/pin_hash.hpp"
#include "db/repo.hpp"
#include "db/rows.hpp"
#include "lib/text.hpp"
#include "lib/timestamp.hpp"
#include "state.hpp"

namespace quorvex::admin {
namespace {

constexpr std::string_view app_lock_count_sql = "SELECT count(*) FROM AppLock WHERE id = 1";

// On conflict, onboardedAt is not in the update list, so it keeps the time of the first set-up
// while the hash and identifier are replaced.
constexpr std::string_view store_app_lock_sql =
    "INSERT INTO AppLock (id, pinHash, identifier, userId, onboardedAt)\n"
    "                 VALUES (1, ?1, ?2, ?3, ?4)\n"
    "                 ON CONFLICT(id) DO UPDATE SET\n"
    "                   pinHash=excluded.pinHash, identifier=excluded.identifier,\n"
    "                   userId=excluded.userId";

// The limit is in bytes of the trimmed PIN, not characters: two characters of two UTF-8 bytes each
// make 4 bytes and pass.
constexpr std::size_t min_pin_bytes = 4;

asio::awaitable<Result<std::int64_t>> count_app_lock(const Db& db) {
    return db.read([](sql::Connection& c) { return app_lock_count_query(c); });
}

asio::awaitable<Result<void>> write_app_lock(const Db& db, std::string pin_hash, std::string identifier) {
    return db.write([h = std::move(pin_hash), id = std::move(identifier)](sql::Connection& c) {
        return store_app_lock(c, h, id);
    });
}

// Argon2 takes tens of milliseconds of CPU: keep it off the server's workers.
asio::awaitable<Result<std::string>> hash_on_pool(std::string pin) {
    return on_blocking_pool([p = std::move(pin)]() -> Result<std::string> { return hash_pin(p); });
}

asio::awaitable<Result<bool>> verify_on_pool(std::string pin, std::string phc) {
    return on_blocking_pool([p = std::move(pin), h = std::move(phc)]() -> Result<bool> { return verify_pin(p, h); });
}

// While locked, a new PIN is only for the account the console was set up with: any other
// cloud account could otherwise take the console over. Before the set-up (no row) the one
// who signed in chooses.
asio::awaitable<Result<void>> check_pin_owner(const Shell& shell, const Db& db, std::string identifier) {
    auto op = read_app_lock(db);
    auto row = co_await std::move(op);
    if (!row) co_return fail(std::move(row.error()));
    if (!*row) co_return ok();
    // The given identifier and the stored one are both trimmed, but the shell's signed-in account
    // is compared as it is; either mismatch refuses.
    const std::string_view owner = trim_white_space((*row)->identifier);
    if (trim_white_space(identifier) != owner || shell.signed_in_as() != owner)
        co_return fail(std::string(not_pin_owner_text));
    co_return ok();
}

}  // namespace

// Past the free attempts the delay doubles and is capped: step 0 gives 1 s, then 2, 4, 8 and 16,
// and step 5 or more gives 30 s.
std::chrono::seconds unlock_delay(int earlier) {
    if (earlier < free_unlock_attempts) return std::chrono::seconds(0);
    const int step = earlier - free_unlock_attempts;
    return std::chrono::seconds(step >= 5 ? 30 : std::min(30, 1 << step));
}

// The delay comes from the count before this attempt. Turns are chained from the later of now and
// the last turn, so two attempts at the same instant with delays 4 s and 8 s get turns at now+4
// and now+12.
UnlockThrottle::Clock::time_point UnlockThrottle::admit(Clock::time_point now) {
    std::lock_guard lock(mutex_);
    const auto delay = unlock_delay(attempts_);
    attempts_ = std::min(attempts_ + 1, free_unlock_attempts + 6);  // the delay has stopped growing by then
    if (delay == std::chrono::seconds(0)) return now;
    next_turn_ = std::max(now, next_turn_) + delay;
    return next_turn_;
}

// Called after a successful set or unlock, so the next wrong PIN starts again with the free
// attempts.
void UnlockThrottle::clear() {
    std::lock_guard lock(mutex_);
    attempts_ = 0;
    next_turn_ = {};
}

Result<std::int64_t> app_lock_count_query(sql::Connection& conn) {
    auto stmt = conn.prepare(app_lock_count_sql);
    if (!stmt) return fail(std::move(stmt.error()));
    return single_count(*stmt);
}

Result<void> store_app_lock(sql::Connection& conn, const std::string& pin_hash, const std::string& identifier) {
    auto stmt = conn.prepare(store_app_lock_sql);
    if (!stmt) return fail(std::move(stmt.error()));
    // The timestamp only takes effect on the first insert, because the upsert never updates
    // onboardedAt.
    stmt->bind_all(pin_hash, identifier, std::nullopt, format_rfc3339(now_utc()));
    return stmt->run();
}

asio::awaitable<CommandResult> app_bootstrap(std::shared_ptr<Shell> shell) {
    // Once unlocked, the answer comes from the shell's flag alone, without a database read.
    if (shell->unlocked.load()) co_return nlohmann::json("ready");
    auto host = shell->host_handle();
    if (!host) co_return fail(std::move(host.error()));
    auto op = count_app_lock((*host)->db);
    auto count = co_await std::move(op);
    if (!count) co_return fail(std::move(count.error()));
    co_return nlohmann::json(*count > 0 ? "locked" : "onboarding");
}

asio::awaitable<CommandResult> set_pin(std::shared_ptr<Shell> shell, std::string identifier, std::string pin) {
    const std::string trimmed(trim_white_space(pin));
    if (trimmed.size() < min_pin_bytes) co_return fail(std::string(pin_too_short_text));
    if (!shell->has_cloud_token()) co_return fail(std::string(sign_in_first_text));
    // While unlocked, the owner check is skipped, so the PIN and identifier can be changed for any
    // account.
    if (!shell->unlocked.load()) {
        auto host = shell->host_handle();
        if (!host) co_return fail(std::move(host.error()));
        auto op = check_pin_owner(*shell, (*host)->db, identifier);
        auto owner = co_await std::move(op);
        if (!owner) co_return fail(std::move(owner.error()));
    }

    auto hashing = hash_on_pool(trimmed);
    auto hashed = co_await std::move(hashing);
    if (!hashed) co_return fail("hash pin: " + hashed.error().message());

    auto host = shell->host_handle();
    if (!host) co_return fail(std::move(host.error()));
    auto op = write_app_lock((*host)->db, std::move(*hashed), std::move(identifier));
    auto stored = co_await std::move(op);
    if (!stored) co_return fail(std::move(stored.error()));

    // This runs only after the row is stored, so a failed write leaves the console locked and the
    // throttle count unchanged.
    shell->unlock_throttle.clear();
    shell->unlocked.store(true);
    co_return JsonAnswer::null();
}

asio::awaitable<CommandResult> unlock(std::shared_ptr<Shell> shell, std::string pin) {
    auto host = shell->host_handle();
    if (!host) co_return fail(std::move(host.error()));
    auto op = read_app_lock((*host)->db);
    auto row = co_await std::move(op);
    if (!row) co_return fail(std::move(row.error()));
    // The row is read before admit, so a console that was never set up counts no attempts.
    if (!*row) co_return fail(std::string(not_onboarded_text));

    // The wait comes before the check, so a right PIN in a queued burst is not let through early.
    const auto now = UnlockThrottle::Clock::now();
    const auto turn = shell->unlock_throttle.admit(now);
    if (turn > now) {
        asio::steady_timer timer(co_await asio::this_coro::executor, turn);
        auto wait = timer.async_wait(asio::use_awaitable);
        co_await std::move(wait);
    }

    // An empty stored hash answers false only after the wait, so it still counts as an attempt.
    if ((*row)->pinHash.empty()) co_return nlohmann::json(false);
    auto checking = verify_on_pool(std::string(trim_white_space(pin)), std::move((*row)->pinHash));
    auto matched = co_await std::move(checking);
    // A verification error is answered like a wrong PIN, false rather than a failure, and the
    // attempt stays counted.
    if (!matched || !*matched) co_return nlohmann::json(false);

    shell->unlock_throttle.clear();
    shell->unlocked.store(true);
    co_return nlohmann::json(true);
}

asio::awaitable<CommandResult> app_identifier(std::shared_ptr<Shell> shell) {
    auto host = shell->host_handle();
    if (!host) co_return fail(std::move(host.error()));
    auto op = read_app_lock((*host)->db);
    auto row = co_await std::move(op);
    if (!row) co_return fail(std::move(row.error()));
    // Before set-up there is no row, so the answer is null; otherwise it is the stored identifier,
    // untrimmed.
    if (!*row) co_return JsonAnswer::null();
    co_return nlohmann::json((*row)->identifier);
}

}  // namespace quorvex::admin
