// Plays a hall of students against the real host binary on loopback and reports save
// throughput and latency, time_sync delivery delay, errors, and the host's memory and CPU.
// Beside it, the bare SQLite limit for the writes one save makes, so the host's saturated
// rate can be read as a share of what the disk and SQLite allow. With --poll the host is
// polled_host, which also polls the exam's submissions and the hall figures as the admin
// console does, and its call times are printed with the hall's. With --attack one student's
// machine attacks the host while the hall saves (attacks.cpp).
#include <utility>  // before Asio, see runtime.hpp

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <nlohmann/json.hpp>

#include "attacks.hpp"
#include "common.hpp"
#include "large_exam.hpp"
#include "db/db.hpp"
#include "db/json_forms.hpp"
#include "db/records.hpp"
#include "db/repo.hpp"
#include "lib/log.hpp"
#include "lib/timestamp.hpp"
#include "lib/uuid.hpp"

extern char** environ;

namespace {

using namespace quorvex;
using namespace quorvex::load;
using Json = nlohmann::json;
using namespace std::chrono_literals;
using Strand = asio::strand<asio::io_context::executor_type>;

constexpr std::string_view exam_id = "e-load";
// Assigned to the attacker only, so one student can have two sessions running.
constexpr std::string_view second_exam_id = "e-load-2";
// Time after the window for the last time_sync to arrive before a heartbeat counts as lost.
constexpr auto grace = 2s;

struct Options {
    std::vector<int> students{100, 500, 1000};
    double duration = 20;
    double interval = 5;
    double heartbeat = 5;
    int saturate_students = 100;
    double limit_seconds = 5;
    int threads = 4;
    bool saturate = true;
    bool limit = true;
    bool keep = false;
    bool poll = false;  // polled_host with the console's polling of e-load
    int rush = 0;       // students of the two end-of-exam rushes; 0: none
    std::vector<const AttackKind*> attacks;  // each played against its own hall
    std::vector<const ScenarioKind*> scenarios;  // each on hosts of its own, instead of halls
    std::optional<ExamShape> exam;  // --questions, --question-kib; else each run's own
    bool students_given = false;
    long rss_cap_mib = 6144;  // an attack stops when the host grows past this
    int sync_delay_ms = 0;  // every sync of the host first waits this long (a slow disk)
    long host_nofile = 0;   // the host's open-file limit, soft and hard; 0: the system's
    rlimit host_files{};    // what the host starts with (set in main)
    std::string host;
    std::vector<std::string> host_args;  // passed on after --db and --port
};

std::string question_id(int k) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "q%02d", k + 1);
    return buf;
}

std::string username_of(int i) {
    char buf[24];
    std::snprintf(buf, sizeof buf, "load%05d", i);
    return buf;
}

// --- the database the host is started on ---

template <class... Args>
Result<void> run_sql(sql::Connection& c, std::string_view text, const Args&... args) {
    auto st = c.prepare(text);
    if (!st) return fail(std::move(st.error()));
    st->bind_all(args...);
    return st->run();
}

// An exam a run seeds: objective questions of `shape`.
struct SeededExam {
    std::string id;
    ExamShape shape;
};

// An open exam without PIN.
Result<void> seed_exam(sql::Connection& c, const SeededExam& exam, int minutes) {
    const std::string& id = exam.id;
    const int questions = exam.shape.questions;
    const Instant now = now_utc();
    const std::string from = format_rfc3339(now - std::chrono::days(1)).substr(0, 10);
    const std::string to = format_rfc3339(now + std::chrono::days(30)).substr(0, 10);
    if (auto r = run_sql(c,
                         "INSERT INTO OfflineExam (id, name, startDate, endDate, duration, totalMark, hasPin, "
                         "questionCount) VALUES (?1, 'Load', ?2, ?3, ?5, ?4, 0, ?4)",
                         id, from, to, static_cast<std::int64_t>(questions), static_cast<std::int64_t>(minutes));
        !r)
        return r;
    for (int k = 0; k < questions; ++k)
        if (auto r = run_sql(c,
                             "INSERT INTO OfflineExamQuestion (id, questionId, question, type, options, mark, examId) "
                             "VALUES (?1, ?2, ?4, 'objective', "
                             "'[{\"label\":\"a\"},{\"label\":\"b\",\"correct\":true},{\"label\":\"c\"}]', 1, ?3)",
                             id + "-" + question_id(k), question_id(k), id,
                             exam.shape.kib > 0 ? rich_question(k, exam.shape.kib) : std::string("Pick one"));
            !r)
            return r;
    return {};
}

// `second_exam_for`, when given, is the one student assigned the second exam.
Result<void> seed_rows(sql::Connection& c, int students, const std::vector<SeededExam>& exams, int minutes,
                       const std::optional<std::string>& second_exam_for) {
    auto tx = sql::Transaction::begin(c);
    if (!tx) return fail(std::move(tx.error()));
    // No assignment rows: every roster student may sit them; long enough for any run.
    for (const SeededExam& exam : exams)
        if (auto r = seed_exam(c, exam, minutes); !r) return r;
    if (second_exam_for) {
        if (auto r = seed_exam(c, {std::string(second_exam_id), exams.front().shape}, minutes); !r) return r;
        if (auto r = run_sql(c, "INSERT INTO _OfflineExamToStudent (A, B) VALUES (?1, ?2)", std::string(second_exam_id),
                             *second_exam_for);
            !r)
            return r;
    }
    for (int i = 0; i < students; ++i) {
        const std::string name = username_of(i);
        if (auto r = run_sql(c,
                             "INSERT INTO Student (id, username, firstName, lastName, isPublic, approved) "
                             "VALUES (?1, ?2, 'Load', ?2, 0, 1)",
                             "st-" + name, name);
            !r)
            return r;
    }
    return tx->commit();
}

// The exam lasts 600 minutes unless a run needs its timers to run out.
Result<void> seed_database(const std::string& path, int students, std::vector<SeededExam> exams, int minutes = 600,
                           std::optional<std::string> second_exam_for = std::nullopt) {
    auto db = lock_and_open_db(path, 1);
    if (!db) return fail(std::move(db.error()));
    auto seeded = block_on(db->write([students, &exams, minutes, second_exam_for](sql::Connection& c) {
        return seed_rows(c, students, exams, minutes, second_exam_for);
    }));
    close_db(std::move(*db));  // the host started next takes the lock
    return seeded;
}

// --- the host process ---

std::uint16_t free_port() {
    asio::io_context io;
    tcp::acceptor a(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    return a.local_endpoint().port();
}

bool port_answers(std::uint16_t port) {
    asio::io_context io;
    tcp::socket s(io);
    error_code ec;
    s.connect({asio::ip::address_v4::loopback(), port}, ec);
    return !ec;
}

class HostProcess {
public:
    HostProcess(const std::string& binary, const std::string& db, std::uint16_t port, const std::string& log,
                const std::vector<std::string>& extra, const std::vector<std::string>& extra_env, rlimit files) {
        const std::string port_text = std::to_string(port);
        std::vector<const char*> argv = {binary.c_str(), "--db", db.c_str(), "--port", port_text.c_str()};
        for (const auto& a : extra) argv.push_back(a.c_str());
        argv.push_back(nullptr);
        std::vector<const char*> envp;
        for (char** e = environ; *e != nullptr; ++e) envp.push_back(*e);
        for (const auto& e : extra_env) envp.push_back(e.c_str());
        envp.push_back(nullptr);
        // The driver raised its own open-file limit; the host gets `files`, so the run shows
        // whether the host raises its soft limit itself. Only system calls between fork and
        // exec: other threads may hold locks.
        spawned_ = now_utc();
        pid_ = fork();
        if (pid_ == 0) {
            setrlimit(RLIMIT_NOFILE, &files);
            const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            if (fd < 0 || dup2(fd, 1) < 0 || dup2(fd, 2) < 0) _exit(127);
            execve(binary.c_str(), const_cast<char* const*>(argv.data()), const_cast<char* const*>(envp.data()));
            _exit(127);
        }
        if (pid_ < 0) {
            pid_ = -1;
            return;
        }
        const auto until = Clock::now() + 20s;
        while (Clock::now() < until) {
            int st = 0;
            if (waitpid(pid_, &st, WNOHANG) == pid_) {
                pid_ = -1;
                return;
            }
            if (port_answers(port)) {
                ready_ = true;
                ready_at_ = now_utc();
                return;
            }
            std::this_thread::sleep_for(50ms);
        }
    }
    ~HostProcess() { stop(); }
    void stop() {
        if (pid_ <= 0) return;
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            ended_ = WIFSIGNALED(status) ? "killed by signal " + std::to_string(WTERMSIG(status))
                                         : "exited with status " + std::to_string(WEXITSTATUS(status));
            pid_ = -1;
            return;
        }
        kill(pid_, SIGTERM);
        int st = 0;
        waitpid(pid_, &st, 0);
        pid_ = -1;
    }
    bool ready() const { return ready_; }
    pid_t pid() const { return pid_; }
    // The timekeeper's first tick runs between these two instants.
    Instant spawned() const { return spawned_; }
    Instant ready_at() const { return ready_at_; }
    // How the host ended before stop() was called; empty when it was still running.
    const std::string& ended_by_itself() const { return ended_; }

private:
    pid_t pid_ = -1;
    bool ready_ = false;
    std::string ended_;
    Instant spawned_{}, ready_at_{};
};

// --- one student ---

// A hall saves on a schedule. In the submit rush every student submits within one second
// (the middle of the window); in the timer rush the exam lasts a minute and every student
// starts it at one moment, so all timers run out before the same timekeeper tick.
enum class Mode { hall, submit_rush, timer_rush };

struct Run {
    Mode mode = Mode::hall;
    Clock::time_point submit_at;  // submit rush: each student submits within the second after
    Clock::time_point start_at;   // timer rush: every student starts the exam then
    // Heartbeats stop here; in the timer rush, before the timers run out, as a session
    // without a timer rightly gets no time_sync.
    Clock::time_point heartbeats_until = Clock::time_point::max();
    tcp::endpoint host;
    double interval = 5;
    double heartbeat = 5;
    int questions = ExamShape{}.questions;  // the exam's
    bool saturate = false;
    Clock::duration request_timeout = 30s;
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    Clock::time_point t0, t_end;  // written before `go` is set
};

struct Student {
    Student(Strand ex, int i) : strand(ex), index(i), http(ex), ws(ex), rng(static_cast<unsigned>(i) * 7919u + 1) {}

    struct Timed {
        Clock::time_point sent;
        double ms;
    };

    Strand strand;
    int index;
    std::string token, session, marker;
    HttpConn http;
    LiveSocket ws;
    beast::flat_buffer ws_buffer;
    bool closing = false;
    bool reader_done = false;
    std::mt19937 rng;

    std::optional<Clock::time_point> heartbeat_pending;
    // Its submission has gone: a submitted session has no countdown, so its heartbeats get
    // no time_sync and none is waited for.
    bool submitted = false;
    std::vector<Timed> save_ms, sync_ms;
    std::vector<Clock::time_point> lost;  // heartbeats whose time_sync never came
    std::optional<double> submit_ms;               // the rush's submission, when answered 200
    std::optional<double> signin_ms;               // its sign-in, when answered 200
    Clock::time_point start_sent{}, start_answered{};  // the exam start, in the timer rush
    std::uint64_t saves = 0, heartbeats = 0, messages = 0, errors = 0;
    std::uint64_t extended_own = 0, extended_other = 0;  // time_extended naming its session, or another
    bool setup_failed = false;
    std::vector<std::string> error_samples;

    void error(std::string what) {
        ++errors;
        if (error_samples.size() < 3) error_samples.push_back(std::move(what));
    }
};

// One request on the student's keep-alive connection; nothing (and an error noted) on failure.
asio::awaitable<std::optional<Response>> post(Student& s, const Run& run, std::string target, std::string body) {
    auto op = exchange(s.http, run.host, json_post(target, std::move(body), s.token), run.request_timeout);
    auto done = co_await std::move(op);
    if (!done.response) {
        s.error(target.substr(0, 20) + ": " + done.error);
        co_return std::nullopt;
    }
    const Response& res = *done.response;
    if (res.result_int() != 200) {
        s.error(target.substr(0, 20) + ": HTTP " + std::to_string(res.result_int()) + " " + res.body().substr(0, 80));
        co_return std::nullopt;
    }
    co_return std::move(done.response);
}

std::string answer_batch(Student& s, int questions) {
    std::uniform_int_distribution<int> question(0, questions - 1), option(0, 2);
    Json answers = Json::array();
    for (int k = 0; k < 3; ++k)
        answers.push_back({{"questionId", question_id(question(s.rng))}, {"answer", std::to_string(option(s.rng))}});
    return Json{{"answers", answers}, {"warningCount", 0}, {"autoSubmit", false}}.dump();
}

asio::awaitable<void> read_live(std::shared_ptr<Student> s) {
    for (;;) {
        error_code ec;
        s->ws_buffer.clear();
        auto read = s->ws.async_read(s->ws_buffer, asio::redirect_error(asio::use_awaitable, ec));
        co_await std::move(read);
        if (ec) {
            if (!s->closing) s->error("live read: " + ec.message());
            break;
        }
        ++s->messages;
        const auto data = s->ws_buffer.cdata();
        const std::string_view text(static_cast<const char*>(data.data()), data.size());
        // A session's time_sync and time_extended go to the sockets following it; a host may
        // also send others' (a time_extended to every socket, before).
        const bool own = text.find(s->marker) != std::string_view::npos;
        if (s->heartbeat_pending && own && text.find("\"time_sync\"") != std::string_view::npos) {
            s->sync_ms.push_back({*s->heartbeat_pending, ms_between(*s->heartbeat_pending, Clock::now())});
            s->heartbeat_pending.reset();
        }
        if (text.find("\"time_extended\"") != std::string_view::npos) ++(own ? s->extended_own : s->extended_other);
    }
    s->reader_done = true;
}

asio::awaitable<void> send_heartbeats(std::shared_ptr<Student> s, const Run& run) {
    // The sign-in token proves whose socket it is: without it the socket follows nothing.
    const std::string text = Json{{"type", "heartbeat"},
                                  {"student_id", "st-" + username_of(s->index)},
                                  {"session_id", s->session},
                                  {"state", "in_progress"},
                                  {"token", s->token}}
                                 .dump();
    const auto period = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(run.heartbeat));
    std::uniform_real_distribution<double> spread(0, run.heartbeat);
    auto next = run.t0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(spread(s->rng)));
    while (next < run.t_end && next < run.heartbeats_until) {
        auto wait = sleep_until(next);
        co_await std::move(wait);
        if (s->heartbeat_pending) s->lost.push_back(*s->heartbeat_pending);
        s->heartbeat_pending.reset();
        if (!s->submitted) {
            s->heartbeat_pending = Clock::now();
            ++s->heartbeats;
        }
        error_code ec;
        auto write = s->ws.async_write(asio::buffer(text), asio::redirect_error(asio::use_awaitable, ec));
        co_await std::move(write);
        if (ec) {
            s->error("heartbeat: " + ec.message());
            s->heartbeat_pending.reset();
            break;
        }
        next += period;
    }
    auto settle = sleep_until(run.t_end + grace);
    co_await std::move(settle);
    if (s->heartbeat_pending) s->lost.push_back(*s->heartbeat_pending);
    s->heartbeat_pending.reset();

    s->closing = true;
    // A host that never answers the close must not hold the run open.
    asio::steady_timer guard(s->strand, 5s);
    guard.async_wait([s](error_code ec) {
        if (!ec && !s->reader_done) beast::get_lowest_layer(s->ws).close();
    });
    error_code ec;
    auto close = s->ws.async_close(websocket::close_code::normal, asio::redirect_error(asio::use_awaitable, ec));
    co_await std::move(close);
    guard.cancel();
    if (!s->reader_done) beast::get_lowest_layer(s->ws).close();
}

asio::awaitable<void> play(std::shared_ptr<Student> s, Run& run) {
    const auto setup_failed = [&] {
        s->setup_failed = true;
        run.ready.fetch_add(1);
    };
    const auto signin_sent = Clock::now();
    auto identify = post(*s, run, "/v2/student/identify", Json{{"username", username_of(s->index)}}.dump());
    auto signed_in = co_await std::move(identify);
    if (!signed_in) co_return setup_failed();
    s->signin_ms = ms_between(signin_sent, Clock::now());
    s->token = Json::parse(signed_in->body(), nullptr, false).value("token", "");

    if (s->token.empty()) {
        s->error("no token");
        co_return setup_failed();
    }
    // The exam start; false (and an error noted) when it fails.
    const auto start_exam = [&]() -> asio::awaitable<bool> {
        s->start_sent = Clock::now();
        auto start = post(*s, run, "/v2/exams/" + std::string(exam_id) + "/start", "{}");
        auto started = co_await std::move(start);
        s->start_answered = Clock::now();
        if (!started) co_return false;
        s->session = Json::parse(started->body(), nullptr, false).value("sessionId", "");
        if (s->session.empty()) {
            s->error("no session");
            co_return false;
        }
        s->marker = "\"session_id\":\"" + s->session + "\"";
        co_return true;
    };
    if (run.mode != Mode::timer_rush) {
        auto started = start_exam();
        if (!co_await std::move(started)) co_return setup_failed();
    }

    auto open = open_live(s->ws, run.host);
    const error_code ec = co_await std::move(open);
    if (ec) {
        s->error("live connect: " + ec.message());
        co_return setup_failed();
    }
    run.ready.fetch_add(1);

    while (!run.go.load(std::memory_order_acquire)) {
        auto wait = sleep_until(Clock::now() + 20ms);
        co_await std::move(wait);
    }
    if (run.mode == Mode::timer_rush) {
        auto wait = sleep_until(run.start_at);
        co_await std::move(wait);
        auto started = start_exam();
        if (!co_await std::move(started)) co_return;
    }
    asio::co_spawn(s->strand, read_live(s), asio::detached);
    asio::co_spawn(s->strand, send_heartbeats(s, run), asio::detached);
    if (run.mode == Mode::timer_rush) {
        // No saves and no submission: the timekeeper submits every session itself.
        auto settle = sleep_until(run.t_end + grace);
        co_await std::move(settle);
        s->http.stream.close();
        co_return;
    }
    std::uniform_real_distribution<double> within_a_second(0, 1);
    const auto submit_at =
        run.submit_at + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(within_a_second(s->rng)));

    const auto period = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(run.interval));
    std::uniform_real_distribution<double> spread(0, run.interval);
    auto next = run.saturate ? run.t0
                             : run.t0 + std::chrono::duration_cast<Clock::duration>(
                                            std::chrono::duration<double>(spread(s->rng)));
    for (;;) {
        if (!run.saturate) {
            auto wait = sleep_until(next);
            co_await std::move(wait);
        } else if (Clock::now() < run.t0) {
            auto wait = sleep_until(run.t0);
            co_await std::move(wait);
        }
        const auto sent = Clock::now();
        if (sent >= run.t_end) break;
        if (run.mode == Mode::submit_rush && sent >= submit_at) break;
        auto save = post(*s, run, "/v2/sessions/" + s->session + "/answers", answer_batch(*s, run.questions));
        auto saved = co_await std::move(save);
        if (saved) {
            ++s->saves;
            s->save_ms.push_back({sent, ms_between(sent, Clock::now())});
        }
        // Paced on a fixed schedule, so a slow reply does not thin out the load.
        next += period;
    }

    if (run.mode == Mode::submit_rush) {
        // The last batch goes with the submission, as the student application sends it.
        auto wait = sleep_until(submit_at);
        co_await std::move(wait);
        Json body = Json::parse(answer_batch(*s, run.questions));
        body.erase("autoSubmit");
        s->submitted = true;
        const auto sent = Clock::now();
        auto submit = post(*s, run, "/v2/sessions/" + s->session + "/submit", body.dump());
        auto submitted = co_await std::move(submit);
        if (submitted) s->submit_ms = ms_between(sent, Clock::now());
        auto settle = sleep_until(run.t_end + grace);
        co_await std::move(settle);
        s->http.stream.close();
        co_return;
    }
    auto settle = sleep_until(run.t_end + grace);
    co_await std::move(settle);
    auto submit = post(*s, run, "/v2/sessions/" + s->session + "/submit", R"({"answers":[],"warningCount":0})");
    co_await std::move(submit);
    s->http.stream.close();
}

struct Report {
    int students = 0;
    bool saturate = false;
    double duration = 0;
    std::uint64_t saves = 0, heartbeats = 0, syncs = 0, syncs_lost = 0, errors = 0, setup_failures = 0;
    // the hall's set-up, every student at once from one address: all ready, and each sign-in
    double setup_secs = 0, signin_p50 = 0, signin_p99 = 0, signin_max = 0;
    std::uint64_t signed_in = 0;
    std::uint64_t messages = 0;
    std::uint64_t extended_own = 0, extended_other = 0;
    double saves_per_sec = 0, p50 = 0, p95 = 0, p99 = 0, max = 0, sync_p50 = 0, sync_p99 = 0;
    double hwm_mib = 0, cpu_total = 0, cpu_window = 0;
    double driver_cpu_window = 0;  // this process, so a run shows whether the driver kept up
    Mode mode = Mode::hall;
    // submit rush
    std::uint64_t submits = 0;
    double submit_p50 = 0, submit_p99 = 0, submit_max = 0;
    // timer rush: when each session's automatic submission was stored, from the tick
    std::uint64_t auto_submitted = 0, sessions = 0;
    double start_spread_ms = 0, tick_uncertainty_ms = 0;
    double stored_p50_s = 0, stored_p99_s = 0, stored_max_s = 0, stored_min_s = 0;
    std::vector<std::string> samples;
    std::vector<std::string> poll_lines;  // polled_host's call times, for the host's whole life
    // an attack beside the hall: the honest figures above are over its window
    const AttackKind* attack = nullptr;
    AttackOutcome outcome;
    double rss_before_mib = 0, rss_peak_mib = 0, rss_end_mib = 0;
    // the same for each of the attack's phases, if it has any
    struct Phase {
        std::string name;
        double secs = 0, rss_peak_mib = 0, save_p99 = 0, save_max = 0;
        std::size_t saves = 0;
    };
    std::vector<Phase> phases;
    // exam.db with its log at the window's start, halfway and at its end
    DbSize db_start, db_half, db_end;
    std::string host_fate;  // what befell the host, when more than growing
    bool ok = false;
};

// The hall saves this long before an attack starts and goes on this long after its budget.
constexpr auto attack_lead = 5s;
constexpr auto attack_tail = 5s;

// Runs an attack beside the hall and samples the host's memory every 100 ms meanwhile; an
// attack stops early if the host grows past the cap or goes away.
class AttackWatch {
public:
    AttackWatch(const AttackKind& kind, AttackTarget target, long cap_mib, Clock::time_point start)
        : pid_(target.host_pid) {
        sampler_ = std::thread([this, cap_mib] {
            while (sampling_.load()) {
                const ProcSample p = sample_process(pid_);
                if (!p.alive) {
                    gone_at_ = Clock::now();
                    stop_.store(true);
                    return;
                }
                rss_.emplace_back(Clock::now(), p.rss_kib);
                if (p.rss_kib / 1024 > cap_mib && !stop_.exchange(true)) capped_ = true;
                std::this_thread::sleep_for(100ms);
            }
        });
        attacker_ = std::thread([this, &kind, target = std::move(target), start] {
            std::this_thread::sleep_until(start);
            outcome_ = run_attack(kind, target, start + secs(kind.budget_secs), stop_);
        });
    }
    AttackWatch(const AttackWatch&) = delete;
    AttackWatch& operator=(const AttackWatch&) = delete;
    ~AttackWatch() { finish(); }

    // Ends the sampling and fills in the attack's part of the report.
    void finish(Report* rep = nullptr) {
        if (sampler_.joinable()) {
            sampling_.store(false);
            sampler_.join();
            attacker_.join();
        }
        if (!rep) return;
        rep->outcome = outcome_;
        long before = outcome_.rss_before_kib, peak = before, end = 0;
        // The peak of the attack's own window (and a sample after it), not of the hall's
        // saving after the attack is over, which grows the host a little by itself.
        const auto window_end = outcome_.ended + 200ms;
        for (const auto& [at, kib] : rss_) {
            if (at < outcome_.started && outcome_.rss_before_kib == 0) before = kib;
            if (at >= outcome_.started && at <= window_end) {
                peak = std::max(peak, kib);
                end = kib;
            }
        }
        rep->rss_before_mib = static_cast<double>(before) / 1024;
        rep->rss_peak_mib = static_cast<double>(peak) / 1024;
        rep->rss_end_mib = static_cast<double>(end) / 1024;
        for (const auto& phase : outcome_.phases) {
            long most = 0;
            for (const auto& [at, kib] : rss_)
                if (at >= phase.from && at <= phase.to + 200ms) most = std::max(most, kib);
            rep->phases.push_back(
                {phase.name, std::chrono::duration<double>(phase.to - phase.from).count(), static_cast<double>(most) / 1024});
        }
        if (gone_at_)
            rep->host_fate = "the host went away " +
                             std::to_string(static_cast<int>(
                                 std::chrono::duration<double>(*gone_at_ - outcome_.started).count())) +
                             " s after the attack started";
        if (capped_) rep->host_fate = "the attack was stopped when the host passed the memory cap";
    }

private:
    pid_t pid_;
    std::atomic<bool> sampling_{true}, stop_{false};
    bool capped_ = false;                         // sampler's; read after it is joined
    std::optional<Clock::time_point> gone_at_;    // likewise
    std::vector<std::pair<Clock::time_point, long>> rss_;
    AttackOutcome outcome_;                        // attacker's; read after it is joined
    std::thread sampler_, attacker_;
};

// The automatic submissions of the timer rush as the database holds them: how many, and
// when each was stored (its updatedAt), in seconds after `tick`.
Result<std::vector<double>> stored_after(const std::string& db_path, Instant tick, std::uint64_t& sessions) {
    auto conn = sql::Connection::open(db_path);
    if (!conn) return fail(std::move(conn.error()));
    auto st = conn->prepare("SELECT status, updatedAt FROM OfflineExamSession WHERE examId = ?1");
    if (!st) return fail(std::move(st.error()));
    st->bind_all(std::string(exam_id));
    std::vector<double> out;
    for (;;) {
        auto more = st->step();
        if (!more) return fail(std::move(more.error()));
        if (!*more) break;
        ++sessions;
        auto status = st->row().text("status");
        auto updated = st->row().text("updatedAt");
        if (!status || !updated || *status != "auto_submitted") continue;
        auto at = parse_rfc3339(*updated);
        if (!at) continue;
        out.push_back(std::chrono::duration<double>(*at - tick).count());
    }
    return out;
}

Report play_hall(const Options& opt, const std::string& host_binary, int students, bool saturate,
                 Mode mode = Mode::hall, const AttackKind* attack = nullptr) {
    Report rep;
    rep.students = students;
    rep.saturate = saturate;
    rep.duration = opt.duration;
    rep.mode = mode;
    rep.attack = attack;
    // The hall's window holds the attack's budget; honest requests wait that long too, so a
    // stalled save shows as its delay rather than a time-out.
    const Clock::duration window =
        attack ? attack_lead + secs(attack->budget_secs) + attack_tail : secs(opt.duration);

    const auto dir = std::filesystem::temp_directory_path() / ("quorvex-load-" + new_uuid_v4());
    std::filesystem::create_directories(dir);
    const std::string db_path = (dir / "exam.db").string();
    // The attacker is one more roster student, after the hall's, and the only one given the
    // second exam.
    const std::optional<std::string> attacker_id =
        attack ? std::optional<std::string>("st-" + username_of(students)) : std::nullopt;
    const ExamShape shape = opt.exam.value_or(ExamShape{});
    if (auto r = seed_database(db_path, students + (attack ? 1 : 0), {{std::string(exam_id), shape}},
                               mode == Mode::timer_rush ? 1 : 600, attacker_id);
        !r) {
        std::cerr << "seed: " << r.error().full() << "\n";
        return rep;
    }
    const std::uint16_t port = free_port();
    std::vector<std::string> host_args = opt.host_args;
    const std::string poll_report = (dir / "poll.txt").string();
    if (opt.poll)
        host_args.insert(host_args.end(), {"--poll-exam", std::string(exam_id), "--poll-report", poll_report});
    // polled_host gives the sessions listed here a minute more each, one a second.
    const auto extend_list = dir / "extend.txt";
    const bool extends = attack && attack->extends_time;
    if (extends)
        host_args.insert(host_args.end(),
                         {"--extend-sessions", extend_list.string(), "--extend-every", "1", "--poll-report", poll_report});
    std::vector<std::string> host_env;
    if (opt.sync_delay_ms > 0)
        host_env = {std::string("LD_PRELOAD=") + QUORVEX_SLOW_SYNC_PATH,
                    "QUORVEX_SYNC_DELAY_MS=" + std::to_string(opt.sync_delay_ms)};
    HostProcess host(host_binary, db_path, port, (dir / "host.log").string(), host_args, host_env, opt.host_files);
    if (!host.ready()) {
        std::cerr << "host did not come up; see " << (dir / "host.log").string() << "\n";
        return rep;
    }

    Run run;
    run.host = tcp::endpoint(asio::ip::address_v4::loopback(), port);
    run.interval = opt.interval;
    run.heartbeat = opt.heartbeat;
    run.questions = shape.questions;
    run.saturate = saturate;
    run.mode = mode;
    if (attack) run.request_timeout = window;

    // One context per thread, each student on one of them: a hall's live messages (up to
    // a million a second) must not queue on one scheduler's lock in the driver.
    std::vector<std::unique_ptr<asio::io_context>> contexts;
    for (int t = 0; t < opt.threads; ++t) contexts.push_back(std::make_unique<asio::io_context>(1));
    std::vector<std::shared_ptr<Student>> hall;
    hall.reserve(static_cast<std::size_t>(students));
    for (int i = 0; i < students; ++i) {
        auto& io = *contexts[static_cast<std::size_t>(i) % contexts.size()];
        hall.push_back(std::make_shared<Student>(asio::make_strand(io), i));
        asio::co_spawn(hall.back()->strand, play(hall.back(), run), [](std::exception_ptr e) {
            if (e) std::rethrow_exception(e);
        });
    }
    const auto setup_from = Clock::now();
    std::vector<std::thread> threads;
    for (auto& io : contexts) threads.emplace_back([&io] { io->run(); });

    const auto setup_until = setup_from + 120s;
    while (run.ready.load() < students && Clock::now() < setup_until) std::this_thread::sleep_for(20ms);
    rep.setup_secs = std::chrono::duration<double>(Clock::now() - setup_from).count();
    run.t0 = Clock::now() + 200ms;
    run.t_end = run.t0 + window;
    run.submit_at = run.t0 + (run.t_end - run.t0) / 2;
    Instant rush_tick{};  // the earliest the tick that finds every timer run out can start
    if (mode == Mode::timer_rush) {
        // Ticks come every 10 s from the first, which ran between spawn and ready. Start
        // just after a later one (counted from ready), so every 60 s timer runs out
        // inside one period as long as the starts take less than the rest of it.
        const auto period = std::chrono::seconds(10);
        const Instant earliest_start = now_utc() + 200ms;
        Instant start = host.ready_at() + 300ms;
        int periods = 0;
        while (start < earliest_start) {
            start += period;
            ++periods;
        }
        run.start_at = Clock::now() + std::chrono::duration_cast<Clock::duration>(start - now_utc());
        rush_tick = host.spawned() + period * (periods + 7);
        const Instant latest_tick = host.ready_at() + period * (periods + 7);
        rep.tick_uncertainty_ms = std::chrono::duration<double, std::milli>(latest_tick - rush_tick).count();
        run.t0 = run.start_at;
        run.heartbeats_until = run.start_at + 55s;
        run.t_end = run.t0 + std::chrono::duration_cast<Clock::duration>(latest_tick - start) + 6s;
        rep.duration = std::chrono::duration<double>(run.t_end - run.t0).count();
    }
    run.go.store(true, std::memory_order_release);
    std::optional<AttackWatch> watch;
    if (attack) {
        AttackTarget target{run.host, host.pid(), std::string(exam_id), {}, username_of(students),
                            "st-" + username_of(students), {}, db_path, dir / "cbt-assets",
                            std::string(second_exam_id), {}};
        for (int k = 0; k < shape.questions; ++k) target.question_ids.push_back(question_id(k));
        // Every student has counted itself ready, so its session is written.
        for (const auto& s : hall)
            if (!s->session.empty()) {
                target.sessions.push_back(s->session);
                target.session_students.push_back("st-" + username_of(s->index));
            }
        if (extends) {
            // Whole or not at all: the host reads it as soon as it is there.
            const auto part = dir / "extend.part";
            {
                std::ofstream out(part);
                for (const auto& id : target.sessions) out << id << "\n";
            }
            std::filesystem::rename(part, extend_list);
        }
        watch.emplace(*attack, std::move(target), opt.rss_cap_mib, run.t0 + attack_lead);
    }
    std::this_thread::sleep_until(run.t0);
    const ProcSample before = sample_process(host.pid());
    const double driver_before = own_cpu_secs();
    rep.db_start = database_size(db_path);
    std::this_thread::sleep_until(run.t0 + (run.t_end - run.t0) / 2);
    rep.db_half = database_size(db_path);
    std::this_thread::sleep_until(run.t_end);
    rep.db_end = database_size(db_path);
    const ProcSample after = sample_process(host.pid());
    rep.driver_cpu_window = own_cpu_secs() - driver_before;
    rep.duration = std::chrono::duration<double>(run.t_end - run.t0).count();
    if (watch) watch->finish(&rep);
    for (auto& t : threads) t.join();
    const ProcSample last = sample_process(host.pid());
    host.stop();  // polled_host writes its report on the way out
    if (!host.ended_by_itself().empty())
        rep.host_fate += (rep.host_fate.empty() ? "the host " : "; the host ") + host.ended_by_itself();
    if (opt.poll || extends) {
        std::ifstream report(poll_report);
        for (std::string line; std::getline(report, line);) rep.poll_lines.push_back(line);
        if (rep.poll_lines.empty()) rep.samples.push_back("no poll report from the host");
    }

    // With an attack, the honest figures are those of requests sent in its window.
    const Clock::time_point from = attack ? rep.outcome.started : Clock::time_point::min();
    const Clock::time_point to = attack ? rep.outcome.ended : Clock::time_point::max();
    const auto in_window = [&](Clock::time_point t) { return t >= from && t <= to; };
    std::vector<double> save_ms, sync_ms, submit_ms, signin_ms;
    std::optional<Clock::time_point> first_start, last_start;
    for (const auto& s : hall) {
        if (s->submit_ms) submit_ms.push_back(*s->submit_ms);
        if (s->signin_ms) signin_ms.push_back(*s->signin_ms);
        if (mode == Mode::timer_rush && !s->session.empty()) {
            first_start = std::min(first_start.value_or(s->start_sent), s->start_sent);
            last_start = std::max(last_start.value_or(s->start_answered), s->start_answered);
        }
        rep.saves += s->saves;
        rep.heartbeats += s->heartbeats;
        rep.syncs_lost += static_cast<std::uint64_t>(std::ranges::count_if(s->lost, in_window));
        rep.errors += s->errors;
        rep.messages += s->messages;
        rep.extended_own += s->extended_own;
        rep.extended_other += s->extended_other;
        rep.setup_failures += s->setup_failed ? 1 : 0;
        for (const auto& t : s->save_ms)
            if (in_window(t.sent)) save_ms.push_back(t.ms);
        for (const auto& t : s->sync_ms)
            if (in_window(t.sent)) sync_ms.push_back(t.ms);
        for (const auto& e : s->error_samples)
            if (rep.samples.size() < 5) rep.samples.push_back(e);
    }
    rep.syncs = sync_ms.size();
    if (attack) {
        rep.saves = save_ms.size();
        rep.heartbeats = rep.syncs + rep.syncs_lost;
    }
    for (std::size_t k = 0; k < rep.phases.size(); ++k) {
        const auto& phase = rep.outcome.phases[k];
        std::vector<double> ms;
        for (const auto& s : hall)
            for (const auto& t : s->save_ms)
                if (t.sent >= phase.from && t.sent <= phase.to) ms.push_back(t.ms);
        std::sort(ms.begin(), ms.end());
        rep.phases[k].saves = ms.size();
        rep.phases[k].save_p99 = percentile(ms, 99);
        rep.phases[k].save_max = ms.empty() ? 0 : ms.back();
    }
    std::sort(save_ms.begin(), save_ms.end());
    std::sort(sync_ms.begin(), sync_ms.end());
    std::sort(submit_ms.begin(), submit_ms.end());
    std::sort(signin_ms.begin(), signin_ms.end());
    rep.signed_in = signin_ms.size();
    rep.signin_p50 = percentile(signin_ms, 50);
    rep.signin_p99 = percentile(signin_ms, 99);
    rep.signin_max = signin_ms.empty() ? 0 : signin_ms.back();
    rep.submits = submit_ms.size();
    rep.submit_p50 = percentile(submit_ms, 50);
    rep.submit_p99 = percentile(submit_ms, 99);
    rep.submit_max = submit_ms.empty() ? 0 : submit_ms.back();
    if (first_start && last_start) rep.start_spread_ms = ms_between(*first_start, *last_start);
    if (mode == Mode::timer_rush) {
        auto stored = stored_after(db_path, rush_tick, rep.sessions);
        if (!stored) {
            rep.samples.push_back("reading the sessions: " + stored.error().full());
        } else {
            std::sort(stored->begin(), stored->end());
            rep.auto_submitted = stored->size();
            rep.stored_p50_s = percentile(*stored, 50);
            rep.stored_p99_s = percentile(*stored, 99);
            rep.stored_min_s = stored->empty() ? 0 : stored->front();
            rep.stored_max_s = stored->empty() ? 0 : stored->back();
        }
    }
    const double measured_secs = attack ? std::max(0.001, std::chrono::duration<double>(to - from).count()) : rep.duration;
    rep.saves_per_sec = static_cast<double>(rep.saves) / measured_secs;
    rep.p50 = percentile(save_ms, 50);
    rep.p95 = percentile(save_ms, 95);
    rep.p99 = percentile(save_ms, 99);
    rep.max = save_ms.empty() ? 0 : save_ms.back();
    rep.sync_p50 = percentile(sync_ms, 50);
    rep.sync_p99 = percentile(sync_ms, 99);
    rep.hwm_mib = static_cast<double>(last.hwm_kib) / 1024.0;
    rep.cpu_total = last.cpu_secs;
    rep.cpu_window = after.cpu_secs - before.cpu_secs;
    rep.ok = true;

    if (!opt.keep) {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    } else {
        std::cerr << "kept " << dir.string() << "\n";
    }
    return rep;
}

// One run of a scenario on a fresh host seeded as it plans; false when it failed.
bool run_scenario(const Options& opt, const ScenarioKind& kind, int students) {
    const ScenarioPlan plan = plan_scenario(kind, students, opt.exam);
    const auto dir = std::filesystem::temp_directory_path() / ("quorvex-load-" + new_uuid_v4());
    std::filesystem::create_directories(dir);
    const std::string db_path = (dir / "exam.db").string();
    std::vector<SeededExam> exams;
    for (const auto& [id, shape] : plan.exams) exams.push_back({id, shape});
    if (auto r = seed_database(db_path, plan.roster, std::move(exams)); !r) {
        std::cerr << "seed: " << r.error().full() << "\n";
        return false;
    }
    ScenarioTarget target;
    target.host_nofile = opt.host_nofile > 0 ? opt.host_nofile : plan.host_nofile;
    const rlimit files = target.host_nofile > 0
                             ? rlimit{static_cast<rlim_t>(target.host_nofile), static_cast<rlim_t>(target.host_nofile)}
                             : opt.host_files;
    const std::uint16_t port = free_port();
    HostProcess host(opt.host, db_path, port, (dir / "host.log").string(), opt.host_args, {}, files);
    if (!host.ready()) {
        std::cerr << "host did not come up; see " << (dir / "host.log").string() << "\n";
        return false;
    }
    target.host = tcp::endpoint(asio::ip::address_v4::loopback(), port);
    target.host_pid = host.pid();
    target.media_dir = dir / "cbt-assets";
    for (int i = 0; i < plan.roster; ++i) target.roster.push_back(username_of(i));
    target.threads = opt.threads;
    const bool ok = play_scenario(kind, plan, students, target);
    host.stop();
    if (!host.ended_by_itself().empty()) std::printf("  NOTE: the host %s\n", host.ended_by_itself().c_str());
    if (!opt.keep) {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    } else {
        std::cerr << "kept " << dir.string() << "\n";
    }
    return ok;
}

double attack_secs(const Report& r) {
    return std::chrono::duration<double>(r.outcome.ended - r.outcome.started).count();
}

std::string statuses_text(const AttackOutcome& o) {
    std::string out;
    for (const auto& [status, n] : o.statuses) out += (out.empty() ? "" : "; ") + status + ": " + std::to_string(n);
    return out.empty() ? "nothing sent" : out;
}

void print(const Report& r, const Options& opt) {
    const std::string what = r.mode == Mode::submit_rush ? "submit rush (all submit within one second)"
                             : r.mode == Mode::timer_rush
                                 ? "timer rush (every 1-minute timer runs out before the same tick)"
                             : r.saturate ? "saturated (no pause between batches)"
                                          : "a save every " + std::to_string(static_cast<int>(opt.interval)) + " s";
    if (r.attack)
        std::printf("\n== attack %s, %d honest students, %s, %.0f s window ==\n  (%s)\n",
                    std::string(r.attack->name).c_str(), r.students, what.c_str(), r.duration,
                    std::string(r.attack->what).c_str());
    else
        std::printf("\n== %d students, %s, %.0f s window ==\n", r.students, what.c_str(), r.duration);
    if (!r.ok) {
        std::printf("  run failed\n");
        return;
    }
    if (r.attack)
        std::printf("  attack window:  %.1f s; the honest figures below are of requests sent in it\n",
                    attack_secs(r));
    if (r.mode == Mode::submit_rush)
        std::printf("  submit latency: p50 %.2f ms  p99 %.2f ms  max %.2f ms  (%llu of %d answered 200)  goal p99 "
                    "under 500 ms: %s\n",
                    r.submit_p50, r.submit_p99, r.submit_max, static_cast<unsigned long long>(r.submits), r.students,
                    r.submit_p99 < 500 && r.submits == static_cast<std::uint64_t>(r.students) ? "met" : "NOT met");
    if (r.mode == Mode::timer_rush) {
        // Every automatic submission waits for a sync; with slow ones the goal is looser.
        const double goal_s = opt.sync_delay_ms > 0 ? 5.0 : 1.0;
        std::printf("  exam starts:    spread over %.0f ms\n", r.start_spread_ms);
        std::printf("  auto-submitted: %llu of %llu sessions; stored after the tick: min %.2f s  p50 %.2f s  p99 %.2f s  "
                    "max %.2f s\n",
                    static_cast<unsigned long long>(r.auto_submitted), static_cast<unsigned long long>(r.sessions),
                    r.stored_min_s, r.stored_p50_s, r.stored_p99_s, r.stored_max_s);
        std::printf("                  (from the earliest the tick can have started; it started up to %.0f ms later)  "
                    "goal all within %.0f s: %s\n",
                    r.tick_uncertainty_ms, goal_s,
                    r.auto_submitted == static_cast<std::uint64_t>(r.students) && r.stored_min_s >= 0 &&
                            r.stored_max_s <= goal_s
                        ? "met"
                        : "NOT met");
    }
    std::printf("  saves:          %llu ok, %.1f saves/s\n", static_cast<unsigned long long>(r.saves), r.saves_per_sec);
    std::printf("  save latency:   p50 %.2f ms  p95 %.2f ms  p99 %.2f ms  max %.2f ms\n", r.p50, r.p95, r.p99, r.max);
    std::printf("  time_sync:      p50 %.2f ms  p99 %.2f ms  (%llu of %llu heartbeats answered, %llu lost; %llu live "
                "messages read)\n",
                r.sync_p50, r.sync_p99, static_cast<unsigned long long>(r.syncs),
                static_cast<unsigned long long>(r.heartbeats), static_cast<unsigned long long>(r.syncs_lost),
                static_cast<unsigned long long>(r.messages));
    if (r.extended_own + r.extended_other > 0)
        std::printf("  time_extended:  %llu read naming the student's own session, %llu naming another's\n",
                    static_cast<unsigned long long>(r.extended_own), static_cast<unsigned long long>(r.extended_other));
    std::printf("  errors:         %llu (students whose setup failed: %llu)\n", static_cast<unsigned long long>(r.errors),
                static_cast<unsigned long long>(r.setup_failures));
    std::printf("  setup:          every student ready (signed in, started, live) %.2f s after the threads began; %llu "
                "sign-ins answered 200, p50 %.2f ms  p99 %.2f ms  max %.2f ms\n",
                r.setup_secs, static_cast<unsigned long long>(r.signed_in), r.signin_p50, r.signin_p99, r.signin_max);
    for (const auto& e : r.samples) std::printf("                  e.g. %s\n", e.c_str());
    if (r.attack) {
        std::printf("  host memory:    RSS %.1f MiB as the attack started, peak %.1f MiB (+%.1f MiB), %.1f MiB at the "
                    "window's end\n",
                    r.rss_before_mib, r.rss_peak_mib, r.rss_peak_mib - r.rss_before_mib, r.rss_end_mib);
        for (const auto& p : r.phases)
            std::printf("  phase:          %s, %.1f s: host RSS peak %.1f MiB (+%.1f MiB); %zu honest saves, p99 %.2f ms, "
                        "max %.2f ms\n",
                        p.name.c_str(), p.secs, p.rss_peak_mib, p.rss_peak_mib - r.rss_before_mib, p.saves, p.save_p99,
                        p.save_max);
        std::printf("  attack:         %s\n", statuses_text(r.outcome).c_str());
        if (r.outcome.held >= 0)
            std::printf("  held:           the host still holds %d of %d connections\n", r.outcome.held, r.outcome.of);
        for (const auto& n : r.outcome.notes) std::printf("                  %s\n", n.c_str());
        if (!r.host_fate.empty()) std::printf("  NOTE:           %s\n", r.host_fate.c_str());
    }
    {
        constexpr double mib = 1024.0 * 1024.0;
        const auto in_mib = [](std::uint64_t bytes) { return static_cast<double>(bytes) / mib; };
        // The first saves of each session fill its journal, so the second half shows the steady
        // growth; the log's size is its high-water mark, reused after each checkpoint, so only
        // the file's growth is scaled to an hour.
        const double per_hour =
            (in_mib(r.db_end.file) - in_mib(r.db_half.file)) / (r.duration / 2) * 3600;
        std::printf("  exam.db:        file %.1f / %.1f / %.1f MiB, its log %.1f / %.1f / %.1f MiB at the window's "
                    "start / halfway / end; the file's second-half growth is %.0f MiB an hour\n",
                    in_mib(r.db_start.file), in_mib(r.db_half.file), in_mib(r.db_end.file), in_mib(r.db_start.log),
                    in_mib(r.db_half.log), in_mib(r.db_end.log), per_hour);
    }
    std::printf("  host:           peak RSS %.1f MiB, CPU %.2f s in the window (%.0f%% of one core), %.2f s in all\n",
                r.hwm_mib, r.cpu_window, 100.0 * r.cpu_window / r.duration, r.cpu_total);
    std::printf("  driver:         CPU %.2f s in the window (%.0f%% of one core, %d threads)\n", r.driver_cpu_window,
                100.0 * r.driver_cpu_window / r.duration, opt.threads);
    for (const auto& l : r.poll_lines) std::printf("  %s\n", l.c_str());
    std::fflush(stdout);
}

// --- the bare limit: the three writes of one save on one connection, one thread ---

// How a bare save is made durable: not at all (synchronous=NORMAL commits, the limit the
// host's group commit works towards); one sync of the log after its three commits (a save
// that waits for its own sync); or synchronous=FULL, a sync at each of the three commits.
enum class BareSync { none, per_save, full };

Result<double> bare_limit(double seconds, BareSync durability) {
    const auto dir = std::filesystem::temp_directory_path() / ("quorvex-limit-" + new_uuid_v4());
    std::filesystem::create_directories(dir);
    const std::string path = (dir / "exam.db").string();
    struct Cleanup {
        std::filesystem::path d;
        ~Cleanup() {
            std::error_code ec;
            std::filesystem::remove_all(d, ec);
        }
    } cleanup{dir};

    constexpr int sessions = 100;
    if (auto r = seed_database(path, sessions, {{std::string(exam_id), {}}}); !r) return fail(std::move(r.error()));
    auto lock = lock_db(path);  // the bare connection writes it as a host would
    if (!lock) return fail(std::move(lock.error()));
    auto conn = sql::Connection::open(path);
    if (!conn) return fail(std::move(conn.error()));
    if (auto r = configure_connection(*conn, false); !r) return fail(std::move(r.error()));
    const std::string now = format_rfc3339(now_utc());
    std::vector<std::string> ids;
    for (int i = 0; i < sessions; ++i) {
        ids.push_back(new_uuid_v4());
        if (auto r = run_sql(*conn,
                             "INSERT INTO OfflineExamSession (id, examId, studentId, timeStarted, timeLeft, lastSavedAt, "
                             "status, answers, createdAt, updatedAt) VALUES (?1, ?2, ?3, ?4, 36000, ?4, 'in_progress', "
                             "'[]', ?4, ?4)",
                             ids.back(), std::string(exam_id), "st-" + username_of(i), now);
            !r)
            return fail(std::move(r.error()));
    }

    // What the host writes: a batch of three in the journal, then the graded, merged list.
    std::vector<Answer> batch, merged;
    for (int k = 0; k < 3; ++k) batch.push_back({question_id(k), "1", {}, {}, {}});
    for (int k = 0; k < ExamShape{}.questions; ++k) merged.push_back({question_id(k), "1", true, 1.0, {}});
    if (durability == BareSync::full)
        if (auto r = conn->exec("PRAGMA synchronous = FULL"); !r) return fail(std::move(r.error()));
    // Saves between looks at the clock: a synced save takes milliseconds by itself.
    const int between_looks = durability == BareSync::none ? 100 : 1;
    std::uint64_t done = 0;
    std::int64_t seq = 0;
    const auto start = Clock::now();
    const auto until = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    while (Clock::now() < until) {
        for (int i = 0; i < between_looks; ++i) {
            const std::string& id = ids[done % ids.size()];
            auto row = insert_journal_entry(*conn, id, ++seq, answers_to_json(batch));
            if (!row) return fail(std::move(row.error()));
            if (auto r = update_session_answers(*conn, id, merged, 10.0, 36000, 0, SessionStatus::in_progress); !r)
                return fail(std::move(r.error()));
            if (auto r = mark_journal_applied(*conn, *row); !r) return fail(std::move(r.error()));
            if (durability == BareSync::per_save)
                if (auto r = conn->sync_log(); !r) return fail(std::move(r.error()));
            ++done;
        }
    }
    return static_cast<double>(done) / std::chrono::duration<double>(Clock::now() - start).count();
}

// --- options ---

std::string find_host(const char* argv0, bool polled) {
    namespace fs = std::filesystem;
    std::error_code ec;
    const fs::path self = fs::canonical("/proc/self/exe", ec);
    const fs::path here = ec ? fs::path(argv0).parent_path() : self.parent_path();
    if (polled) {
        if (fs::exists(here / "polled_host", ec)) return (here / "polled_host").string();
#ifdef QUORVEX_POLLED_HOST_PATH
        if (fs::exists(QUORVEX_POLLED_HOST_PATH, ec)) return QUORVEX_POLLED_HOST_PATH;
#endif
        return {};
    }
    for (const fs::path& p : {here / "quorvex-host", here / ".." / "core" / "quorvex-host"})
        if (fs::exists(p, ec)) return fs::weakly_canonical(p, ec).string();
#ifdef QUORVEX_HOST_PATH
    if (fs::exists(QUORVEX_HOST_PATH, ec)) return QUORVEX_HOST_PATH;
#endif
    return {};
}

int usage() {
    std::cerr << "usage: load_driver [--host PATH] [--students 100,500,1000] [--duration SECS] [--interval SECS]\n"
                 "                   [--heartbeat SECS] [--saturate-students N | --no-saturate]\n"
                 "                   [--limit-seconds SECS | --no-limit] [--threads N] [--keep]\n"
                 "                   [--poll] [--host-arg ARG]... [--rush N] [--sync-delay MS] [--host-nofile N]\n"
                 "       load_driver --attack NAME[,NAME]... [--students N] [--rss-cap MIB] [other options]\n"
                 "  starts the host on a fresh seeded database for each run and plays the hall against it\n"
                 "  --poll          run polled_host (or --host) polling e-load as the admin console does\n"
                 "  --host-arg ARG  one more argument for the host, after --db and --port\n"
                 "  --rush N        also the end-of-exam rushes of N students: all submit within one\n"
                 "                  second; all timers run out before one timekeeper tick\n"
                 "  --students none no hall of the usual kind\n"
                 "  --attack NAME   only this attack (or a list, or all) beside a hall of --students\n"
                 "                  (500 by default) saving as usual, each on a fresh host; the window\n"
                 "                  is the attack's own, --duration does not apply. NAME is one of:\n";
    for (const auto& k : attack_kinds())
        std::cerr << "                    " << k.name << std::string(k.name.size() < 20 ? 20 - k.name.size() : 1, ' ')
                  << k.what << (k.in_all ? "" : " (not in all)") << "\n";
    std::cerr << "       load_driver --scenario NAME[,NAME]... [--students N,...] [other options]\n"
                 "  each on a fresh host of its own, no hall of the usual kind; NAME is one of:\n";
    for (const auto& k : scenario_kinds())
        std::cerr << "                    " << k.name << std::string(k.name.size() < 20 ? 20 - k.name.size() : 1, ' ')
                  << k.what << "\n";
    std::cerr << "  --questions N   the exam's questions (10; a scenario has its own)\n"
                 "  --question-kib N  each question about N KiB of rich text (HTML), not one short line\n"
                 "  --rss-cap MIB   stop an attack once the host's RSS passes this (6144)\n"
                 "  --sync-delay MS every fsync/fdatasync of the host first waits MS ms (a slow disk)\n"
                 "  --host-nofile N start the host with an open-file limit of N, soft and hard\n";
    return 2;
}

// One line per attack, for the before/after table.
void print_attack_summary(const std::vector<Report>& reports) {
    std::printf("\n== attacks, summary ==\n");
    std::printf("%-18s %8s %11s %10s %10s %12s %12s %10s %7s %13s %11s  %s\n", "attack", "window s", "RSS before",
                "RSS peak", "growth", "save p99 ms", "sync p99 ms", "lost", "errors", "sign-in p99", "held",
                "attack replies");
    for (const Report& r : reports) {
        if (!r.attack) continue;
        if (!r.ok) {
            std::printf("%-18s run failed\n", std::string(r.attack->name).c_str());
            continue;
        }
        const std::string lost = std::to_string(r.syncs_lost) + "/" + std::to_string(r.heartbeats);
        const std::string held =
            r.outcome.held >= 0 ? std::to_string(r.outcome.held) + "/" + std::to_string(r.outcome.of) : "-";
        char sign_in[32] = "-";
        if (!r.outcome.signin_ms.empty())
            std::snprintf(sign_in, sizeof sign_in, "%.2f", percentile(r.outcome.signin_ms, 99));
        std::printf("%-18s %8.1f %11.1f %10.1f %10.1f %12.2f %12.2f %10s %7llu %13s %11s  %s\n",
                    std::string(r.attack->name).c_str(), attack_secs(r), r.rss_before_mib, r.rss_peak_mib,
                    r.rss_peak_mib - r.rss_before_mib, r.p99, r.sync_p99, lost.c_str(),
                    static_cast<unsigned long long>(r.errors), sign_in, held.c_str(), statuses_text(r.outcome).c_str());
        if (!r.host_fate.empty()) std::printf("%-18s   %s\n", "", r.host_fate.c_str());
    }
    std::printf("(RSS in MiB; growth: peak less before; save and time_sync p99 and lost: the honest students' "
                "requests sent in the attack window; errors: the honest students' over the whole run; sign-in p99: "
                "of the sign-ins answered to students arriving during the attack; held: connections the host still "
                "holds)\n");
}

// The driver holds the hall's connections and an attack's, which may go past the host's
// limit: as far as the system lets it (past the hard limit when allowed). Returns the
// limit it started with.
rlimit raise_file_limit() {
    rlimit before{};
    getrlimit(RLIMIT_NOFILE, &before);
    rlim_t most = 0;
    if (std::ifstream("/proc/sys/fs/nr_open") >> most; most > before.rlim_max) {
        const rlimit all{most, most};
        if (setrlimit(RLIMIT_NOFILE, &all) == 0) return before;
    }
    if (before.rlim_cur < before.rlim_max) {
        const rlimit raised{before.rlim_max, before.rlim_max};
        setrlimit(RLIMIT_NOFILE, &raised);
    }
    return before;
}

}  // namespace

int main(int argc, char** argv) {
    Options opt;
    try {
        for (int i = 1; i < argc; ++i) {
            const std::string_view arg = argv[i];
            const auto value = [&]() -> std::string {
                if (i + 1 >= argc) throw std::invalid_argument(std::string(arg));
                return argv[++i];
            };
            if (arg == "--host") opt.host = value();
            else if (arg == "--students") {
                opt.students.clear();
                opt.students_given = true;
                const std::string text = value();
                if (text == "none") continue;
                std::stringstream list(text);
                for (std::string n; std::getline(list, n, ',');) opt.students.push_back(std::stoi(n));
            } else if (arg == "--duration") opt.duration = std::stod(value());
            else if (arg == "--interval") opt.interval = std::stod(value());
            else if (arg == "--heartbeat") opt.heartbeat = std::stod(value());
            else if (arg == "--saturate-students") opt.saturate_students = std::stoi(value());
            else if (arg == "--no-saturate") opt.saturate = false;
            else if (arg == "--limit-seconds") opt.limit_seconds = std::stod(value());
            else if (arg == "--no-limit") opt.limit = false;
            else if (arg == "--threads") opt.threads = std::max(1, std::stoi(value()));
            else if (arg == "--keep") opt.keep = true;
            else if (arg == "--poll") opt.poll = true;
            else if (arg == "--host-arg") opt.host_args.push_back(value());
            else if (arg == "--rush") opt.rush = std::stoi(value());
            else if (arg == "--attack") {
                std::stringstream list(value());
                for (std::string name; std::getline(list, name, ',');) {
                    if (name == "all") {
                        for (const auto& k : attack_kinds())
                            if (k.in_all) opt.attacks.push_back(&k);
                    } else if (const AttackKind* k = find_attack(name)) {
                        opt.attacks.push_back(k);
                    } else {
                        std::cerr << "unknown attack " << name << "\n";
                        return usage();
                    }
                }
            } else if (arg == "--scenario") {
                std::stringstream list(value());
                for (std::string name; std::getline(list, name, ',');) {
                    const ScenarioKind* k = find_scenario(name);
                    if (!k) return usage();
                    opt.scenarios.push_back(k);
                }
            } else if (arg == "--questions") opt.exam = ExamShape{std::max(1, std::stoi(value())), opt.exam.value_or(ExamShape{}).kib};
            else if (arg == "--question-kib") opt.exam = ExamShape{opt.exam.value_or(ExamShape{}).questions, std::max(0.0, std::stod(value()))};
            else if (arg == "--rss-cap") opt.rss_cap_mib = std::stol(value());
            else if (arg == "--sync-delay") opt.sync_delay_ms = std::max(0, std::stoi(value()));
            else if (arg == "--host-nofile") opt.host_nofile = std::max(1L, std::stol(value()));
            else if (arg == "--help" || arg == "-h") {
                usage();
                return 0;
            } else return usage();
        }
    } catch (const std::exception&) {
        return usage();
    }
    if (opt.duration <= 0 || opt.interval <= 0 || opt.heartbeat <= 0) return usage();
    // An attack that extends sessions' time needs polled_host too, which does it as the console would.
    const bool polled = opt.poll || std::ranges::any_of(opt.attacks, [](const AttackKind* k) { return k->extends_time; });
    if (opt.host.empty()) opt.host = find_host(argv[0], polled);
    if (opt.host.empty() || !std::filesystem::exists(opt.host)) {
        std::cerr << (polled ? "polled_host" : "quorvex-host") << " not found; pass --host PATH\n";
        return 2;
    }
    log::set_level(spdlog::level::warn);
    const rlimit system_files = raise_file_limit();
    // Without --host-nofile the host starts from the system's usual soft limit.
    opt.host_files = opt.host_nofile > 0
                         ? rlimit{static_cast<rlim_t>(opt.host_nofile), static_cast<rlim_t>(opt.host_nofile)}
                         : rlimit{std::min<rlim_t>(system_files.rlim_cur, 1024), system_files.rlim_max};
    signal(SIGPIPE, SIG_IGN);

    std::printf("host %s, %u cores, driver threads %d%s\n", opt.host.c_str(), std::thread::hardware_concurrency(),
                opt.threads, opt.poll ? ", console polling on" : "");
    if (opt.sync_delay_ms > 0) std::printf("every sync of the host waits %d ms first\n", opt.sync_delay_ms);
    rlimit own{};
    getrlimit(RLIMIT_NOFILE, &own);
    std::printf("open-file limits: the driver's %llu, the host's %llu (hard; it raises its soft limit to that)\n",
                static_cast<unsigned long long>(own.rlim_cur),
                static_cast<unsigned long long>(opt.host_files.rlim_max));
    if (!opt.scenarios.empty()) {
        bool ok = true;
        for (const ScenarioKind* kind : opt.scenarios)
            for (int n : kind->students > 0 && opt.students_given ? opt.students : std::vector<int>{kind->students})
                ok = run_scenario(opt, *kind, n) && ok;
        return ok ? 0 : 1;
    }
    std::vector<Report> reports;
    if (!opt.attacks.empty()) {
        const int hall = opt.students_given ? (opt.students.empty() ? 0 : opt.students.front()) : 500;
        for (const AttackKind* attack : opt.attacks) {
            reports.push_back(play_hall(opt, opt.host, hall, false, Mode::hall, attack));
            print(reports.back(), opt);
        }
        print_attack_summary(reports);
        return std::ranges::all_of(reports, &Report::ok) ? 0 : 1;
    }
    for (int n : opt.students) {
        reports.push_back(play_hall(opt, opt.host, n, false));
        print(reports.back(), opt);
    }
    if (opt.rush > 0) {
        for (Mode mode : {Mode::submit_rush, Mode::timer_rush}) {
            reports.push_back(play_hall(opt, opt.host, opt.rush, false, mode));
            print(reports.back(), opt);
        }
    }
    std::optional<Report> saturated;
    if (opt.saturate) {
        saturated = play_hall(opt, opt.host, opt.saturate_students, true);
        print(*saturated, opt);
    }
    std::optional<double> limit, limit_per_save, limit_full;
    if (opt.limit) {
        for (auto [sync, out] : {std::pair{BareSync::none, &limit}, std::pair{BareSync::per_save, &limit_per_save},
                                 std::pair{BareSync::full, &limit_full}}) {
            auto l = bare_limit(opt.limit_seconds, sync);
            if (l) *out = *l;
            else std::printf("\nbare limit failed: %s\n", l.error().full().c_str());
        }
    }

    std::printf("\n== summary ==\n");
    std::printf("%9s %10s %9s %9s %9s %12s %7s %6s %10s %9s\n", "students", "saves/s", "p50 ms", "p95 ms", "p99 ms",
                "sync p99 ms", "errors", "lost", "RSS MiB", "CPU s");
    for (const Report& r : reports)
        std::printf("%9d %10.1f %9.2f %9.2f %9.2f %12.2f %7llu %6llu %10.1f %9.2f\n", r.students, r.saves_per_sec,
                    r.p50, r.p95, r.p99, r.sync_p99, static_cast<unsigned long long>(r.errors),
                    static_cast<unsigned long long>(r.syncs_lost), r.hwm_mib, r.cpu_window);
    std::printf("(lost: heartbeats of sessions not yet submitted whose time_sync never came; CPU: host utime+stime in "
                "the window)\n");
    if (limit) std::printf("bare SQLite limit (three writes of a save, one thread): %.0f saves/s\n", *limit);
    if (limit_per_save) std::printf("  ... with one log sync per save: %.0f saves/s\n", *limit_per_save);
    if (limit_full) std::printf("  ... with synchronous=FULL (a sync per commit): %.0f saves/s\n", *limit_full);
    if (saturated && saturated->ok) {
        std::printf("host saturated, %d students: %.0f saves/s", saturated->students, saturated->saves_per_sec);
        if (limit && *limit > 0) std::printf(" = %.2f of the bare limit (ratio)", saturated->saves_per_sec / *limit);
        std::printf("\n");
    }
    bool failed = false;
    for (const Report& r : reports) failed = failed || !r.ok;
    return failed ? 1 : 0;
}
