/*
 * Builds the console's live roster. live_status reads all students, and presence_of pairs each
 * approved one with the monitor's current record. write_live_status emits the counts and one entry
 * per student, with state null for anyone not connected.
 */
#include "admin/presence.hpp"

#include <utility>

#include "db/repo.hpp"

namespace quorvex::admin {
namespace {

// Any status other than the two named codes reads as "connected".
std::string_view state_text(std::uint8_t status) {
    switch (status) {
        case presence_in_progress: return "in_progress";
        case presence_submitted: return "submitted";
        default: return "connected";
    }
}

}  // namespace

LiveStatus presence_of(const std::vector<Student>& roster, Monitor& monitor, MonoClock::time_point now) {
    LiveStatus status;
    std::vector<std::string> ids;
    for (const auto& s : roster) {
        // Unapproved students are left out of both the entries and the total.
        if (!s.approved) continue;
        status.entries.push_back(LiveEntry{s.id, s.firstName + " " + s.lastName, s.username, false, std::nullopt});
        ids.push_back(s.id);
    }
    status.total = status.entries.size();

    // Expired records are pruned at now before the lookup, so they do not count as connected.
    // found[i] is applied to entries[i], which relies on lookup_all answering in the order of ids,
    // built in step with entries above.
    monitor.prune_at(now);
    const auto found = monitor.lookup_all(ids);
    for (std::size_t i = 0; i < found.size(); ++i) {
        if (!found[i]) continue;
        status.entries[i].connected = true;
        status.entries[i].state = std::string(state_text(found[i]->status));
        ++status.connected;
    }
    return status;
}

void write_live_status(JsonWriter& w, const LiveStatus& status) {
    w.begin_object();
    w.key("connected").unsigned_integer(status.connected);
    w.key("total").unsigned_integer(status.total);
    w.key("entries").begin_array();
    for (const auto& e : status.entries) {
        w.begin_object();
        w.key("studentId").string(e.studentId);
        w.key("name").string(e.name);
        w.key("username").string(e.username);
        w.key("connected").boolean(e.connected);
        w.key("state").string_or_null(e.state);
        w.end_object();
    }
    w.end_array();
    w.end_object();
}

asio::awaitable<CommandResult> live_status(std::shared_ptr<Shell> shell) {
    auto host = shell->host_handle();
    if (!host) co_return fail(std::move(host.error()));
    auto op = read_students((*host)->db);
    auto roster = co_await std::move(op);
    if (!roster) co_return fail(std::move(roster.error()));
    const LiveStatus status = presence_of(*roster, (*host)->monitor, MonoClock::now());
    JsonWriter w;
    write_live_status(w, status);
    co_return JsonAnswer::written(w.take());
}

}  // namespace quorvex::admin
