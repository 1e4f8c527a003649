/*
 * Picks the data folder, records the database path in Shell before starting the host, blocks until
 * start_host finishes on the runtime, and then copies the mDNS state and logs the addresses. Only
 * after that does it move the started host into Shell and spawn the snapshot loop. The fields of
 * started are read before store_host moves it.
 */
#include "setup.hpp"

#include <system_error>
#include <utility>

#include "backup.hpp"
#include "config.hpp"
#include "host.hpp"
#include "lib/log.hpp"
#include "logger.hpp"
#include "platform/platform.hpp"

namespace quorvex::app {

std::filesystem::path data_folder() {
    auto base = platform::app_data_dir();
    // This fallback returns the temporary folder itself, without the identifier joined on.
    if (!base) return platform::temp_dir();
    return *base / config::identifier;
}

Result<void> setup_host(Shell& shell, const asio::any_io_executor& runtime) {
    const auto folder = data_folder();
    // A failure shows up as the database failing to open, with a better message.
    std::error_code ignored;
    std::filesystem::create_directories(folder, ignored);
    // The path is set in Shell before the start, so Shell holds it even when the host fails to
    // start.
    const std::string db_path = platform::lossy_utf8((folder / database_file_name).native());
    shell.set_db_path(db_path);

    auto started = block_on(start_host(db_path, host_read_connections, host_port, runtime));
    if (!started) return fail(std::string(host_boot_failed_prefix) + started.error().message());

    shell.mdns_active.store(started->mdns.has_value());
    shell.set_mdns_hostname(started->mdns ? std::optional(started->mdns->hostName) : std::nullopt);
    log::get(app_log_target)
        ->info("host ready at {}:{} (LAN {})", started->addr.address().to_string(), started->addr.port(),
               started->lan.recommendedUrl);
    // started is moved from here, so every read of its fields must stay above this line.
    shell.store_host(std::move(*started));
    spawn_snapshot_loop(runtime, db_path);
    return ok();
}

}  // namespace quorvex::app
