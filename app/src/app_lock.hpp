// The console's PIN lock as commands see it: which start-up screen the console shows.
#pragma once

#include <memory>

#include <nlohmann/json.hpp>

#include "commands.hpp"
#include "lib/error.hpp"
#include "lib/runtime.hpp"
#include "shell.hpp"

namespace quorvex::app {

// "ready" when unlocked (the host is not touched); else "onboarding" without a stored
// PIN lock and "locked" with one.
asio::awaitable<Result<nlohmann::json>> app_bootstrap(std::shared_ptr<Shell> shell, Args args);

}  // namespace quorvex::app
