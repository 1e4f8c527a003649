// The headless host (core/src/host_main.cpp, compiled into this program) with the admin
// console's polling on the host's own runtime: the hall figures every 10 s and the
// submissions of the exam on screen every 4 s, through the real command bodies and a
// Shell holding the running host. Each call is timed; the figures go to stderr or to
// --poll-report at SIGINT/SIGTERM and, with --poll-every N, after every N calls. With
// --extend-sessions it also gives sessions a minute more each, one at a time, as an
// administrator would, so each sends time_extended.
#include <utility>  // before Asio, see runtime.hpp

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "admin/hall.hpp"
#include "admin/hall_stats.hpp"
#include "admin/submissions.hpp"
#include "host.hpp"
#include "shell.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The console's two timers.
constexpr auto stats_period = 10s;
constexpr auto submissions_period = 4s;

struct Options {
    std::optional<std::string> exam;
    std::optional<std::string> report_path;
    unsigned every = 0;  // 0: at the exit only
    std::optional<std::string> extend_list;  // session ids, one a line
    double extend_every = 1;                 // seconds
};

Options options;

struct Timings {
    explicit Timings(std::string n) : name(std::move(n)) {}
    std::string name;
    std::vector<double> ms;
    std::uint64_t failed = 0;
    std::size_t last_bytes = 0;
};

// Written by the two polling tasks, read by the signal thread.
std::mutex timings_mutex;
Timings stats_timings{"hall_stats"};
Timings submissions_timings{"exam_submissions"};
Timings extend_timings{"extend_time"};
std::uint64_t calls_since_report = 0;

// Nearest-rank percentile of sorted values.
double percentile(const std::vector<double>& sorted, double p) {
    if (sorted.empty()) return 0;
    auto rank = static_cast<std::size_t>(std::ceil(p / 100.0 * static_cast<double>(sorted.size())));
    return sorted[std::clamp<std::size_t>(rank, 1, sorted.size()) - 1];
}

std::string line_of(const Timings& t) {
    std::vector<double> sorted = t.ms;
    std::sort(sorted.begin(), sorted.end());
    char buf[256];
    std::snprintf(buf, sizeof buf,
                  "poll %-16s calls %zu  p50 %.2f ms  p99 %.2f ms  max %.2f ms  failed %llu  answer %zu bytes\n",
                  t.name.c_str(), sorted.size(), percentile(sorted, 50), percentile(sorted, 99),
                  sorted.empty() ? 0.0 : sorted.back(), static_cast<unsigned long long>(t.failed), t.last_bytes);
    return buf;
}

// Holds timings_mutex. A report file always holds the latest figures only.
void write_report_locked() {
    std::string text;
    if (options.exam) text += line_of(stats_timings) + line_of(submissions_timings);
    if (options.extend_list) text += line_of(extend_timings);
    if (options.report_path) {
        if (std::FILE* f = std::fopen(options.report_path->c_str(), "w")) {
            std::fputs(text.c_str(), f);
            std::fclose(f);
            return;
        }
    }
    std::fputs(text.c_str(), stderr);
    std::fflush(stderr);
}

void record(Timings& t, double ms, const quorvex::admin::CommandResult& answer) {
    std::lock_guard lock(timings_mutex);
    if (answer) {
        t.ms.push_back(ms);
        t.last_bytes = answer->text().size();
    } else {
        ++t.failed;
    }
    if (options.every != 0 && ++calls_since_report >= options.every) {
        calls_since_report = 0;
        write_report_locked();
    }
}

// One call at once per command, on a fixed schedule; a call that overruns its period
// delays the next instead of overlapping it.
quorvex::asio::awaitable<void> poll(std::shared_ptr<quorvex::Shell> shell, bool submissions, Clock::duration period) {
    namespace asio = quorvex::asio;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    auto next = Clock::now();
    for (;;) {
        const auto sent = Clock::now();
        auto call = submissions ? quorvex::admin::exam_submissions(shell, *options.exam)
                                : quorvex::admin::hall_stats(shell, std::nullopt);
        const auto answer = co_await std::move(call);
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - sent).count();
        record(submissions ? submissions_timings : stats_timings, ms, answer);
        next = std::max(next + period, Clock::now());
        timer.expires_at(next);
        boost::system::error_code ec;
        auto wait = timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        co_await std::move(wait);
    }
}

// A minute more for each listed session in turn, one every `period`. The list is read once it
// is there: the driver writes it whole once the hall has started.
quorvex::asio::awaitable<void> extend(std::shared_ptr<quorvex::Shell> shell, std::string path, Clock::duration period) {
    namespace asio = quorvex::asio;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    std::vector<std::string> ids;
    std::size_t next_id = 0;
    auto next = Clock::now();
    for (;;) {
        if (ids.empty()) {
            std::ifstream in(path);
            for (std::string line; std::getline(in, line);)
                if (!line.empty()) ids.push_back(line);
        }
        if (!ids.empty()) {
            const auto sent = Clock::now();
            auto call = quorvex::admin::extend_time(shell, ids[next_id++ % ids.size()], 1.0);
            const auto answer = co_await std::move(call);
            record(extend_timings, std::chrono::duration<double, std::milli>(Clock::now() - sent).count(), answer);
        }
        next = std::max(next + period, Clock::now());
        timer.expires_at(next);
        boost::system::error_code ec;
        auto wait = timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        co_await std::move(wait);
    }
}

}  // namespace

namespace quorvex::host_add_on {

void usage(std::ostream& out) {
    out << "  --poll-exam ID       poll hall_stats every 10 s and exam_submissions(ID) every 4 s\n"
           "  --poll-report PATH   write the call times there (default: stderr)\n"
           "  --poll-every N       also report after every N calls (default: at the exit only)\n"
           "  --extend-sessions PATH  give the sessions listed there (one a line, read once it exists)\n"
           "                       a minute more each in turn, as the console does\n"
           "  --extend-every SECS  one extension every SECS (default 1)\n";
}

int option(int argc, char** argv, int i) {
    const std::string_view arg = argv[i];
    if (arg != "--poll-exam" && arg != "--poll-report" && arg != "--poll-every" && arg != "--extend-sessions" &&
        arg != "--extend-every")
        return 0;
    if (i + 1 >= argc) {
        std::cerr << arg << " needs a value\n";
        return -1;
    }
    const std::string_view value = argv[i + 1];
    if (arg == "--poll-exam") {
        options.exam = std::string(value);
    } else if (arg == "--poll-report") {
        options.report_path = std::string(value);
    } else if (arg == "--extend-sessions") {
        options.extend_list = std::string(value);
    } else if (arg == "--extend-every") {
        const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), options.extend_every);
        if (ec != std::errc() || end != value.data() + value.size() || !(options.extend_every > 0)) {
            std::cerr << "invalid --extend-every: " << value << "\n";
            return -1;
        }
    } else {
        const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), options.every);
        if (ec != std::errc() || end != value.data() + value.size()) {
            std::cerr << "invalid --poll-every: " << value << "\n";
            return -1;
        }
    }
    return 2;
}

void started(asio::any_io_executor runtime, const RunningHost& host) {
    if (!options.exam && !options.extend_list) return;
    // The desktop program's Shell only stores the host; the api url is never used here.
    auto shell = std::make_shared<Shell>("http://127.0.0.1");
    shell->store_host(host);
    if (options.exam) {
        asio::co_spawn(runtime, poll(shell, false, stats_period), asio::detached);
        asio::co_spawn(runtime, poll(shell, true, submissions_period), asio::detached);
    }
    if (options.extend_list)
        asio::co_spawn(runtime,
                       extend(shell, *options.extend_list,
                              std::chrono::duration_cast<Clock::duration>(
                                  std::chrono::duration<double>(options.extend_every))),
                       asio::detached);
}

void stopping() {
    if (!options.exam && !options.extend_list) return;
    std::lock_guard lock(timings_mutex);
    write_report_locked();
}

}  // namespace quorvex::host_add_on
