/*
 * Answers the console's start-up question. An unlocked shell reports "ready" at once, and nothing
 * else is touched. Otherwise the host database is read for a stored PIN lock row, which selects
 * "locked" or "onboarding".
 */
#include "app_lock.hpp"

#include "db/repo.hpp"
#include "state.hpp"

namespace quorvex::app {

asio::awaitable<Result<nlohmann::json>> app_bootstrap(std::shared_ptr<Shell> shell, Args) {
    if (shell->unlocked.load()) co_return nlohmann::json("ready");
    auto host = shell->host_handle();
    if (!host) co_return fail(std::move(host.error()));
    auto op = read_app_lock((*host)->db);
    auto row = co_await std::move(op);
    if (!row) co_return fail(std::move(row.error()));
    co_return nlohmann::json(row->has_value() ? "locked" : "onboarding");
}

}  // namespace quorvex::app
