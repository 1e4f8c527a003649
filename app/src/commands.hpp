// The commands the admin console can invoke: their names, whether they answer on the
// main thread or run as tasks, the arguments each reads (in reading order) and which of
// them a locked console may still call. Pure data plus the argument reader; no threads.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "admin/admin_profile.hpp"
#include "lib/error.hpp"

namespace quorvex::app {

enum class Command : std::uint8_t {
    save_session,
    current_admin,
    cloud_login,
    is_logged_in,
    cloud_logout,
    app_bootstrap,
    set_pin,
    unlock,
    reauth,
    lock_app,
    app_identifier,
    connectivity,
    has_cloud_token,
    cloud_spaces,
    cloud_default_space,
    cloud_exam_groups,
    cloud_exams,
    refresh_catalog,
    cached_catalog,
    download_exam,
    download_question_bank_exam,
    list_exams,
    list_students,
    approve_student,
    hall_stats,
    backfill_class_labels,
    exam_submissions,
    reset_session,
    delete_session,
    session_correction,
    set_hall_open,
    set_public_signup,
    broadcast_message,
    extend_time,
    live_status,
    check_sync_conflicts,
    sync_now,
    export_results,
    network_info,
    host_address,
    diagnostics_sweep,
    fix_firewall,
    backup_now,
    restore_backup,
    storage_info,
    delete_uploaded_sessions,
    delete_all_snapshots,
};

inline constexpr std::size_t command_count = 47;

enum class ArgKind : std::uint8_t { text, text_or_null, boolean, integer, number, number_or_null, admin_profile };

struct ArgDef {
    std::string_view key;
    ArgKind kind = ArgKind::text;
};

// Shell-only commands answer on the main thread; everything else runs as a task.
enum class Mode : std::uint8_t { main_thread, task };

struct CommandEntry {
    Command command;
    std::string_view name;
    Mode mode;
    std::array<ArgDef, 4> args{};  // read in this order; unused slots have an empty key

    std::size_t arg_count() const {
        std::size_t n = 0;
        while (n < args.size() && !args[n].key.empty()) ++n;
        return n;
    }
};

// Indexed by Command.
extern const std::array<CommandEntry, command_count> command_table;

inline const CommandEntry& entry_of(Command c) { return command_table[static_cast<std::size_t>(c)]; }

// Exact, case-sensitive match; allocates nothing.
std::optional<Command> find_command(std::string_view name);

// The commands a locked console may call, each with why it needs it.
struct LockedAllowance {
    Command command;
    std::string_view reason;
};
extern const std::array<LockedAllowance, 11> allowed_while_locked;
bool allowed_when_locked(Command c);

inline constexpr std::string_view console_locked_text = "Console is locked";

// One command's arguments after reading, by key. Asking for a key the command's table
// does not read, or with another kind, is a broken invariant.
class Args {
public:
    using Value = std::variant<std::monostate, std::string, std::int64_t, double, bool, admin::Admin>;

    const std::string& text(std::string_view key) const;
    std::optional<std::string> optional_text(std::string_view key) const;
    bool boolean(std::string_view key) const;
    std::int64_t integer(std::string_view key) const;
    double number(std::string_view key) const;
    std::optional<double> optional_number(std::string_view key) const;
    const admin::Admin& admin(std::string_view key) const;

    void add(std::string_view key, Value value) { values_.emplace_back(key, std::move(value)); }

private:
    const Value& at(std::string_view key) const;
    std::vector<std::pair<std::string_view, Value>> values_;
};

// Reads the command's arguments from the payload in table order; the first missing or
// ill-kinded one fails with a text naming the command and the key. Other keys are ignored.
Result<Args> read_args(const CommandEntry& entry, const nlohmann::json& payload);

}  // namespace quorvex::app
