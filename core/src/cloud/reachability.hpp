// The console's reachability probe of the cloud, as a command.
#pragma once

#include <memory>

#include "admin/answer.hpp"
#include "shell.hpp"

namespace quorvex::cloud {

// true when the cloud endpoint answers anything within 4 s.
asio::awaitable<admin::CommandResult> connectivity_command(std::shared_ptr<Shell> shell);

}  // namespace quorvex::cloud
