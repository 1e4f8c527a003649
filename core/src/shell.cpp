/*
 * Implements Shell's accessors: each getter copies its member under that member's own mutex and
 * each setter replaces it under the same mutex, so threads only ever see whole values. The token,
 * the signed-in identifier and the sign-out count share one mutex, so a sign-in can be checked
 * against sign-outs and stored in one step. The free functions at the end are the commands that
 * touch only Shell.
 */
#include "shell.hpp"

#include "lib/text.hpp"

namespace quorvex {

std::optional<std::string> Shell::mdns_hostname() const {
    std::lock_guard lock(mdns_hostname_mutex_);
    return mdns_hostname_;
}

void Shell::set_mdns_hostname(std::optional<std::string> name) {
    std::lock_guard lock(mdns_hostname_mutex_);
    mdns_hostname_ = std::move(name);
}

std::string Shell::db_path() const {
    std::lock_guard lock(db_path_mutex_);
    return db_path_;
}

void Shell::set_db_path(std::string path) {
    std::lock_guard lock(db_path_mutex_);
    db_path_ = std::move(path);
}

std::optional<std::string> Shell::cloud_token() const {
    std::lock_guard lock(cloud_token_mutex_);
    return cloud_token_;
}

void Shell::set_cloud_token(std::string token) {
    std::lock_guard lock(cloud_token_mutex_);
    cloud_token_ = std::move(token);
    // A token set this way proves no identifier, so an identifier from an earlier sign-in must not
    // stay beside it.
    signed_in_as_.reset();
}

void Shell::clear_cloud_token() {
    std::lock_guard lock(cloud_token_mutex_);
    cloud_token_.reset();
    signed_in_as_.reset();
    // Bumping the count invalidates every mark taken before now: a sign-in that took mark 3 finds
    // the count at 4 after this and store_sign_in refuses its token.
    ++sign_out_count_;
}

std::uint64_t Shell::sign_in_mark() const {
    std::lock_guard lock(cloud_token_mutex_);
    return sign_out_count_;
}

bool Shell::store_sign_in(std::uint64_t mark, std::string token, std::string identifier) {
    std::lock_guard lock(cloud_token_mutex_);
    // Compared under the same lock that clear_cloud_token holds, so no sign-out can land between
    // the check and the store.
    if (mark != sign_out_count_) return false;
    cloud_token_ = std::move(token);
    signed_in_as_ = std::string(trim_white_space(identifier));
    return true;
}

std::optional<std::string> Shell::signed_in_as() const {
    std::lock_guard lock(cloud_token_mutex_);
    return signed_in_as_;
}

bool Shell::has_cloud_token() const {
    std::lock_guard lock(cloud_token_mutex_);
    return cloud_token_.has_value();
}

void Shell::set_restart(std::function<bool()> restart) {
    std::lock_guard lock(restart_mutex_);
    restart_ = std::move(restart);
}

bool Shell::restart_application() const {
    // The function is copied out and called after the lock is released, so a slow restart never
    // holds restart_mutex_ and one that calls set_restart does not deadlock.
    std::function<bool()> restart;
    {
        std::lock_guard lock(restart_mutex_);
        restart = restart_;
    }
    // An unset, empty function gives false without being called.
    return restart && restart();
}

void Shell::store_host(RunningHost host) {
    std::lock_guard lock(host_mutex_);
    host_ = std::move(host);
}

Result<std::shared_ptr<HostState>> Shell::host_handle() const {
    std::lock_guard lock(host_mutex_);
    if (!host_) return fail(std::string(host_not_started_text));
    return host_->state;
}

// Answers exactly as has_cloud_token does: any held token, even an empty one, counts as logged in.
nlohmann::json is_logged_in(Shell& shell) { return shell.has_cloud_token(); }

nlohmann::json has_cloud_token(Shell& shell) { return shell.has_cloud_token(); }

nlohmann::json cloud_logout(Shell& shell) {
    shell.clear_cloud_token();
    return nullptr;
}

nlohmann::json lock_app(Shell& shell) {
    // Lock first, then sign out: a task reading both never sees an unlocked console
    // whose token has just gone.
    shell.unlocked.store(false);
    shell.clear_cloud_token();
    return nullptr;
}

}  // namespace quorvex
