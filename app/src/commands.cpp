/*
 * Holds the command table and turns a console message's JSON payload into typed arguments.
 * find_command maps a wire name to its Command, and entry_of indexes the table by that value.
 * read_args walks the entry's ArgDefs in order, calling read_one for each key. read_one checks
 * presence and JSON kind and builds an Args::Value, sending admin profiles through read_admin. The
 * Args accessors later fetch values by key and abort on a key or kind the row did not read, so a
 * task body may only ask for the keys and kinds its row lists.
 */
#include "commands.hpp"

#include <cstdlib>
#include <limits>

namespace quorvex::app {
namespace {

using enum ArgKind;
using C = Command;
// Short aliases that keep each table row on one line.
constexpr auto on_main = Mode::main_thread;
constexpr auto task = Mode::task;

// Row order must follow the Command enum, because command_table is indexed by the enum value. Each
// row gives the wire name, the mode and up to four arguments, read in the order listed. A row with
// no argument list leaves all four keys empty, so its arg_count is 0.
constexpr std::array<CommandEntry, command_count> table = {{
    {C::save_session, "save_session", task, {{{"token", text}, {"admin", admin_profile}}}},
    {C::current_admin, "current_admin", task},
    {C::cloud_login, "cloud_login", task, {{{"identifier", text}, {"password", text}}}},
    {C::is_logged_in, "is_logged_in", on_main},
    {C::cloud_logout, "cloud_logout", on_main},
    {C::app_bootstrap, "app_bootstrap", task},
    {C::set_pin, "set_pin", task, {{{"identifier", text}, {"pin", text}}}},
    {C::unlock, "unlock", task, {{{"pin", text}}}},
    {C::reauth, "reauth", task, {{{"password", text}}}},
    {C::lock_app, "lock_app", on_main},
    {C::app_identifier, "app_identifier", task},
    {C::connectivity, "connectivity", task},
    {C::has_cloud_token, "has_cloud_token", on_main},
    {C::cloud_spaces, "cloud_spaces", task},
    {C::cloud_default_space, "cloud_default_space", task},
    {C::cloud_exam_groups, "cloud_exam_groups", task, {{{"spaceId", text}}}},
    {C::cloud_exams, "cloud_exams", task, {{{"spaceId", text}, {"examGroupId", text}}}},
    {C::refresh_catalog, "refresh_catalog", task,
     {{{"spaceId", text}, {"sessionId", text_or_null}, {"termId", text_or_null}}}},
    {C::cached_catalog, "cached_catalog", task, {{{"spaceId", text}}}},
    {C::download_exam, "download_exam", task,
     {{{"spaceId", text}, {"examGroupId", text}, {"examGroupName", text}, {"examId", text}}}},
    {C::download_question_bank_exam, "download_question_bank_exam", task,
     {{{"subjectId", text}, {"questionCount", integer}}}},
    {C::list_exams, "list_exams", task},
    {C::list_students, "list_students", task},
    {C::approve_student, "approve_student", task, {{{"studentId", text}, {"approved", boolean}}}},
    {C::hall_stats, "hall_stats", task, {{{"spaceId", text_or_null}}}},
    {C::backfill_class_labels, "backfill_class_labels", task, {{{"spaceId", text}}}},
    {C::exam_submissions, "exam_submissions", task, {{{"examId", text}}}},
    {C::reset_session, "reset_session", task, {{{"sessionId", text}, {"resetDurationMinutes", number_or_null}}}},
    {C::delete_session, "delete_session", task, {{{"sessionId", text}}}},
    {C::session_correction, "session_correction", task, {{{"sessionId", text}}}},
    {C::set_hall_open, "set_hall_open", task, {{{"open", boolean}}}},
    {C::set_public_signup, "set_public_signup", task, {{{"enabled", boolean}}}},
    {C::broadcast_message, "broadcast_message", task, {{{"message", text}}}},
    {C::extend_time, "extend_time", task, {{{"sessionId", text}, {"extraMinutes", number}}}},
    {C::live_status, "live_status", task},
    {C::check_sync_conflicts, "check_sync_conflicts", task},
    {C::sync_now, "sync_now", task},
    {C::export_results, "export_results", task, {{{"dest", text}}}},
    {C::network_info, "network_info", task},
    {C::host_address, "host_address", task},
    {C::diagnostics_sweep, "diagnostics_sweep", task},
    {C::fix_firewall, "fix_firewall", task},
    {C::backup_now, "backup_now", task, {{{"dest", text}}}},
    {C::restore_backup, "restore_backup", task, {{{"src", text}}}},
    {C::storage_info, "storage_info", task},
    {C::delete_uploaded_sessions, "delete_uploaded_sessions", task},
    {C::delete_all_snapshots, "delete_all_snapshots", task},
}};

// Evaluated at compile time. For example, app_bootstrap is the sixth enumerator (value 5), so
// table[5].command must be app_bootstrap. A row inserted out of place then breaks the build
// instead of sending one command's messages to another.
constexpr bool table_follows_enum() {
    for (std::size_t i = 0; i < table.size(); ++i)
        if (static_cast<std::size_t>(table[i].command) != i) return false;
    return true;
}
static_assert(table_follows_enum(), "command_table must be indexed by Command");

// These are the length bounds of the table's names: "unlock" and "reauth" have 6 characters, and
// "download_question_bank_exam" has 27. find_command rejects any other length before scanning. A
// new command whose name falls outside these bounds can never be found until they are widened.
constexpr std::size_t shortest_name = 6;
constexpr std::size_t longest_name = 27;

// Supplies the wording of the expected kind for wrong_kind messages. Every ArgKind has a case, so
// the abort is reached only by a value outside the enumerators.
std::string_view kind_text(ArgKind kind) {
    switch (kind) {
        case text: return "a text";
        case text_or_null: return "a text or null";
        case boolean: return "a boolean";
        case integer: return "a signed 64-bit integer";
        case number: return "a number";
        case number_or_null: return "a number or null";
        case admin_profile: return "an admin profile object";
    }
    std::abort();
}

// Produces, for example, command "unlock": missing required argument "pin".
Error missing(const CommandEntry& entry, std::string_view key) {
    return Error("command \"" + std::string(entry.name) + "\": missing required argument \"" + std::string(key) + "\"");
}

Error wrong_kind(const CommandEntry& entry, std::string_view key, ArgKind kind) {
    return Error("command \"" + std::string(entry.name) + "\": argument \"" + std::string(key) + "\" must be " +
                 std::string(kind_text(kind)));
}

// Builds an admin::Admin from a JSON object. id, username, firstName and lastName must be strings.
// email, spaceAlias and spaceId may be absent, null or a string. Members not named here are
// ignored.
Result<admin::Admin> read_admin(const CommandEntry& entry, std::string_view key, const nlohmann::json& value) {
    if (!value.is_object()) return fail(wrong_kind(entry, key, admin_profile));
    auto member_error = [&](std::string_view member, std::string_view what) {
        return Error("command \"" + std::string(entry.name) + "\": argument \"" + std::string(key) + "\": member \"" +
                     std::string(member) + "\" " + std::string(what));
    };
    auto required = [&](std::string_view member, std::string& out) -> Result<void> {
        auto it = value.find(member);
        if (it == value.end() || it->is_null()) return fail(member_error(member, "is missing"));
        if (!it->is_string()) return fail(member_error(member, "must be a text"));
        out = it->get<std::string>();
        return ok();
    };
    auto optional = [&](std::string_view member, std::optional<std::string>& out) -> Result<void> {
        auto it = value.find(member);
        if (it == value.end() || it->is_null()) return ok();
        if (!it->is_string()) return fail(member_error(member, "must be a text or null"));
        out = it->get<std::string>();
        return ok();
    };
    admin::Admin p;
    // The braced list runs all seven reads, left to right, before the loop looks at any result.
    // The loop then returns the first failure in list order. For example, a missing "id" is
    // reported ahead of a numeric "email".
    for (auto r : {required("id", p.id), required("username", p.username), required("firstName", p.firstName),
                   required("lastName", p.lastName), optional("email", p.email),
                   optional("spaceAlias", p.spaceAlias), optional("spaceId", p.spaceId)})
        if (!r) return fail(std::move(r.error()));
    return p;
}

// The key is looked up only when the payload is an object, so a non-object payload leaves every
// argument absent. A JSON null counts the same as a missing key: required kinds fail as missing,
// and the _or_null kinds yield monostate. A present value of the wrong JSON type breaks out of the
// switch to the shared wrong-kind error at the end.
Result<Args::Value> read_one(const CommandEntry& entry, const ArgDef& arg, const nlohmann::json& payload) {
    const nlohmann::json* found = nullptr;
    if (payload.is_object()) {
        auto it = payload.find(arg.key);
        if (it != payload.end()) found = &*it;
    }
    const bool absent = found == nullptr || found->is_null();
    switch (arg.kind) {
        case text:
            if (absent) return fail(missing(entry, arg.key));
            if (!found->is_string()) break;
            return found->get<std::string>();
        case text_or_null:
            if (absent) return std::monostate{};
            if (!found->is_string()) break;
            return found->get<std::string>();
        case boolean:
            if (absent) return fail(missing(entry, arg.key));
            if (!found->is_boolean()) break;
            return found->get<bool>();
        case integer:
            if (absent) return fail(missing(entry, arg.key));
            // Only JSON integers: a fraction, an exponent form or anything past the signed
            // 64-bit maximum is refused rather than rounded.
            if (found->is_number_integer() && !found->is_number_unsigned()) return found->get<std::int64_t>();
            // nlohmann's parser stores non-negative integers as unsigned, so a payload value of 5
            // arrives here and is accepted as 5. The value 9223372036854775808, one past the
            // signed maximum, fails the bound and falls to the wrong-kind error.
            if (found->is_number_unsigned() &&
                found->get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
                return static_cast<std::int64_t>(found->get<std::uint64_t>());
            break;
        // Any JSON number is accepted and read as a double, so an integer such as 30 becomes 30.0.
        case number:
            if (absent) return fail(missing(entry, arg.key));
            if (!found->is_number()) break;
            return found->get<double>();
        case number_or_null:
            if (absent) return std::monostate{};
            if (!found->is_number()) break;
            return found->get<double>();
        // read_admin's own message, naming the offending member, is passed on unchanged instead of
        // the generic wrong-kind text.
        case admin_profile: {
            if (absent) return fail(missing(entry, arg.key));
            auto profile = read_admin(entry, arg.key, *found);
            if (!profile) return fail(std::move(profile.error()));
            return std::move(*profile);
        }
    }
    // Reached only through a break, that is, when a value is present but of another JSON type.
    return fail(wrong_kind(entry, arg.key, arg.kind));
}

}  // namespace

// An out-of-line copy of the constexpr table, so that other translation units can index it through
// entry_of.
const std::array<CommandEntry, command_count> command_table = table;

// After the length filter, this is a linear scan of the 47 rows comparing string_views, so a name
// differing only in case is not found.
std::optional<Command> find_command(std::string_view name) {
    if (name.size() < shortest_name || name.size() > longest_name) return std::nullopt;
    for (const auto& entry : table)
        if (entry.name == name) return entry.command;
    return std::nullopt;
}

// What the console's start-up, onboarding, unlock, PIN-reset and lock flows call before
// the console is unlocked; everything else waits for the PIN.
const std::array<LockedAllowance, 11> allowed_while_locked = {{
    {C::app_bootstrap, "start-up: decides between onboarding, the unlock screen and ready"},
    {C::app_identifier, "start-up: the onboarded identifier, kept for the PIN reset"},
    {C::connectivity, "onboarding needs the cloud reachable; the probe sends nothing but a minimal query"},
    {C::cloud_login, "onboarding: signing in comes before the PIN is chosen"},
    {C::set_pin, "onboarding's last step and the PIN reset; it unlocks the console itself, and once set up only "
                 "for a sign-in as the stored identifier"},
    {C::unlock, "the unlock screen and the end of the PIN reset"},
    {C::reauth, "PIN reset: proves the cloud password before a new PIN is set"},
    {C::lock_app, "only takes rights away; a locked console answers it with null"},
    {C::cloud_logout, "only takes rights away; a locked console answers it with null"},
    {C::is_logged_in, "answers a bare yes or no, which must read false right after start"},
    {C::has_cloud_token, "same answer as is_logged_in, never the token itself"},
}};

// A linear scan of the 11 allowances. The dispatcher consults it on both its main-thread path and
// its task path.
bool allowed_when_locked(Command c) {
    for (const auto& a : allowed_while_locked)
        if (a.command == c) return true;
    return false;
}

// A linear search over at most four pairs. The keys are views of the table's string literals,
// stored by read_args, so they stay valid for the program's life.
const Args::Value& Args::at(std::string_view key) const {
    for (const auto& [k, v] : values_)
        if (k == key) return v;
    std::abort();  // the body asked for an argument its table does not read
}

// Aborts when the variant holds another alternative, for instance text() called on an argument
// read as an integer.
template <class T>
static const T& as(const Args::Value& v) {
    if (const T* p = std::get_if<T>(&v)) return *p;
    std::abort();
}

const std::string& Args::text(std::string_view key) const { return as<std::string>(at(key)); }

// Maps monostate, produced for an absent or null text_or_null argument, to nullopt. A present
// value is returned as a copy of the string.
std::optional<std::string> Args::optional_text(std::string_view key) const {
    const auto& v = at(key);
    if (std::holds_alternative<std::monostate>(v)) return std::nullopt;
    return as<std::string>(v);
}

bool Args::boolean(std::string_view key) const { return as<bool>(at(key)); }
std::int64_t Args::integer(std::string_view key) const { return as<std::int64_t>(at(key)); }
double Args::number(std::string_view key) const { return as<double>(at(key)); }

// Works the same way as optional_text, for number_or_null arguments.
std::optional<double> Args::optional_number(std::string_view key) const {
    const auto& v = at(key);
    if (std::holds_alternative<std::monostate>(v)) return std::nullopt;
    return as<double>(v);
}

const admin::Admin& Args::admin(std::string_view key) const { return as<admin::Admin>(at(key)); }

// Stops at the first failing argument. A cloud_exams payload lacking both spaceId and examGroupId
// therefore reports only spaceId. Args keeps the row's order, which is the order the accessors
// search.
Result<Args> read_args(const CommandEntry& entry, const nlohmann::json& payload) {
    Args args;
    for (std::size_t i = 0; i < entry.arg_count(); ++i) {
        auto value = read_one(entry, entry.args[i], payload);
        if (!value) return fail(std::move(value.error()));
        args.add(entry.args[i].key, std::move(*value));
    }
    return args;
}

}  // namespace quorvex::app
