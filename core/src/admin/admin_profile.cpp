/*
 * Stores the signed-in administrator's profile in the Admin table and answers the two console
 * commands about it. save_session puts the cloud token on the shell, then runs an upsert on the
 * database writer. current_admin runs a one-row select on the reader, turns the row into an Admin
 * with admin_from_row, and writes it as JSON with write_admin. Both commands first need the
 * shell's host handle, and they return its error when it is missing.
 */
#include "admin/admin_profile.hpp"

#include <utility>

#include "db/repo.hpp"
#include "db/rows.hpp"
#include "state.hpp"

namespace quorvex::admin {
namespace {

// Saving the same id again replaces every column, so each admin id has exactly one row, and the
// last save wins.
constexpr std::string_view upsert_admin_sql =
    "INSERT INTO Admin (id,email,username,firstName,lastName,spaceAlias,spaceId)\n"
    "                 VALUES (?1,?2,?3,?4,?5,?6,?7)\n"
    "                 ON CONFLICT(id) DO UPDATE SET\n"
    "                   email=excluded.email, username=excluded.username,\n"
    "                   firstName=excluded.firstName, lastName=excluded.lastName,\n"
    "                   spaceAlias=excluded.spaceAlias, spaceId=excluded.spaceId";

// There is no ORDER BY, so if several admins were stored, SQLite decides which row comes back.
constexpr std::string_view current_admin_sql = "SELECT * FROM Admin LIMIT 1";

// Required columns are read with text and nullable ones with optional_text, in one chain; finish
// then decides from those reads whether the filled Admin or a failure is returned.
Result<Admin> admin_from_row(const sql::Row& row) {
    Admin a;
    ColumnReader r(row);
    r.text("id", a.id)
        .optional_text("email", a.email)
        .text("username", a.username)
        .text("firstName", a.firstName)
        .text("lastName", a.lastName)
        .optional_text("spaceAlias", a.spaceAlias)
        .optional_text("spaceId", a.spaceId);
    return r.finish(std::move(a));
}

// The lambda owns its own Admin, so the profile stays alive after this coroutine returns the
// pending write.
asio::awaitable<Result<void>> write_profile(const Db& db, Admin admin) {
    return db.write([a = std::move(admin)](sql::Connection& c) { return upsert_admin(c, a); });
}

asio::awaitable<Result<std::optional<Admin>>> read_profile(const Db& db) {
    return db.read([](sql::Connection& c) { return current_admin_query(c); });
}

}  // namespace

void write_admin(JsonWriter& w, const Admin& a) {
    w.begin_object();
    w.key("id").string(a.id);
    if (a.email) w.key("email").string(*a.email);
    w.key("username").string(a.username);
    w.key("firstName").string(a.firstName);
    w.key("lastName").string(a.lastName);
    if (a.spaceAlias) w.key("spaceAlias").string(*a.spaceAlias);
    if (a.spaceId) w.key("spaceId").string(*a.spaceId);
    w.end_object();
}

Result<void> upsert_admin(sql::Connection& conn, const Admin& a) {
    auto stmt = conn.prepare(upsert_admin_sql);
    if (!stmt) return fail(std::move(stmt.error()));
    stmt->bind_all(a.id, a.email, a.username, a.firstName, a.lastName, a.spaceAlias, a.spaceId);
    return stmt->run();
}

Result<std::optional<Admin>> current_admin_query(sql::Connection& conn) {
    auto stmt = conn.prepare(current_admin_sql);
    if (!stmt) return fail(std::move(stmt.error()));
    return first_row(*stmt, admin_from_row);
}

// The token is set before the host handle is looked up, so it is kept even when there is no host.
asio::awaitable<CommandResult> save_session(std::shared_ptr<Shell> shell, std::string token, Admin admin) {
    shell->set_cloud_token(std::move(token));
    auto host = shell->host_handle();
    if (!host) co_return fail(std::move(host.error()));
    auto op = write_profile((*host)->db, std::move(admin));
    auto written = co_await std::move(op);
    if (!written) co_return fail(std::move(written.error()));
    co_return JsonAnswer::null();
}

asio::awaitable<CommandResult> current_admin(std::shared_ptr<Shell> shell) {
    auto host = shell->host_handle();
    if (!host) co_return fail(std::move(host.error()));
    auto op = read_profile((*host)->db);
    auto admin = co_await std::move(op);
    if (!admin) co_return fail(std::move(admin.error()));
    // An empty table is not an error: the command answers the JSON literal null.
    if (!*admin) co_return JsonAnswer::null();
    JsonWriter w;
    write_admin(w, **admin);
    co_return JsonAnswer::written(w.take());
}

}  // namespace quorvex::admin
