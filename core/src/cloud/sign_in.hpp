// Signing in to the cloud: the bearer token the cloud answers is kept in Shell, in memory
// only. `reauth` signs in again with the identifier the console was onboarded with, so a
// forgotten PIN can be replaced. A failed sign-in leaves the token held before; one that a
// lock or a sign-out overtook stores nothing and fails.
#pragma once

#include <memory>
#include <string>

#include "admin/answer.hpp"
#include "cloud/client.hpp"
#include "cloud/records.hpp"
#include "shell.hpp"

namespace quorvex::cloud {

extern const std::string_view login_mutation;

inline constexpr std::string_view sign_in_overtaken_text =
    "The console was locked or signed out during the sign-in. Sign in again.";

// The identifier is sent trimmed; the password exactly as given.
asio::awaitable<Result<LoginResult>> login_request(CloudClient client, std::string identifier, std::string password);

// Answers isVerified; the token is kept either way.
asio::awaitable<admin::CommandResult> cloud_login(std::shared_ptr<Shell> shell, std::string identifier,
                                                  std::string password);
asio::awaitable<admin::CommandResult> reauth(std::shared_ptr<Shell> shell, std::string password);

}  // namespace quorvex::cloud
