// Shell: the desktop program's one managed state, shared by reference between the main
// thread (setup, the Shell-only commands) and the command tasks. Lives in memory
// only. Each member has its own guard, held for one copy or one replacement and never
// while another is taken; the two flags are standalone atomics.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "admin/unlock_throttle.hpp"
#include "host.hpp"
#include "lib/error.hpp"

namespace quorvex {

class HostState;

inline constexpr std::string_view host_not_started_text = "Host not started";

class Shell {
public:
    explicit Shell(std::string api_url) : api_url_(std::move(api_url)) {}
    Shell(const Shell&) = delete;
    Shell& operator=(const Shell&) = delete;

    std::optional<std::string> mdns_hostname() const;
    void set_mdns_hostname(std::optional<std::string> name);

    std::string db_path() const;
    void set_db_path(std::string path);

    // Fixed at construction.
    const std::string& api_url() const { return api_url_; }

    // Never logged and never written to disk: a restart or a lock asks for it again.
    std::optional<std::string> cloud_token() const;
    // A token that proves no sign-in identifier (a stored session).
    void set_cloud_token(std::string token);
    // Emptying the token also ends every sign-in still running: see store_sign_in.
    void clear_cloud_token();
    // An empty token still counts as present.
    bool has_cloud_token() const;

    // A sign-in takes this mark when it starts and hands it back with its token, so one
    // that a lock or a sign-out overtook cannot bring a token back afterwards.
    std::uint64_t sign_in_mark() const;
    // Holds `token`, signed in as `identifier` (trimmed), unless the token was emptied
    // after `mark` was taken; false when the token was dropped.
    bool store_sign_in(std::uint64_t mark, std::string token, std::string identifier);
    // The trimmed identifier the held token was signed in with; absent without a token or
    // for a token that proves none.
    std::optional<std::string> signed_in_as() const;

    // Stored once after a successful host start; never taken out again.
    void store_host(RunningHost host);
    // A clone of the running host's shared state, or "Host not started". The lock is held
    // for the clone only, so concurrent commands never wait on each other here.
    Result<std::shared_ptr<HostState>> host_handle() const;

    // The program's restart, set by the desktop program before any command runs; a host
    // without a window has none. It answers false when it could not restart (on success
    // the process is replaced and it never returns).
    void set_restart(std::function<bool()> restart);
    bool restart_application() const;

    std::atomic<bool> mdns_active{false};
    std::atomic<bool> unlocked{false};
    // Wrong PINs in a row, in memory only: a restart starts the count afresh.
    admin::UnlockThrottle unlock_throttle;

private:
    mutable std::mutex mdns_hostname_mutex_;
    std::optional<std::string> mdns_hostname_;
    mutable std::mutex db_path_mutex_;
    std::string db_path_;
    const std::string api_url_;
    mutable std::mutex cloud_token_mutex_;
    std::optional<std::string> cloud_token_;
    std::optional<std::string> signed_in_as_;  // beside the token, under its lock
    std::uint64_t sign_out_count_ = 0;        // under the token's lock
    mutable std::mutex restart_mutex_;
    std::function<bool()> restart_;
    mutable std::mutex host_mutex_;
    std::optional<RunningHost> host_;
};

// The commands that touch nothing but Shell; they cannot fail.
nlohmann::json is_logged_in(Shell& shell);
nlohmann::json has_cloud_token(Shell& shell);
nlohmann::json cloud_logout(Shell& shell);  // leaves the lock state alone
nlohmann::json lock_app(Shell& shell);      // locks first, then signs out

}  // namespace quorvex
