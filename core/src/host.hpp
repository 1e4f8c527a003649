// Bringing the exam host up, once per run: the database's lock, database, journal replay,
// port choice, LAN detection, firewall rules, media folder, host state, mDNS, timekeeper and
// LAN server. Only the lock, the database and the replay can fail the start; everything
// after degrades. The lock is held for the host's whole life, so no second host serves the
// same database.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/ip/tcp.hpp>

#include "lib/runtime.hpp"
#include "mdns.hpp"
#include "network.hpp"

namespace quorvex {

class HostState;

struct RunningHost {
    LanInfo lan;
    std::optional<MdnsAdvert> mdns;
    asio::ip::tcp::endpoint addr;
    std::shared_ptr<HostState> state;
};

// The first of `port` .. `port + 19` that can be bound and listened on (the configured
// port unchanged above 65515 or when none can).
std::uint16_t choose_port(std::uint16_t configured);

// The media folder: "cbt-assets" beside the database.
std::filesystem::path media_folder(const std::string& db_path);

// The timekeeper and the LAN server are spawned on `runtime`.
asio::awaitable<Result<RunningHost>> start_host(std::string db_path, unsigned read_pool_size, std::uint16_t port,
                                               asio::any_io_executor runtime);

}  // namespace quorvex
