/*
 * Runs the cloud client's reachability probe and answers its result as a JSON boolean.
 */
#include "cloud/reachability.hpp"

#include "cloud/client.hpp"

namespace quorvex::cloud {

asio::awaitable<admin::CommandResult> connectivity_command(std::shared_ptr<Shell> shell) {
    auto op = connectivity(cloud_client(*shell));
    const bool reached = co_await std::move(op);
    co_return nlohmann::json(reached);
}

}  // namespace quorvex::cloud
