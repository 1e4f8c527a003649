// The exam host for the browser tests: starts like quorvex-host, says "ready <port>" on
// stdout, then takes one command per stdin line and answers each with one JSON line, so a
// test can do what the admin console would (broadcast, extra time, hall lock) and read
// the stored sessions back.
//   broadcast <text> | extend <sessionId> <secs> | timer <sessionId> <secs> | lock
//   session <sessionId> | sessions | quit
#include <utility>  // before Asio, see runtime.hpp

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <nlohmann/json.hpp>

#include "db/json_forms.hpp"
#include "db/repo.hpp"
#include "host.hpp"
#include "state.hpp"

namespace {

using namespace quorvex;
using Json = nlohmann::json;

// Parses the whole token as a double with std::from_chars and gives nullopt unless every character
// was consumed, so "30" and "-5" pass while "30s" or an empty token are refused.
std::optional<double> parse_number(std::string_view text) {
    double value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// Every refused or failed command answers with an object whose single key is "error". A test can
// tell it from a success line, which carries "ok" or the session fields instead.
Json error(std::string message) { return Json{{"error", std::move(message)}}; }

// Loads the session synchronously through block_on. A failed read gives its full error text, and a
// load that found nothing gives "no session <id>". totalScore is sent as JSON null when the
// session has none.
Json session_line(HostState& state, const std::string& id) {
    auto loaded = block_on(load_session(state.db, id));
    if (!loaded) return error(loaded.error().full());
    if (!*loaded) return error("no session " + id);
    const ExamSession& s = **loaded;
    return Json{{"id", s.id},
                {"examId", s.examId},
                {"studentId", s.studentId},
                {"status", to_text(s.status)},
                {"answers", answers_to_value(s.answers)},
                {"totalScore", s.totalScore ? Json(*s.totalScore) : Json(nullptr)},
                {"warningCount", s.warningCount},
                {"timeLeft", s.timeLeft}};
}

Json sessions_line(HostState& state) {
    // Reads on a reader connection. Sorting by createdAt, then by id, keeps sessions created at
    // the same instant in a stable order from one call to the next.
    auto rows = block_on(state.db.read([](sql::Connection& c) -> Result<Json> {
        auto stmt = c.prepare("SELECT id, examId, studentId, status FROM OfflineExamSession ORDER BY createdAt, id");
        if (!stmt) return fail(std::move(stmt.error()));
        Json out = Json::array();
        for (;;) {
            auto more = stmt->step();
            if (!more) return fail(std::move(more.error()));
            // step yielding false means the rows are used up. The array built so far is the
            // answer, and it is empty when no session is stored.
            if (!*more) return out;
            const auto row = stmt->row();
            // Any NULL text column comes out as an empty string rather than JSON null.
            out.push_back({{"id", row.text("id").value_or("")},
                           {"examId", row.text("examId").value_or("")},
                           {"studentId", row.text("studentId").value_or("")},
                           {"status", row.text("status").value_or("")}});
        }
    }));
    return rows ? *rows : error(rows.error().full());
}

// The first whitespace-separated word picks the command, and its arguments are read from the same
// stream after it. A line of only spaces yields an empty verb and ends as "unknown command: ".
Json run_command(HostState& state, const std::string& line) {
    std::istringstream in(line);
    std::string verb;
    in >> verb;
    if (verb == "broadcast") {
        std::string text;
        // std::ws drops the spaces after the verb, so "broadcast   hi there" stores "hi there"
        // with its inner space kept.
        std::getline(in >> std::ws, text);
        state.update_hall([&](HallState& h) { h.message = text; });  // as the console's broadcast does
        state.broadcast_event(Broadcast{text});
        return Json{{"ok", true}};
    }
    if (verb == "quiet-timer") {
        // Not told: the page hears of it only through the time_sync its next heartbeat gets.
        std::string id, secs_text;
        in >> id >> secs_text;
        const auto secs = parse_number(secs_text);
        // A missing id or a non-numeric seconds value gives the usage line. A negative number is
        // accepted as it stands.
        if (id.empty() || !secs) return error("usage: quiet-timer <sessionId> <secs>");
        state.set_session_timer(id, *secs);
        return Json{{"ok", true}, {"remainingSecs", *secs}};
    }
    if (verb == "extend" || verb == "timer") {
        std::string id, secs_text;
        in >> id >> secs_text;
        const auto secs = parse_number(secs_text);
        if (id.empty() || !secs) return error("usage: " + verb + " <sessionId> <secs>");
        if (verb == "timer") {
            // Told at once, as after the console's session reset, rather than at the next sync.
            state.set_session_timer(id, *secs);
            // The timer keeps the raw value, but the page is told at least zero. With "timer s1
            // -10" the timer holds -10, the page gets 0, and the reply still echoes -10.
            state.send_time_extended(id, std::max(0.0, *secs));
            return Json{{"ok", true}, {"remainingSecs", *secs}};
        }
        // extend_session_timer yields the new remaining time, or nothing when the session has no
        // live timer. That result, not the requested seconds, is what is clamped, sent and echoed.
        const auto remaining = state.extend_session_timer(id, *secs);
        if (!remaining) return error("no live timer for " + id);
        state.send_time_extended(id, std::max(0.0, *remaining));
        return Json{{"ok", true}, {"remainingSecs", *remaining}};
    }
    if (verb == "lock") {
        // The hall is marked closed in the shared state before HallLocked goes out. No command
        // here opens it again.
        state.update_hall([](HallState& h) { h.open = false; });
        state.broadcast_event(HallLocked{});
        return Json{{"ok", true}};
    }
    if (verb == "session") {
        std::string id;
        in >> id;
        return session_line(state, id);
    }
    if (verb == "sessions") return sessions_line(state);
    return error("unknown command: " + verb);
}

}  // namespace

int main(int argc, char** argv) {
    std::string db_path = "exam.db";
    std::uint16_t port = 4001;
    // Arguments are read in flag/value pairs. A trailing flag with no value is skipped by the i +
    // 1 < argc bound, so "--db" alone keeps "exam.db".
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string_view arg = argv[i];
        if (arg == "--db") {
            db_path = argv[i + 1];
        } else if (arg == "--port") {
            // The port is parsed as a double, so "4001.9" passes the range check and the cast
            // truncates it to 4001. The 1..65535 check keeps the cast within uint16_t.
            const auto parsed = parse_number(argv[i + 1]);
            if (!parsed || *parsed < 1 || *parsed > 65535) {
                std::cerr << "invalid port: " << argv[i + 1] << "\n";
                return 2;
            }
            port = static_cast<std::uint16_t>(*parsed);
        } else {
            std::cerr << "usage: quorvex-e2e-host [--db PATH] [--port N]\n";
            return 2;
        }
    }

    asio::io_context io;
    // The work guard keeps io.run from returning while there is no work yet, so the four workers
    // are already serving when start_host is awaited below.
    auto work = asio::make_work_guard(io);
    std::vector<std::thread> workers;
    for (int i = 0; i < 4; ++i) workers.emplace_back([&io] { io.run(); });

    auto started = block_on(start_host(db_path, 4, port, io.get_executor()));
    if (!started) {
        std::cerr << "host boot failed: " << started.error().full() << "\n";
        // std::_Exit skips destructors. A normal return would destroy the four still-joinable
        // worker threads, which calls std::terminate.
        std::_Exit(1);
    }
    // The port printed is read from the host's own address, not from the argument. std::endl
    // flushes, so the reading test sees the line at once.
    std::cout << "ready " << started->addr.port() << std::endl;

    HostState& state = *started->state;
    std::string line;
    while (std::getline(std::cin, line)) {
        // Only the exact line "quit" stops the loop. "quit " with a trailing space reaches
        // run_command and is answered "unknown command: quit".
        if (line == "quit") break;
        if (line.empty()) continue;
        std::cout << run_command(state, line).dump() << std::endl;
    }
    std::_Exit(0);  // no orderly shutdown to wait for: the database is journalled
}
