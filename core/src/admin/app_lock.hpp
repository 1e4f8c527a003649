// The console's PIN lock: which start-up screen to show, choosing a PIN, unlocking with it,
// and the identifier the console was onboarded with. The lock lives in the one AppLock row
// (a PHC string of the PIN); whether the console is unlocked lives in Shell only.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "admin/answer.hpp"
#include "db/sqlite.hpp"
#include "lib/runtime.hpp"
#include "shell.hpp"

namespace quorvex::admin {

inline constexpr std::string_view pin_too_short_text = "Choose a PIN of at least 4 digits.";
inline constexpr std::string_view sign_in_first_text = "Sign in first, then set your PIN.";
inline constexpr std::string_view not_onboarded_text = "Not onboarded yet";
inline constexpr std::string_view not_pin_owner_text =
    "While the console is locked, only the account it was set up with can choose a new PIN. "
    "Confirm that account's password first.";

// "ready" when unlocked (the host is not touched); else "locked" with an AppLock row and
// "onboarding" without one.
asio::awaitable<CommandResult> app_bootstrap(std::shared_ptr<Shell> shell);
// Stores the PIN's hash with the identifier as given and unlocks; needs a cloud token. While
// a set-up console is locked, the identifier and the token's sign-in must both be the
// stored identifier (all trimmed).
asio::awaitable<CommandResult> set_pin(std::shared_ptr<Shell> shell, std::string identifier, std::string pin);
// true and unlocked when the PIN matches the stored hash; false otherwise.
asio::awaitable<CommandResult> unlock(std::shared_ptr<Shell> shell, std::string pin);
// The stored identifier, or null before onboarding.
asio::awaitable<CommandResult> app_identifier(std::shared_ptr<Shell> shell);

Result<std::int64_t> app_lock_count_query(sql::Connection& conn);
// Inserts or replaces the row; onboardedAt keeps its first value.
Result<void> store_app_lock(sql::Connection& conn, const std::string& pin_hash, const std::string& identifier);

}  // namespace quorvex::admin
