// The setup hook: decides where the exam database lives, starts the exam host on the
// runtime while the main thread waits, records what the commands need in Shell, and
// starts the hourly snapshot task. Runs once, on the main thread, before any command.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "lib/error.hpp"
#include "lib/runtime.hpp"
#include "shell.hpp"

namespace quorvex::app {

inline constexpr unsigned host_read_connections = 4;
inline constexpr std::uint16_t host_port = 4001;
inline constexpr std::string_view database_file_name = "exam.db";
inline constexpr std::string_view host_boot_failed_prefix = "host boot failed: ";

// The application-data folder joined with the identifier; the temporary folder itself
// when the application-data folder cannot be determined.
std::filesystem::path data_folder();

// Fails with "host boot failed: " and the start error's outermost message; Shell then
// holds only the database path and no snapshot task runs.
Result<void> setup_host(Shell& shell, const asio::any_io_executor& runtime);

}  // namespace quorvex::app
