// A local copy of a signed-in administrator's profile (table Admin) and the cloud token
// that came with it. Nothing else reads or writes the table.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "admin/answer.hpp"
#include "db/sqlite.hpp"
#include "lib/json_writer.hpp"
#include "lib/runtime.hpp"
#include "shell.hpp"

namespace quorvex::admin {

struct Admin {
    std::string id;
    std::optional<std::string> email;
    std::string username;
    std::string firstName;
    std::string lastName;
    std::optional<std::string> spaceAlias;
    std::optional<std::string> spaceId;

    friend bool operator==(const Admin&, const Admin&) = default;
};

// Keys in the table's order; absent optional fields left out.
void write_admin(JsonWriter& w, const Admin& admin);

// Keeps the token (even when the profile cannot be written), then upserts the profile.
asio::awaitable<CommandResult> save_session(std::shared_ptr<Shell> shell, std::string token, Admin admin);
// The first stored profile, or null.
asio::awaitable<CommandResult> current_admin(std::shared_ptr<Shell> shell);

Result<void> upsert_admin(sql::Connection& conn, const Admin& admin);
Result<std::optional<Admin>> current_admin_query(sql::Connection& conn);

}  // namespace quorvex::admin
