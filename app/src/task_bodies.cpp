// The task table: each task command's name mapped to its body in the host library, with
// its arguments handed over as the body takes them. The dispatcher checks when it is built
// that every task command has a body.
#include "admin/admin_profile.hpp"
#include "admin/app_lock.hpp"
#include "admin/backup_restore.hpp"
#include "admin/correction.hpp"
#include "admin/diagnostics.hpp"
#include "admin/hall.hpp"
#include "admin/hall_stats.hpp"
#include "admin/network_info.hpp"
#include "admin/presence.hpp"
#include "admin/reset.hpp"
#include "admin/roster.hpp"
#include "admin/storage.hpp"
#include "admin/submissions.hpp"
#include "cloud/catalog.hpp"
#include "cloud/class_labels.hpp"
#include "cloud/download.hpp"
#include "cloud/exam_groups.hpp"
#include "cloud/export.hpp"
#include "cloud/question_bank.hpp"
#include "cloud/reachability.hpp"
#include "cloud/sign_in.hpp"
#include "cloud/spaces.hpp"
#include "cloud/sync.hpp"
#include "dispatcher.hpp"

namespace quorvex::app {
namespace {

using S = std::shared_ptr<Shell>;

}  // namespace

// Each set call stores a body at the index equal to its command's numeric value. A command set
// twice keeps its last body, and a command never set keeps the table's default entry. Every body
// is a capture-free lambda that takes the Shell pointer by value and reads its arguments from Args
// by the key names written here, e.g. "sessionId", passing them on in the callee's parameter
// order.
TaskBodies standard_task_bodies() {
    TaskBodies bodies;
    // The numeric value of every Command used here must lie within the table, because it is used
    // directly as the index.
    auto set = [&](Command c, TaskBody body) { bodies[static_cast<std::size_t>(c)] = std::move(body); };
    using C = Command;

    set(C::app_bootstrap, [](S s, Args) { return admin::app_bootstrap(s); });
    set(C::set_pin, [](S s, Args a) { return admin::set_pin(s, a.text("identifier"), a.text("pin")); });
    set(C::unlock, [](S s, Args a) { return admin::unlock(s, a.text("pin")); });
    set(C::app_identifier, [](S s, Args) { return admin::app_identifier(s); });

    set(C::save_session, [](S s, Args a) { return admin::save_session(s, a.text("token"), a.admin("admin")); });
    set(C::current_admin, [](S s, Args) { return admin::current_admin(s); });

    set(C::list_exams, [](S s, Args) { return admin::list_exams(s); });
    set(C::list_students, [](S s, Args) { return admin::list_students(s); });
    set(C::approve_student,
        [](S s, Args a) { return admin::approve_student(s, a.text("studentId"), a.boolean("approved")); });

    set(C::set_hall_open, [](S s, Args a) { return admin::set_hall_open(s, a.boolean("open")); });
    set(C::set_public_signup, [](S s, Args a) { return admin::set_public_signup(s, a.boolean("enabled")); });
    set(C::broadcast_message, [](S s, Args a) { return admin::broadcast_message(s, a.text("message")); });
    set(C::extend_time,
        [](S s, Args a) { return admin::extend_time(s, a.text("sessionId"), a.number("extraMinutes")); });

    set(C::hall_stats, [](S s, Args a) { return admin::hall_stats(s, a.optional_text("spaceId")); });
    set(C::live_status, [](S s, Args) { return admin::live_status(s); });
    set(C::exam_submissions, [](S s, Args a) { return admin::exam_submissions(s, a.text("examId")); });
    set(C::session_correction, [](S s, Args a) { return admin::session_correction(s, a.text("sessionId")); });
    set(C::reset_session, [](S s, Args a) {
        // resetDurationMinutes is read with optional_number and sessionId with text, so the caller
        // may leave out only the duration.
        return admin::reset_session(s, a.text("sessionId"), a.optional_number("resetDurationMinutes"));
    });

    set(C::network_info, [](S s, Args) { return admin::network_info(s); });
    set(C::host_address, [](S s, Args) { return admin::host_address(s); });
    set(C::storage_info, [](S s, Args) { return admin::storage_info(s); });
    set(C::delete_all_snapshots, [](S s, Args) { return admin::delete_all_snapshots(s); });
    set(C::delete_uploaded_sessions, [](S s, Args) { return admin::delete_uploaded_sessions(s); });
    set(C::delete_session, [](S s, Args a) { return admin::delete_session(s, a.text("sessionId")); });
    set(C::diagnostics_sweep, [](S s, Args) { return admin::diagnostics_sweep(s); });
    set(C::fix_firewall, [](S s, Args) { return admin::fix_firewall(s); });
    set(C::backup_now, [](S s, Args a) { return admin::backup_now(s, a.text("dest")); });
    set(C::restore_backup, [](S s, Args a) { return admin::restore_backup(s, a.text("src")); });

    set(C::connectivity, [](S s, Args) { return cloud::connectivity_command(s); });
    set(C::cloud_login,
        [](S s, Args a) { return cloud::cloud_login(s, a.text("identifier"), a.text("password")); });
    set(C::reauth, [](S s, Args a) { return cloud::reauth(s, a.text("password")); });
    set(C::cloud_spaces, [](S s, Args) { return cloud::cloud_spaces(s); });
    set(C::cloud_default_space, [](S s, Args) { return cloud::cloud_default_space(s); });
    set(C::backfill_class_labels, [](S s, Args a) { return cloud::backfill_class_labels(s, a.text("spaceId")); });
    set(C::cloud_exam_groups, [](S s, Args a) { return cloud::cloud_exam_groups(s, a.text("spaceId")); });
    set(C::cloud_exams,
        [](S s, Args a) { return cloud::cloud_exams(s, a.text("spaceId"), a.text("examGroupId")); });
    set(C::refresh_catalog, [](S s, Args a) {
        // spaceId is read with text, while sessionId and termId are read with optional_text and
        // passed in this order.
        return cloud::refresh_catalog(s, a.text("spaceId"), a.optional_text("sessionId"), a.optional_text("termId"));
    });
    set(C::cached_catalog, [](S s, Args a) { return cloud::cached_catalog(s, a.text("spaceId")); });
    set(C::download_exam, [](S s, Args a) {
        // All four values are read as text, so swapping two keys would still compile and would
        // only hand the wrong values to download_exam.
        return cloud::download_exam(s, a.text("spaceId"), a.text("examGroupId"), a.text("examGroupName"),
                                    a.text("examId"));
    });
    set(C::download_question_bank_exam, [](S s, Args a) {
        // questionCount is read with integer, unlike extraMinutes, which uses number.
        return cloud::download_question_bank_exam(s, a.text("subjectId"), a.integer("questionCount"));
    });
    set(C::check_sync_conflicts, [](S s, Args) { return cloud::check_sync_conflicts(s); });
    set(C::sync_now, [](S s, Args) { return cloud::sync_now(s); });
    set(C::export_results, [](S s, Args a) { return cloud::export_results(s, a.text("dest")); });
    // Returned by value, so each call builds a fresh table.
    return bodies;
}

}  // namespace quorvex::app
