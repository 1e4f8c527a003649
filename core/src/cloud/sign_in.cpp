/*
 * Signs the console in to the cloud with a GraphQL login mutation and keeps the answered token in
 * Shell. login_request trims the identifier, posts the mutation and reads the loginUser member as
 * a LoginResult. sign_in hands the token to Shell::store_sign_in together with a mark taken
 * earlier, so a sign-in that a lock or sign-out overtook is refused. cloud_login uses the
 * identifier from its caller; reauth uses the one in the stored app-lock row.
 */
#include "cloud/sign_in.hpp"

#include <utility>

#include "admin/app_lock.hpp"
#include "db/repo.hpp"
#include "lib/text.hpp"
#include "state.hpp"

namespace quorvex::cloud {

const std::string_view login_mutation =
    "\nmutation LoginUser($input: LoginUserInput!) {\n  loginUser(input: $input) { token isVerified }\n}";

namespace {

// `mark` is taken when the command starts, before anything it waits for.
asio::awaitable<admin::CommandResult> sign_in(std::shared_ptr<Shell> shell, std::uint64_t mark, std::string identifier,
                                              std::string password) {
    auto op = login_request(cloud_client(*shell), identifier, std::move(password));
    auto login = co_await std::move(op);
    if (!login) co_return fail(std::move(login.error()));
    // A false answer from store_sign_in reports the sign-in as overtaken, and no token is stored.
    if (!shell->store_sign_in(mark, std::move(login->token), std::move(identifier)))
        co_return fail(std::string(sign_in_overtaken_text));
    co_return nlohmann::json(login->isVerified);
}

}  // namespace

asio::awaitable<Result<LoginResult>> login_request(CloudClient client, std::string identifier, std::string password) {
    nlohmann::json input = {{"identifier", std::string(trim_white_space(identifier))},
                            {"password", std::move(password)}};
    auto op = graphql_post(std::move(client), std::string(login_mutation), {{"input", std::move(input)}});
    auto data = co_await std::move(op);
    if (!data) co_return fail(std::move(data.error()));
    auto login = required_member(*data, {"loginUser"});
    if (!login) co_return fail(std::move(login.error()));
    co_return read_login_result(*login);
}

asio::awaitable<admin::CommandResult> cloud_login(std::shared_ptr<Shell> shell, std::string identifier,
                                                  std::string password) {
    // cloud_login is not itself a coroutine, so the mark is read when it is called, before the
    // returned sign-in is ever awaited.
    const auto mark = shell->sign_in_mark();
    return sign_in(std::move(shell), mark, std::move(identifier), std::move(password));
}

asio::awaitable<admin::CommandResult> reauth(std::shared_ptr<Shell> shell, std::string password) {
    const auto mark = shell->sign_in_mark();
    auto host = shell->host_handle();
    if (!host) co_return fail(std::move(host.error()));
    auto op = read_app_lock((*host)->db);
    auto row = co_await std::move(op);
    if (!row) co_return fail(std::move(row.error()));
    // No app-lock row means the console was never onboarded, so there is no identifier to sign in
    // again with.
    if (!*row) co_return fail(std::string(admin::not_onboarded_text));
    auto signing = sign_in(std::move(shell), mark, std::move((*row)->identifier), std::move(password));
    auto answer = co_await std::move(signing);
    co_return answer;
}

}  // namespace quorvex::cloud
