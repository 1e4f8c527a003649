#include "cloud/reachability.hpp"

#include "cloud/client.hpp"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"  // g++ 12 and Asio's frame allocator

namespace quorvex::cloud {

asio::awaitable<admin::CommandResult> connectivity_command(std::shared_ptr<Shell> shell) {
    auto op = connectivity(cloud_client(*shell));
    const bool reached = co_await std::move(op);
    co_return nlohmann::json(reached);
}

}  // namespace quorvex::cloud
