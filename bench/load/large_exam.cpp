/*
 * Drives four load scenarios against a running host and prints what each student saw. Every
 * simulated student is a coroutine on an asio io_context, usually on its own strand, with a socket
 * bound to a loopback source address, so the hall, newcomers and a stranger arrive from different
 * addresses. `ask` sends one request and reads the reply at a paced rate, using a credit that
 * grows with elapsed time. `plan_scenario` states what a scenario needs: roster size, host
 * open-file limit and exams. `play_scenario` then runs it against a `ScenarioTarget`, while the
 * main thread coordinates phases through atomic counters and start times stored as clock ticks,
 * and `RssWatch` samples the host's memory on a thread of its own.
 */
#include "large_exam.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <regex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/write.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "server/transport/admission.hpp"

namespace quorvex::load {

using Json = nlohmann::json;
using namespace std::chrono_literals;

namespace {

// Each entry is a name, the description printed under its heading, and, only for the first, a
// nonzero student count that makes play_scenario print the count in the heading.
constexpr ScenarioKind kinds[] = {
    {"large-exam",
     "a hall from 127.0.0.1, each student signed in on her own connection with a 16 KiB receive buffer; all at once "
     "GET the exam (40 questions of 10 KiB unless --questions/--question-kib say otherwise), read nothing for 3 s, "
     "then 96 KiB/s; then all POST its start the same way. Meanwhile a new student from 127.0.0.2 signs in, starts "
     "and saves once a second",
     1000},
    {"stranger-idle",
     "host open-file limit 400: 8 students from 127.0.0.1 sign in, GET the exam and each one of its 1 MiB pictures as "
     "the page does (with the sign-in's cookie if it sets one), read at 40 KiB/s; a stranger at 127.0.0.3 fills the "
     "host's connection cap with idle connections (GET /v2/health), then opens 4 more"},
    {"stranger-pages",
     "host open-file limit 400: 12 students from 127.0.0.1 load the page before signing in (GET /, then its script, "
     "with no token or cookie yet), read at 32 KiB/s; a stranger at 127.0.0.3 fills the host's connection cap with "
     "idle connections (GET /v2/health), then opens 6 more"},
    {"slow-tail",
     "host open-file limit 400: students following their sessions on live sockets fill the connection cap but one; "
     "one more GETs a ~150 KB exam into a 16 KiB receive buffer and reads nothing; 1 s on 4 newcomers from "
     "127.0.0.2 sign in; 2 s later she reads it at 16 KiB/s. Then 3 times, a client asks for a ~400 KB exam, "
     "half-closes at once and reads at 64 KiB/s"},
};

// --- the exam's text ---

constexpr std::string_view words[] = {
    "river",   "basin",   "rainfall", "erosion",  "delta",     "harvest", "market",   "trader",   "council",
    "village", "season",  "drought",  "irrigate", "channel",   "valley",  "plateau",  "mineral",  "copper",
    "export",  "import",  "railway",  "harbour",  "census",    "growth",  "measure",  "average",  "figure",
    "compare", "explain", "describe", "estimate", "record",    "sample",  "pattern",  "climate",  "forest",
    "soil",    "crop",    "yield",    "price",    "distance",  "journey", "boundary", "province", "capital",
    "energy",  "current", "voltage",  "circuit",  "resistor",  "motion",  "velocity", "pressure", "volume",
    "element", "compound", "reaction", "solution", "experiment", "result", "evidence", "argument", "source"};
// Tags wrapped around about one word in eight; tags and words both come from the question's own
// seeded generator.
constexpr std::string_view inline_tags[] = {"b", "i", "u", "em", "strong", "sup", "sub", "code"};

// The picture question k shows, if it shows one: every fifth from the first.
std::optional<std::string> question_picture(int k) {
    // k is zero-based, so questions 0, 5, 10 and so on show a picture, named from k + 1 padded to
    // two digits: k = 5 gives figures/q06.png. Forty questions carry eight pictures.
    if (k % 5 != 0) return std::nullopt;
    return fmt::format("figures/q{:02}.png", k + 1);
}

}  // namespace

// Builds one question's HTML of at least `kib` KiB. The text is a lead paragraph, an optional
// picture, then padding paragraphs, then a fixed data table and four options. The tail is
// generated before the padding so that its size counts toward the target, and the padding stops
// once html plus tail reaches the target. The seed depends only on k, so a question's text is the
// same on every run.
std::string rich_question(int k, double kib) {
    // Unsigned arithmetic wraps here, which is well defined; distinct k give distinct seeds for
    // the generator.
    std::mt19937 rng(static_cast<unsigned>(k) * 2654435761u + 17u);
    std::uniform_int_distribution<std::size_t> word(0, std::size(words) - 1), tag(0, std::size(inline_tags) - 1);
    std::uniform_int_distribution<int> length(8, 22), percent(0, 99), number(120, 980);
    const auto sentence = [&] {
        std::string s;
        const int n = length(rng);
        for (int i = 0; i < n; ++i) {
            std::string w(words[word(rng)]);
            // Upper-cases the first letter by ASCII offset, which relies on every entry in `words`
            // starting with a lowercase letter, as all do. The tag is added after this, so the
            // capital stays inside it.
            if (i == 0) w[0] = static_cast<char>(w[0] - 'a' + 'A');
            if (percent(rng) < 12) {
                const std::string_view t = inline_tags[tag(rng)];
                w = fmt::format("<{0}>{1}</{0}>", t, w);
            }
            s += (i == 0 ? "" : " ") + w;
        }
        // About 15% of sentences end as questions.
        return s + (percent(rng) < 15 ? "?" : ".");
    };
    std::string html = fmt::format("<p><strong>Question {}.</strong> {}</p>", k + 1, sentence());
    // The /cbt-assets/ prefix is what stranger_idle's regex looks for in the exam body to choose a
    // picture.
    if (const auto picture = question_picture(k))
        html += fmt::format(R"(<p><img src="/cbt-assets/{}" alt="Figure {}" width="480" height="320"></p>)", *picture,
                            k + 1);
    // The tail goes last in the output but is built first, so the padding loop knows how much room
    // it leaves.
    std::string tail = R"(<table class="data"><thead><tr><th>Year</th><th>Rainfall (mm)</th><th>Yield (t/ha)</th>)"
                       R"(<th>Price</th></tr></thead><tbody>)";
    for (int row = 0; row < 5; ++row)
        tail += fmt::format("<tr><td>{}</td><td>{}</td><td>{}.{}</td><td>{}</td></tr>", 2019 + row, number(rng),
                            number(rng) / 100, number(rng) % 10, number(rng));
    tail += R"(</tbody></table><ol type="A">)";
    for (int option = 0; option < 4; ++option) tail += "<li>" + sentence() + "</li>";
    tail += "</ol>";
    // Bytes to reach: 10 KiB gives 10240.
    const auto target = static_cast<std::size_t>(kib * 1024);
    // Each pass adds a paragraph of one to four sentences. The inner check stops early, so the
    // result overshoots the target by at most one sentence and a closing tag.
    while (html.size() + tail.size() < target) {
        html += "<p>";
        for (int n = 0; n < 4 && html.size() + tail.size() < target; ++n) html += (n == 0 ? "" : " ") + sentence();
        html += "</p>";
    }
    return html + tail;
}

namespace {

// --- a reply read at a slow link's pace ---

constexpr int receive_buffer = 16 * 1024;  // the kernel makes it twice that
// It also sets the read size of a paced reply: bytes_per_sec times 0.05 s, so 96 KiB/s reads about
// 4915 bytes a tick.
constexpr auto tick = 50ms;                 // a paced reader reads at most once a tick
// Set as the stream's expiry before each read, so it limits the gap between reads, not the whole
// reply.
constexpr auto stall_timeout = 60s;         // no byte for this long: the reply is given up
// Given to the parser as its body limit; a larger body makes the parser fail and the reply ends as
// unreadable.
constexpr std::uint64_t reply_limit = 64ull * 1024 * 1024;

// How a reply is read: nothing for `hold`, then `bytes_per_sec` at most (0: as it comes).
struct Pace {
    // Measured from when the request was written, not from when the reading begins.
    Clock::duration hold{};
    // Zero means unpaced: reads of up to 64 KiB with no waiting.
    double bytes_per_sec = 0;
};

// Filled by ask. A reply is whole only when the parser finished and `ended` stayed empty; status
// and declared are set whenever a head arrived, even if the body was cut.
struct Reply {
    int status = 0;              // 0: no head came
    bool whole = false;          // every byte its head declared came
    std::uint64_t declared = 0;  // its Content-Length
    std::uint64_t got = 0;       // body bytes that came
    double ms = 0;               // request written to the last byte read
    std::string body;            // when whole
    std::string ended;           // why it is not whole
    std::string cookie;          // what its Set-Cookie sets (name=value)
};

// One connection whose receive buffer is set before the connect, as a slow link's is small.
struct SlowConn {
    // `from` is the local address bound before each connect, so one SlowConn always speaks from
    // the same address even after a reconnect.
    SlowConn(const asio::any_io_executor& ex, asio::ip::address source) : stream(ex), from(std::move(source)) {}
    beast::tcp_stream stream;
    asio::ip::address from;
    // Set by ask after a successful connect and cleared by close; while it is true, ask reuses the
    // connection for the next request.
    bool open = false;
    // Kept across requests on one connection, so bytes read past one reply are parsed as the start
    // of the next.
    std::string pending;  // bytes read and not yet parsed
};

// Errors from the close are ignored. Pending bytes are dropped so they are not parsed as the next
// reply, and the next ask opens a new connection.
void close(SlowConn& c) {
    error_code ignored;
    c.stream.socket().close(ignored);
    c.open = false;
    c.pending.clear();
}

// Sends `req` (connecting first if need be), half-closes when asked, and reads the reply
// at `pace`.
asio::awaitable<Reply> ask(SlowConn& c, const tcp::endpoint& host, http::request<http::string_body> req, Pace pace,
                           bool half_close = false) {
    // Every failure path returns with `ended` set instead of throwing, so a caller only inspects
    // the Reply.
    Reply r;
    error_code ec;
    // Opens, sizes the receive buffer, binds the source and connects, in that order. The buffer
    // option must be set before connecting so that it holds from the handshake on.
    if (!c.open) {
        c.stream.socket().open(tcp::v4(), ec);
        if (!ec) c.stream.socket().set_option(asio::socket_base::receive_buffer_size(receive_buffer), ec);
        if (!ec) ec = bind_source(c.stream.socket(), c.from);
        if (!ec) {
            c.stream.expires_after(30s);
            auto connect = c.stream.async_connect(host, asio::redirect_error(asio::use_awaitable, ec));
            co_await std::move(connect);
        }
        // Any failing step closes the socket and returns status 0 with the step's error in
        // `ended`.
        if (ec) {
            close(c);
            r.ended = "no connection (" + ec.message() + ")";
            co_return r;
        }
        c.open = true;
    }
    // The timer starts before the write, so `ms` includes the write, any hold and the paced read.
    const auto sent = Clock::now();
    c.stream.expires_after(30s);
    auto write = http::async_write(c.stream, req, asio::redirect_error(asio::use_awaitable, ec));
    co_await std::move(write);
    if (ec) {
        close(c);
        r.ended = "not sent (" + ec.message() + ")";
        co_return r;
    }
    // With half_close, the send side is shut once the request is out; the reply is still read on
    // the open receive side.
    if (half_close) c.stream.socket().shutdown(tcp::socket::shutdown_send, ec);
    // The hold is counted from `sent`, so a 3 s hold after a slow write waits less than 3 s more.
    // Bytes keep arriving into the kernel buffer meanwhile.
    if (pace.hold > Clock::duration::zero()) {
        auto hold = sleep_until(sent + pace.hold);
        co_await std::move(hold);
    }
    http::response_parser<http::string_body> parser;
    parser.body_limit(reply_limit);
    // Eager parsing lets one put call consume the head and any body bytes already buffered.
    parser.eager(true);
    // A paced read takes one tick's worth of bytes, at least one; an unpaced read takes 64 KiB.
    const std::size_t piece =
        pace.bytes_per_sec > 0
            ? std::max<std::size_t>(1, static_cast<std::size_t>(pace.bytes_per_sec *
                                                                std::chrono::duration<double>(tick).count()))
            : 64 * 1024;
    std::vector<char> buffer(piece);
    // What the link has let through since the reading began, a piece ahead.
    const auto paced_from = Clock::now();
    std::uint64_t taken = 0;
    // Each turn parses what is pending, then reads one more piece within the pace's credit.
    while (!parser.is_done()) {
        // Bytes left from a read: parsed before reading more.
        while (!c.pending.empty() && !parser.is_done()) {
            error_code pe;
            const std::size_t used = parser.put(asio::buffer(c.pending), pe);
            c.pending.erase(0, used);
            // need_more means the pending bytes were all used without finishing a part; the loop
            // goes on to read more.
            if (pe == http::error::need_more) break;
            if (pe) {
                r.ended = "unreadable (" + pe.message() + ")";
                break;
            }
            // Stops a parser that takes nothing without asking for more from looping forever.
            if (used == 0) break;
        }
        if (parser.is_done() || !r.ended.empty()) break;
        std::size_t room = buffer.size();
        // The credit is the bytes allowed since pacing began, plus one piece, minus the bytes
        // taken. For example, at 96 KiB/s after 0.5 s with 50000 bytes taken, the credit is 49152
        // + 4915 - 50000 = 4067, so the next read takes up to 4067 bytes. Each read takes at most
        // the credit, so the credit never falls below zero. Below one byte it waits a tick and
        // checks again.
        while (pace.bytes_per_sec > 0) {
            const double let = pace.bytes_per_sec * std::chrono::duration<double>(Clock::now() - paced_from).count();
            const double credit = let + static_cast<double>(piece) - static_cast<double>(taken);
            room = static_cast<std::size_t>(std::min(credit, static_cast<double>(buffer.size())));
            if (room > 0) break;
            auto wait = sleep_until(Clock::now() + tick);
            co_await std::move(wait);
        }
        // The expiry is reset before every read, so only a 60 s silence ends the reply. A
        // timed-out read reports beast's timeout error.
        c.stream.expires_after(stall_timeout);
        auto read =
            c.stream.async_read_some(asio::buffer(buffer.data(), room), asio::redirect_error(asio::use_awaitable, ec));
        // The byte count is kept even when the read also returned an error, so the last bytes
        // before a close are still parsed.
        const std::size_t n = co_await std::move(read);
        taken += n;
        c.pending.append(buffer.data(), n);
        // A reply with no Content-Length ends when the connection does; put_eof marks such a body
        // complete instead of treating it as cut.
        if (ec == asio::error::eof && c.pending.empty() && parser.is_header_done() && !parser.content_length()) {
            error_code pe;
            parser.put_eof(pe);  // a body that ends with the connection
            if (parser.is_done()) break;
        }
        // An error ends the reply only when nothing is left to parse. Otherwise the next turn
        // parses the leftover bytes first.
        if (ec && c.pending.empty()) {
            r.ended = ec == beast::error::timeout ? "stalled" : "cut (" + ec.message() + ")";
            break;
        }
    }
    // Clears the stall timer so a kept-alive connection is not timed out while it sits between
    // requests.
    c.stream.expires_never();
    r.ms = ms_between(sent, Clock::now());
    if (parser.is_header_done()) {
        auto& res = parser.get();
        r.status = res.result_int();
        // Without a Content-Length, the bytes received stand in as the declared size.
        r.declared = parser.content_length().value_or(res.body().size());
        r.got = res.body().size();
        if (const auto cookie = res.find(http::field::set_cookie); cookie != res.end()) {
            const std::string text(cookie->value().data(), cookie->value().size());
            // Only the first Set-Cookie header is read, cut at the first ';', so attributes such
            // as Path are dropped and only name=value remains.
            r.cookie = text.substr(0, text.find(';'));
        }
    } else if (r.ended.empty()) {
        // No head and no other error still marks the reply as not whole.
        r.ended = "no head";
    }
    r.whole = parser.is_done() && r.ended.empty();
    if (r.whole) r.body = std::move(parser.get().body());
    // A reply that is not whole, or whose head does not allow keep-alive, closes the connection,
    // so the next ask on this SlowConn connects afresh.
    if (!r.whole || !parser.get().keep_alive()) close(c);
    co_return r;
}

// What a student's request carries: her token, and the cookie her sign-in set for what the
// page asks without one.
http::request<http::string_body> with_token(http::request<http::string_body> req, const std::string& token) {
    // An empty token, as after a failed sign-in, sends the request without an Authorization header
    // rather than with an empty one.
    if (!token.empty()) req.set(http::field::authorization, "Bearer " + token);
    return req;
}

// The cookie is the name=value pair ask took from a Set-Cookie; with none, no Cookie header is
// sent.
http::request<http::string_body> with_cookie(http::request<http::string_body> req, const std::string& cookie) {
    if (!cookie.empty()) req.set(http::field::cookie, cookie);
    return req;
}

// The sign-in body carries only the username.
std::string sign_in_body(const std::string& username) { return Json{{"username", username}}.dump(); }

std::string token_of(const std::string& body) {
    // Parsing without exceptions: invalid JSON, or anything but an object, gives an empty token.
    const Json j = Json::parse(body, nullptr, false);
    return j.is_object() ? j.value("token", "") : "";
}

// --- what the driver prints ---

std::string load_average() {
    // Linux's /proc/loadavg begins with the 1, 5 and 15 minute averages; an unreadable file leaves
    // the three strings empty.
    std::ifstream in("/proc/loadavg");
    std::string one, five, fifteen;
    in >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

double mib_of_kib(long kib) { return static_cast<double>(kib) / 1024.0; }

// Takes the vector by value and sorts the copy for percentile. An empty list prints 0 as its
// maximum.
std::string timing(std::vector<double> ms) {
    std::sort(ms.begin(), ms.end());
    return fmt::format("p50 {:.0f} ms, p99 {:.0f} ms, max {:.0f} ms", percentile(ms, 50), percentile(ms, 99),
                       ms.empty() ? 0.0 : ms.back());
}

// The host's RSS every 50 ms, from a thread of its own.
class RssWatch {
public:
    // The thread starts in the initialiser list. thread_ is declared after mutex_, samples_ and
    // on_, so those are constructed before the thread can touch them.
    explicit RssWatch(pid_t pid)
        : thread_([this, pid] {
              while (on_.load()) {
                  const ProcSample p = sample_process(pid);
                  {
                      std::lock_guard lock(mutex_);
                      samples_.emplace_back(Clock::now(), p.rss_kib);
                  }
                  std::this_thread::sleep_for(50ms);
              }
          }) {}
    RssWatch(const RssWatch&) = delete;
    RssWatch& operator=(const RssWatch&) = delete;
    // Clears the flag, then joins. The join waits out at most one 50 ms sleep and one sample.
    ~RssWatch() {
        on_.store(false);
        thread_.join();
    }
    // Takes the highest sample whose time falls in [from, to] inclusive, or 0 when none does.
    long peak_kib(Clock::time_point from, Clock::time_point to) const {
        std::lock_guard lock(mutex_);
        long most = 0;
        for (const auto& [at, kib] : samples_)
            if (at >= from && at <= to) most = std::max(most, kib);
        return most;
    }

private:
    // Mutable so the const peak_kib can lock it while the thread appends.
    mutable std::mutex mutex_;
    std::vector<std::pair<Clock::time_point, long>> samples_;
    std::atomic<bool> on_{true};
    std::thread thread_;
};

// Runs `io` on `threads` threads until it has no more work.
void run_io(asio::io_context& io, int threads) {
    // Starts threads - 1 extra threads and runs the context on the caller too, so a count of 1 or
    // less uses only the caller. It returns when the context runs out of work, so callers that
    // post work later hold a work guard.
    std::vector<std::thread> pool;
    for (int t = 1; t < threads; ++t) pool.emplace_back([&io] { io.run(); });
    io.run();
    for (auto& t : pool) t.join();
}

// The completion handler for co_spawn. An exception that escapes a coroutine is rethrown out of
// io_context::run on whichever thread ran it.
constexpr auto rethrow = [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
};

// Polled, since the hall waits for a moment only the main thread knows.
asio::awaitable<void> wait_for(const std::atomic<Clock::rep>& when) {
    // `when` holds clock ticks since the epoch and starts at the largest time point, so the loop
    // blocks until the main thread stores a real start. Each sleep lasts at most 50 ms, so a newly
    // stored start is seen within that.
    while (Clock::now().time_since_epoch().count() < when.load()) {
        const auto at = Clock::time_point(Clock::duration(when.load()));
        auto wait = sleep_until(std::min(at, Clock::now() + 50ms));
        co_await std::move(wait);
    }
}

// Gives up after `most` without saying so; callers count their results again rather than assume
// every one arrived.
void wait_until_count(const std::atomic<int>& n, int of, Clock::duration most) {
    const auto until = Clock::now() + most;
    while (n.load() < of && Clock::now() < until) std::this_thread::sleep_for(20ms);
}

const asio::ip::address hall_address = asio::ip::address_v4::loopback();
const asio::ip::address newcomer_address = asio::ip::make_address_v4("127.0.0.2");
const asio::ip::address stranger_address = asio::ip::make_address_v4("127.0.0.3");

// --- large-exam ---

constexpr auto large_hold = 3s;
// At a 50 ms tick this reads about 4915 bytes a piece.
constexpr double large_pace = 96 * 1024;
// plan_scenario adds this many names past the hall. The arrival loop stops when the roster runs
// out, so two long phases cannot exhaust more than these.
constexpr int newcomers_most = 400;  // roster kept for them past the hall
// The longest the main thread waits for every sitter to finish a phase before it reports anyway.
constexpr auto phase_most = 300s;
// Sign-in tries per sitter, spaced by sign_in_again_after.
constexpr int sign_in_attempts = 3;
constexpr auto sign_in_again_after = 1s;

// One hall student. Her SlowConn runs on its own strand, so the one connection carries her
// sign-in, the exam GET and the start POST in order. replies[0] is the GET and replies[1] is the
// start.
struct Sitter {
    Sitter(const asio::any_io_executor& ex, std::string name) : conn(ex, hall_address), username(std::move(name)) {}
    SlowConn conn;
    std::string username, token;
    std::optional<double> sign_in_ms;
    std::string refused;  // what her first sign-in got, when it was not answered 200
    Reply replies[2];  // the exam, its start
};

// One phase's replies, by what came of them.
void print_phase(std::string_view what, const std::vector<std::unique_ptr<Sitter>>& hall, int k, int questions) {
    std::map<std::string, int> by;
    std::vector<double> whole_ms;
    int parsed = 0, complete = 0;
    std::uint64_t size = 0;
    for (const auto& s : hall) {
        const Reply& r = s->replies[k];
        if (s->token.empty()) {
            ++by["not signed in"];
            continue;
        }
        if (!r.whole) {
            ++by[r.status == 0 ? r.ended : fmt::format("cut after a {} head ({})", r.status, r.ended)];
            continue;
        }
        // 200 and 503 are counted by number; any other status is grouped under "other".
        ++by[r.status == 200 || r.status == 503 ? std::to_string(r.status) : "other " + std::to_string(r.status)];
        if (r.status != 200) continue;
        whole_ms.push_back(r.ms);
        // The size printed is the last 200 reply's declared size, on the assumption that every
        // student gets the same exam.
        size = r.declared;
        const Json j = Json::parse(r.body, nullptr, false);
        if (j.is_discarded()) continue;
        ++parsed;
        // The start reply nests the exam under "exam", while the GET reply is the exam itself. A
        // start reply with no "exam" yields an empty object and is not counted complete.
        const Json& exam = k == 1 ? j.value("exam", Json::object()) : j;
        if (exam.contains("questions") && exam["questions"].is_array() &&
            exam["questions"].size() == static_cast<std::size_t>(questions))
            ++complete;
    }
    std::string counts;
    for (const auto& [key, n] : by) counts += (counts.empty() ? "" : "; ") + key + ": " + std::to_string(n);
    std::printf("  %s: %s\n", std::string(what).c_str(), counts.c_str());
    std::printf("    the 200s: %d parse as JSON, %d hold all %d questions; %llu bytes each; whole after %s\n", parsed,
                complete, questions, static_cast<unsigned long long>(size), timing(whole_ms).c_str());
}

// Shared by every newcomer coroutine of one phase and read by the main thread after the arrivals
// thread is joined; the mutex guards all fields.
struct Newcomers {
    std::mutex mutex;
    int tried = 0;
    std::vector<double> through_ms, sign_in_ms, save_ms;
    std::map<std::string, int> failed;  // the step and what it got
};

// A new student from 127.0.0.2 signs in, starts the exam and saves an answer, each at once
// on one connection, read as fast as it comes.
asio::awaitable<void> newcomer(Newcomers& log, const tcp::endpoint& host, std::string username, std::string exam_id) {
    // Sign-in, start and save in sequence on one connection, each a plain exchange with its own
    // time limit. The first step that does not return 200 is logged with its status or error, and
    // the rest are skipped.
    HttpConn conn(co_await asio::this_coro::executor);
    conn.from = newcomer_address;
    const auto began = Clock::now();
    const auto fail = [&](std::string_view step, const Exchange& e) {
        std::lock_guard lock(log.mutex);
        ++log.failed[std::string(step) + " " +
                     (e.response ? std::to_string(e.response->result_int()) : "no answer (" + e.error + ")")];
    };
    auto identify = exchange(conn, host, json_post("/v2/student/identify", sign_in_body(username), ""), 30s);
    const Exchange signed_in = co_await std::move(identify);
    const double sign_in_ms = ms_between(began, Clock::now());
    // fail returns void, so co_return of it ends the coroutine.
    if (!signed_in.response || signed_in.response->result_int() != 200) co_return fail("sign-in", signed_in);
    const std::string token = token_of(signed_in.response->body());
    auto start = exchange(conn, host, json_post("/v2/exams/" + exam_id + "/start", "{}", token), 60s);
    const Exchange started = co_await std::move(start);
    if (!started.response || started.response->result_int() != 200) co_return fail("start", started);
    const Json j = Json::parse(started.response->body(), nullptr, false);
    // A start reply without sessionId leaves the session empty, so the save then posts to a path
    // with an empty session.
    const std::string session = j.is_object() ? j.value("sessionId", "") : "";
    std::string question;
    // The save answers the first question in the started exam, or an empty id when the exam has
    // none.
    if (j.is_object() && j.contains("exam") && !j["exam"].value("questions", Json::array()).empty())
        question = j["exam"]["questions"][0].value("questionId", "");
    const Json answers = {{"answers", Json::array({{{"questionId", question}, {"answer", "1"}}})},
                          {"warningCount", 0},
                          {"autoSubmit", false}};
    // The save time covers only the third exchange; through_ms covers all three from `began`.
    const auto save_sent = Clock::now();
    auto save = exchange(conn, host, json_post("/v2/sessions/" + session + "/answers", answers.dump(), token), 30s);
    const Exchange saved = co_await std::move(save);
    if (!saved.response || saved.response->result_int() != 200) co_return fail("save", saved);
    std::lock_guard lock(log.mutex);
    log.through_ms.push_back(ms_between(began, Clock::now()));
    log.sign_in_ms.push_back(sign_in_ms);
    log.save_ms.push_back(ms_between(save_sent, Clock::now()));
}

void print_newcomers(Newcomers& log) {
    std::lock_guard lock(log.mutex);
    // Counts newcomers whose sign-in, start and save all finished within 1000 ms of arriving.
    const auto within = std::ranges::count_if(log.through_ms, [](double ms) { return ms <= 1000; });
    std::printf("    newcomers from 127.0.0.2 (sign-in, start, save): %zu of %d through, %ld within 1 s; %s; sign-in "
                "%s; save %s\n",
                log.through_ms.size(), log.tried, static_cast<long>(within), timing(log.through_ms).c_str(),
                timing(log.sign_in_ms).c_str(), timing(log.save_ms).c_str());
    for (const auto& [what, n] : log.failed) std::printf("      not through: %s: %d\n", what.c_str(), n);
}

bool large_exam(const ScenarioPlan& plan, int students, const ScenarioTarget& t) {
    const std::string exam_id = plan.exams.front().first;
    const int questions = plan.exams.front().second.questions;
    asio::io_context io;
    std::vector<std::unique_ptr<Sitter>> hall;
    // ready counts sitters whose sign-in attempts are over, whether they succeeded or not. done[k]
    // counts sitters through phase k, including those skipped for want of a token.
    std::atomic<int> ready = 0, done[2] = {0, 0};
    // Both start times begin at the largest time point, so wait_for blocks every sitter until the
    // main thread stores the phase's start.
    std::atomic<Clock::rep> go[2] = {Clock::time_point::max().time_since_epoch().count(),
                                     Clock::time_point::max().time_since_epoch().count()};
    const auto setup_from = Clock::now();
    for (int i = 0; i < students; ++i) {
        // The roster needs at least `students` names; plan_scenario gives students +
        // newcomers_most.
        hall.push_back(std::make_unique<Sitter>(asio::make_strand(io), t.roster[static_cast<std::size_t>(i)]));
        asio::co_spawn(hall.back()->conn.stream.get_executor(), [&, s = hall.back().get()]() -> asio::awaitable<void> {
            // Sign-ins from one address all at once may meet a busy host: a student tries
            // again a moment later, as she would press the button again.
            for (int attempt = 0; attempt < sign_in_attempts && s->token.empty(); ++attempt) {
                if (attempt > 0) {
                    auto pause = sleep_until(Clock::now() + sign_in_again_after);
                    co_await std::move(pause);
                }
                const auto sent = Clock::now();
                // The sign-in is read unpaced with no hold, and the connection stays open for the
                // two phases if the host keeps it alive.
                auto in = ask(s->conn, t.host, json_post("/v2/student/identify", sign_in_body(s->username), ""), {});
                const Reply r = co_await std::move(in);
                if (r.whole && r.status == 200) {
                    s->token = token_of(r.body);
                    s->sign_in_ms = ms_between(sent, Clock::now());
                } else if (s->refused.empty()) {
                    s->refused = r.whole ? std::to_string(r.status) : r.ended;
                }
            }
            // Counted even when every try failed, so the main thread is not left waiting the full
            // 120 s.
            ++ready;
            const std::string target = "/v2/exams/" + exam_id;
            for (int k = 0; k < 2; ++k) {
                auto wait = wait_for(go[k]);
                co_await std::move(wait);
                // A sitter without a token sends nothing, but still counts as done so the phase
                // can end.
                if (!s->token.empty()) {
                    auto req = k == 0 ? with_token(get_request(target), s->token)
                                      : json_post(target + "/start", "{}", s->token);
                    auto got = ask(s->conn, t.host, std::move(req), {large_hold, large_pace});
                    s->replies[k] = co_await std::move(got);
                }
                ++done[k];
            }
        }, rethrow);
    }
    // The runner returns once every sitter's coroutine has finished both phases, since no work
    // guard holds the context.
    std::thread runner([&] { run_io(io, t.threads); });
    // Started after the runner, so sampling begins while the sign-ins are under way.
    RssWatch rss(t.host_pid);
    wait_until_count(ready, students, 120s);
    std::vector<double> sign_ins;
    for (const auto& s : hall)
        if (s->sign_in_ms) sign_ins.push_back(*s->sign_in_ms);
    std::printf("  setup: %zu of %d signed in from 127.0.0.1 within %.1f s; sign-in %s\n", sign_ins.size(), students,
                std::chrono::duration<double>(Clock::now() - setup_from).count(), timing(sign_ins).c_str());
    std::map<std::string, int> refused;
    for (const auto& s : hall)
        if (!s->refused.empty()) ++refused[(s->token.empty() ? "not signed in; " : "signed in again; ") + s->refused];
    for (const auto& [what, n] : refused) std::printf("    the first sign-in refused, %s: %d\n", what.c_str(), n);
    const ProcSample at_start = sample_process(t.host_pid);
    int next_newcomer = students;
    for (int k = 0; k < 2; ++k) {
        // A one second pause lets the host settle after the previous phase.
        std::this_thread::sleep_for(1s);
        const ProcSample before = sample_process(t.host_pid);
        const double driver_before = own_cpu_secs();
        // The start is 200 ms ahead, longer than a sitter's 50 ms poll, so every sitter sees it
        // before it arrives and all start together.
        const auto from = Clock::now() + 200ms;
        std::printf("  -- %s, load average %s\n", k == 0 ? "GET the exam" : "POST its start", load_average().c_str());
        go[k].store(from.time_since_epoch().count());
        // Once a second until the hall's replies are all in, a newcomer.
        Newcomers log;
        asio::io_context arrivals;
        std::atomic<bool> over = false;
        // Newcomers arrive at from, from + 1 s, and so on, until the hall is done or the roster
        // runs out. next_newcomer carries across phases, so no name is used twice.
        asio::co_spawn(arrivals, [&]() -> asio::awaitable<void> {
            for (auto next = from; !over.load() && next_newcomer < static_cast<int>(t.roster.size()); next += 1s) {
                auto wait = sleep_until(next);
                co_await std::move(wait);
                {
                    std::lock_guard lock(log.mutex);
                    ++log.tried;
                }
                asio::co_spawn(arrivals,
                               newcomer(log, t.host, t.roster[static_cast<std::size_t>(next_newcomer++)], exam_id),
                               rethrow);
            }
        }, rethrow);
        // One thread runs the arrivals. Its join waits for newcomers already in flight to finish
        // their exchanges, even after `over` stops new ones.
        std::thread arriving([&arrivals] { arrivals.run(); });
        // Ends the phase when every sitter is done or after phase_most, whichever comes first.
        wait_until_count(done[k], students, phase_most);
        const auto to = Clock::now();
        over.store(true);
        arriving.join();
        const ProcSample after = sample_process(t.host_pid);
        // The window opens 200 ms before the start, at about when the start time was stored.
        const long peak = rss.peak_kib(from - 200ms, to);
        print_phase(k == 0 ? "the exam's text" : "its start", hall, k, questions);
        const double secs = std::chrono::duration<double>(to - from).count();
        std::printf("    all in after %.1f s; host RSS %.1f MiB before, peak %.1f MiB (+%.1f MiB), %.1f MiB after; host "
                    "CPU %.1f s (%.0f%% of a core), the driver's %.1f s\n",
                    secs, mib_of_kib(before.rss_kib), mib_of_kib(peak), mib_of_kib(peak - before.rss_kib),
                    mib_of_kib(after.rss_kib), after.cpu_secs - before.cpu_secs,
                    100 * (after.cpu_secs - before.cpu_secs) / secs, own_cpu_secs() - driver_before);
        print_newcomers(log);
    }
    const ProcSample end = sample_process(t.host_pid);
    // VmHWM is the host's highest RSS since it started, so it can include a peak that fell between
    // RssWatch samples.
    std::printf("  host: RSS %.1f MiB once signed in, %.1f MiB at the end; VmHWM %.1f MiB (+%.1f MiB over the RSS once "
                "signed in)\n",
                mib_of_kib(at_start.rss_kib), mib_of_kib(end.rss_kib), mib_of_kib(end.hwm_kib),
                mib_of_kib(end.hwm_kib - at_start.rss_kib));
    for (auto& s : hall) asio::post(s->conn.stream.get_executor(), [c = &s->conn] { close(*c); });
    runner.join();
    return true;
}

// --- stranger-idle, stranger-pages ---

constexpr std::size_t picture_bytes = 1024 * 1024;

// The hall beside the stranger: students showing the exam's pictures, with the sign-in's
// cookie, or loading the page before they sign in, with nothing to prove who they are.
struct StrangerHall {
    int students;
    bool pictures;
    double pace;
    int stranger_more;
};
// Eight students at 40 KiB/s; with 40 questions there are eight pictures, so each student fetches
// a different one.
constexpr StrangerHall picture_hall{8, true, 40 * 1024, 4};
constexpr StrangerHall page_hall{12, false, 32 * 1024, 6};

// What a stranger's idle connection saw: answered, then closed by the host or not.
struct Idler {
    // The stranger's connection runs on its own strand of stranger_io.
    explicit Idler(const asio::any_io_executor& ex) : conn(ex) {}
    HttpConn conn;
    // Written on the stranger's threads and read by the main thread, hence atomic; 0 means not yet
    // answered.
    std::atomic<int> status = 0;  // -1: no answer
    // Clock ticks since the epoch, stored as an integer so the atomic can hold it.
    std::atomic<Clock::rep> closed = 0;  // when the host closed it; 0: it did not
};

asio::awaitable<void> idle_after_health(Idler& idler, const tcp::endpoint& host, const std::atomic<bool>& over) {
    idler.conn.from = stranger_address;
    auto ask_health = exchange(idler.conn, host, get_request("/v2/health"), 10s);
    const Exchange got = co_await std::move(ask_health);
    idler.status = got.response ? got.response->result_int() : -1;
    // A connection the exchange left closed, as when the reply ended it, counts as closed by the
    // host at once.
    if (!idler.conn.open) {
        idler.closed = Clock::now().time_since_epoch().count();
        co_return;
    }
    char byte = 0;
    error_code ec;
    idler.conn.stream.expires_never();
    auto read = idler.conn.stream.async_read_some(asio::buffer(&byte, 1), asio::redirect_error(asio::use_awaitable, ec));
    co_await std::move(read);
    // After `over` the driver closes these itself, so those endings are not stamped.
    if (!over.load()) idler.closed = Clock::now().time_since_epoch().count();
}

// Writes one picture file of 1 MiB for each question that rich_question links to a picture, at the
// same relative path under the media directory. A fixed seed gives the same bytes on every run.
void write_pictures(const std::filesystem::path& media, int questions) {
    std::mt19937 rng(7);
    for (int k = 0; k < questions; ++k) {
        const auto picture = question_picture(k);
        if (!picture) continue;
        std::filesystem::create_directories((media / *picture).parent_path());
        std::string bytes = "\x89PNG\r\n\x1a\n";
        while (bytes.size() < picture_bytes) bytes += static_cast<char>(rng());
        std::ofstream(media / *picture, std::ios::binary) << bytes;
    }
}

// Fills the host's connection cap beside a slow-reading hall and reports whether the hall's
// transfers survive the stranger's idle connections and what the host does with them. Returns
// false only when a student's reply came whole with a status other than 200.
bool stranger_idle(const ScenarioPlan& plan, const ScenarioTarget& t, const StrangerHall& side) {
    const std::string exam_id = plan.exams.front().first;
    if (side.pictures) write_pictures(t.media_dir, plan.exams.front().second.questions);
    // The cap comes from the host's open-file limit through connection_cap_for.
    const auto cap = static_cast<int>(connection_cap_for(static_cast<std::uint64_t>(t.host_nofile)));
    const int picture_students = side.students, stranger_more = side.stranger_more;
    // The hall's connections and the files they send (the page's are in the host); the
    // stranger takes the rest.
    const int strangers = cap - (side.pictures ? 2 : 1) * picture_students;
    std::printf("  the host's connection cap: %d (open-file limit %ld); the stranger holds %d, then %d more\n", cap,
                t.host_nofile, strangers, stranger_more);
    asio::io_context io;
    struct Student {
        explicit Student(const asio::any_io_executor& ex) : conn(ex, hall_address) {}
        SlowConn conn;
        std::string cookie, picture;
        Reply got;
        Clock::time_point asked{};
    };
    std::vector<std::unique_ptr<Student>> hall;
    // Counts students that have sent their slow request or given up, which tells the main thread
    // when to bring in the stranger.
    std::atomic<int> asking = 0;
    for (int i = 0; i < picture_students; ++i) {
        hall.push_back(std::make_unique<Student>(asio::make_strand(io)));
        asio::co_spawn(hall.back()->conn.stream.get_executor(), [&, i, s = hall.back().get()]() -> asio::awaitable<void> {
            // The page path: GET / unpaced, find a script path in it, then GET that script at the
            // hall's pace with no token or cookie.
            if (!side.pictures) {
                auto index = ask(s->conn, t.host, get_request("/"), {});
                const Reply page = co_await std::move(index);
                static const std::regex script(R"(/assets/[A-Za-z0-9_.-]+\.js)");
                std::smatch found;
                // A page without a script ends this student with a reason; she still counts as
                // asking, so the main thread does not wait for her.
                if (!std::regex_search(page.body, found, script)) {
                    s->got.ended = fmt::format("no script in the page ({} {})", page.status, page.ended);
                    ++asking;
                    co_return;
                }
                s->picture = found.str();
                s->asked = Clock::now();
                ++asking;
                auto load = ask(s->conn, t.host, get_request(s->picture), {{}, side.pace});
                s->got = co_await std::move(load);
                co_return;
            }
            auto in = ask(s->conn, t.host,
                          json_post("/v2/student/identify", sign_in_body(t.roster[static_cast<std::size_t>(i)]), ""), {});
            const Reply signed_in = co_await std::move(in);
            // A failed sign-in gives an empty token and cookie, so the exam GET goes without
            // either.
            const std::string token = token_of(signed_in.body);
            s->cookie = signed_in.cookie;
            auto view = ask(s->conn, t.host, with_token(get_request("/v2/exams/" + exam_id), token), {});
            const Reply exam = co_await std::move(view);
            // The page shows the pictures its questions name; each student is at another question.
            static const std::regex named(R"(/cbt-assets/[A-Za-z0-9_./%-]+)");
            std::vector<std::string> pictures;
            for (auto it = std::sregex_iterator(exam.body.begin(), exam.body.end(), named); it != std::sregex_iterator();
                 ++it)
                pictures.push_back(it->str());
            if (pictures.empty()) {
                s->got.ended = fmt::format("no picture in the exam ({} {})", exam.status, exam.ended);
                ++asking;
                co_return;
            }
            // Student i takes picture i modulo the count: eight pictures and eight students give
            // each her own.
            s->picture = pictures[static_cast<std::size_t>(i) % pictures.size()];
            s->asked = Clock::now();
            ++asking;
            auto picture = ask(s->conn, t.host, with_cookie(get_request(s->picture), s->cookie), {{}, side.pace});
            s->got = co_await std::move(picture);
        }, rethrow);
    }
    // Returns when every student's transfer is whole or has ended.
    std::thread runner([&] { run_io(io, 2); });
    // Waits until all students are mid-transfer, plus half a second, before any stranger connects.
    wait_until_count(asking, picture_students, 30s);
    std::this_thread::sleep_for(500ms);

    asio::io_context stranger_io;
    std::atomic<bool> over = false;
    std::vector<std::unique_ptr<Idler>> idlers;
    idlers.reserve(static_cast<std::size_t>(strangers + stranger_more));  // read by the main thread as it grows
    const auto open_idlers = [&](int n) {
        for (int i = 0; i < n; ++i) {
            idlers.push_back(std::make_unique<Idler>(asio::make_strand(stranger_io)));
            asio::co_spawn(idlers.back()->conn.stream.get_executor(), idle_after_health(*idlers.back(), t.host, over),
                           rethrow);
        }
    };
    // The guard keeps stranger_io from running out of work before open_idlers has spawned
    // anything, and between batches.
    auto work = asio::make_work_guard(stranger_io);
    std::thread stranger([&] { run_io(stranger_io, 2); });
    open_idlers(strangers);
    // Counts idlers with any outcome, a 200, another status or -1, so a refused connection also
    // counts as answered.
    const auto answered = [&] {
        return std::ranges::count_if(idlers, [](const auto& d) { return d->status != 0; });
    };
    // Waits up to 10 s for the first batch to be answered, then 2 s more, so that `more_at`
    // separates closes caused by filling the cap from closes caused by the extra connections.
    for (const auto until = Clock::now() + 10s; answered() < strangers && Clock::now() < until;)
        std::this_thread::sleep_for(20ms);
    std::this_thread::sleep_for(2s);
    const auto more_at = Clock::now();
    open_idlers(stranger_more);
    runner.join();  // every picture whole or ended
    over.store(true);
    const auto ended = Clock::now();
    std::printf("  load average %s\n", load_average().c_str());
    int whole = 0, cut = 0;
    for (std::size_t i = 0; i < hall.size(); ++i) {
        const Student& s = *hall[i];
        // Whole with 200 counts as whole, not whole counts as cut, and a whole reply with another
        // status is neither.
        whole += s.got.whole && s.got.status == 200 ? 1 : 0;
        cut += s.got.whole ? 0 : 1;
        std::printf("    %s %zu %s (%s cookie): %d, %llu of %llu bytes in %.1f s%s\n",
                    side.pictures ? "picture" : "script", i + 1, s.picture.c_str(),
                    s.cookie.empty() ? "no" : "with its", s.got.status, static_cast<unsigned long long>(s.got.got),
                    static_cast<unsigned long long>(s.got.declared), s.got.ms / 1000,
                    s.got.whole ? "" : ("; " + s.got.ended).c_str());
    }
    int before_more = 0, after_more = 0, more_answered = 0;
    std::map<int, int> statuses;
    for (std::size_t i = 0; i < idlers.size(); ++i) {
        ++statuses[idlers[i]->status];
        if (i >= static_cast<std::size_t>(strangers) && idlers[i]->status == 200) ++more_answered;
        // Host closes are split by whether they came before or after the extra connections were
        // opened.
        if (const Clock::rep at = idlers[i]->closed; at != 0)
            ++(Clock::time_point(Clock::duration(at)) < more_at ? before_more : after_more);
    }
    std::string status_text;
    for (const auto& [status, n] : statuses)
        status_text += fmt::format("{}{}: {}", status_text.empty() ? "" : "; ",
                                   status == -1 ? "no answer" : std::to_string(status), n);
    std::printf("  %s: %d of %d whole, %d cut\n", side.pictures ? "pictures" : "page loads", whole, picture_students,
                cut);
    std::printf("  the stranger's %zu connections: %s; the host closed %d before the %d more came and %d after (in %.1f "
                "s); %d of the %d more answered 200\n",
                idlers.size(), status_text.c_str(), before_more, stranger_more, after_more,
                std::chrono::duration<double>(ended - more_at).count(), more_answered, stranger_more);
    // Each close is posted to the idler's own strand. The pending reads then end, and `over` keeps
    // those endings unstamped.
    for (auto& d : idlers) asio::post(d->conn.stream.get_executor(), [d = d.get()] { d->conn.stream.close(); });
    // Releasing the guard lets the stranger threads return once every idler's coroutine has
    // finished.
    work.reset();
    stranger.join();
    return whole + cut == picture_students;
}

// --- slow-tail ---

constexpr int tail_newcomers = 4;
// Clients that half-close after their request and read the big exam at 64 KiB/s.
constexpr int half_closers = 3;
constexpr double tail_pace = 16 * 1024;
constexpr double half_close_pace = 64 * 1024;
// The interval between heartbeats on each live socket.
constexpr auto beat_every = 5s;

// One short of the host's cap, leaving a single slot for the student whose reply is held in the
// kernel.
int filler_count(long nofile) { return static_cast<int>(connection_cap_for(static_cast<std::uint64_t>(nofile))) - 1; }

// A student who signed in and started her exam, then follows it on a live socket.
struct Follower {
    // The HTTP connection and the live socket share one strand's executor.
    Follower(const asio::any_io_executor& ex, std::string name) : http(ex), ws(ex), username(std::move(name)) {}
    HttpConn http;
    LiveSocket ws;
    std::string username, token, session;
    std::string failed;  // why she does not follow
    bool following = false;
};

// Her sign-in and start on one connection, closed then.
asio::awaitable<void> start_exam(Follower& f, const ScenarioTarget& t, std::string exam_id, std::atomic<int>& done) {
    // Up to three tries at sign-in then start; any failure retries from sign-in. `failed` keeps
    // the last failure and is cleared once a session is held. The HTTP connection is closed
    // afterwards, so it holds no slot while she follows.
    f.http.from = hall_address;
    for (int attempt = 0; attempt < 3 && f.session.empty(); ++attempt) {
        auto in = exchange(f.http, t.host, json_post("/v2/student/identify", sign_in_body(f.username), ""), 30s);
        const Exchange signed_in = co_await std::move(in);
        if (!signed_in.response || signed_in.response->result_int() != 200) {
            f.failed = "sign-in " + (signed_in.response ? std::to_string(signed_in.response->result_int()) : signed_in.error);
            continue;
        }
        f.token = token_of(signed_in.response->body());
        auto start = exchange(f.http, t.host, json_post("/v2/exams/" + exam_id + "/start", "{}", f.token), 30s);
        const Exchange started = co_await std::move(start);
        if (!started.response || started.response->result_int() != 200) {
            f.failed = "start " + (started.response ? std::to_string(started.response->result_int()) : started.error);
            continue;
        }
        const Json j = Json::parse(started.response->body(), nullptr, false);
        f.session = j.is_object() ? j.value("sessionId", "") : "";
    }
    if (!f.session.empty()) f.failed.clear();
    f.http.stream.close();
    ++done;
}

// Her live socket, heartbeating her session with her token at once and every 5 s until `over`.
asio::awaitable<void> follow(Follower& f, const ScenarioTarget& t, std::atomic<int>& set_up,
                             const std::atomic<bool>& over) {
    // A failure to open counts as set up, so the main thread's wait does not hang on her.
    auto open = open_live(f.ws, t.host, 30s, hall_address);
    error_code ec = co_await std::move(open);
    if (ec) {
        f.failed = "live socket: " + ec.message();
        ++set_up;
        co_return;
    }
    // Reads and discards every incoming message until a read fails, as happens once the socket is
    // closed below.
    asio::co_spawn(f.ws.get_executor(), [&f]() -> asio::awaitable<void> {
        beast::flat_buffer buffer;
        for (error_code read_ec; !read_ec; buffer.clear()) {
            auto read = f.ws.async_read(buffer, asio::redirect_error(asio::use_awaitable, read_ec));
            co_await std::move(read);
        }
    }, rethrow);
    // Built once, since the session and token do not change.
    const std::string beat = heartbeat_text("st-" + f.username, f.session, f.token);
    while (!ec && !over.load()) {
        auto write = f.ws.async_write(asio::buffer(beat), asio::redirect_error(asio::use_awaitable, ec));
        co_await std::move(write);
        // Only the first write decides whether she follows, and set_up is counted exactly once for
        // her here.
        if (!f.following) {
            f.following = !ec;
            if (ec) f.failed = "heartbeat: " + ec.message();
            ++set_up;
        }
        // Waits in steps of at most 100 ms, so `over` stops her within about that.
        for (const auto until = Clock::now() + beat_every; Clock::now() < until && !over.load();) {
            auto wait = sleep_until(std::min(until, Clock::now() + 100ms));
            co_await std::move(wait);
        }
    }
    error_code ignored;
    // Closing the lowest layer also ends the reader coroutine above with an error.
    beast::get_lowest_layer(f.ws).socket().close(ignored);
}

// What the kernel holds of the connection between `client` and the host, on either side.
std::pair<std::uint64_t, std::uint64_t> queued(const ScenarioTarget& t, const tcp::endpoint& client) {
    // Scans the TCP table seen from the host's process. The host-side figure is the send queue of
    // the host's socket to `client`; the client-side figure is the receive queue of `client`'s
    // socket. Either stays 0 when no row matches.
    std::uint64_t host_side = 0, client_side = 0;
    for (const TcpRow& row : tcp_table(t.host_pid)) {
        if (row.local.port() == t.host.port() && row.remote == client) host_side = row.tx_queue;
        if (row.local == client && row.remote.port() == t.host.port()) client_side = row.rx_queue;
    }
    return {host_side, client_side};
}

// Fills the cap with live-socket followers, holds one large reply in a small receive buffer while
// newcomers sign in, then has three clients half-close and read slowly. Returns true when every
// filler is following.
bool slow_tail(const ScenarioPlan& plan, const ScenarioTarget& t) {
    // The order matches plan_scenario's list: e-view, e-big, e-small.
    const std::string view_exam = plan.exams[0].first, big_exam = plan.exams[1].first, small_exam = plan.exams[2].first;
    const int fillers = filler_count(t.host_nofile);
    std::printf("  the host's connection cap: %d (open-file limit %ld); %d students follow their sessions\n",
                fillers + 1, t.host_nofile, fillers);
    std::size_t next = 0;
    // Each call takes the next roster name; at throws if the roster is too short.
    const auto username = [&] { return t.roster.at(next++); };

    // Every exam started first, its connection closed: a live socket that has not yet
    // heartbeated goes for room before an HTTP connection between requests.
    asio::io_context io;
    std::atomic<int> started = 0, set_up = 0;
    std::atomic<bool> over = false;
    std::vector<std::unique_ptr<Follower>> followers;
    for (int i = 0; i < fillers; ++i) {
        followers.push_back(std::make_unique<Follower>(asio::make_strand(io), username()));
        asio::co_spawn(followers.back()->http.stream.get_executor(), start_exam(*followers.back(), t, small_exam, started),
                       rethrow);
    }
    // Runs on this thread until every start_exam has finished and closed its connection.
    run_io(io, 2);
    // The pause outlasts the 2 s a closed HTTP connection may drain, as the later comment notes.
    std::this_thread::sleep_for(3s);
    // run returned, which leaves the context stopped, so it must be restarted before it is run
    // again.
    io.restart();
    auto work = asio::make_work_guard(io);
    std::thread runner([&] { run_io(io, 2); });
    // Only students holding a session follow; the others count as not following, with their
    // reason.
    for (auto& f : followers)
        if (!f->session.empty()) asio::co_spawn(f->ws.get_executor(), follow(*f, t, set_up, over), rethrow);
    const auto with_session = std::ranges::count_if(followers, [](const auto& f) { return !f->session.empty(); });
    // set_up is counted once per follower whether her first heartbeat succeeded or failed, so this
    // waits for every one of them.
    wait_until_count(set_up, static_cast<int>(with_session), 60s);
    // From here the follow loops alone keep the context busy, until `over` is set.
    work.reset();
    const auto following = std::ranges::count_if(followers, [](const auto& f) { return f->following; });
    std::map<std::string, int> why;
    for (const auto& f : followers)
        if (!f->following) ++why[f->failed];
    std::printf("  %ld of %d follow on a live socket; load average %s\n", static_cast<long>(following), fillers,
                load_average().c_str());
    for (const auto& [reason, n] : why) std::printf("    not following: %s: %d\n", reason.c_str(), n);
    // Their closed HTTP connections drain for up to 2 s; until then they go for room first.
    std::this_thread::sleep_for(3s);

    // She signs in and asks for the exam on one connection; its reply waits in the kernel.
    asio::io_context her_io;
    SlowConn her(asio::make_strand(her_io), hall_address);
    Reply view;
    tcp::endpoint her_end;
    std::atomic<bool> asked = false;
    const std::string her_name = username();
    asio::co_spawn(her.stream.get_executor(), [&]() -> asio::awaitable<void> {
        // Her sign-in is read unpaced; the GET then reuses the same connection if the host kept it
        // open.
        auto in = ask(her, t.host, json_post("/v2/student/identify", sign_in_body(her_name), ""), {});
        const Reply signed_in = co_await std::move(in);
        error_code ec;
        her_end = her.stream.socket().local_endpoint(ec);
        // Set before the GET is sent. The main thread waits 1 s after this, while her reply sits
        // unread behind the 3 s hold.
        asked.store(true);
        // After a 3 s hold, she reads at 16 KiB/s, about 819 bytes a tick; a ~150 KB exam then
        // takes about 9 s.
        auto got = ask(her, t.host, with_token(get_request("/v2/exams/" + view_exam), token_of(signed_in.body)),
                       {3s, tail_pace});
        view = co_await std::move(got);
    }, rethrow);
    std::thread her_thread([&] { her_io.run(); });
    while (!asked.load()) std::this_thread::sleep_for(5ms);
    std::this_thread::sleep_for(1s);
    // Samples both kernel queues while she is still holding, about two seconds before she starts
    // to read.
    const auto [host_queue, her_queue] = queued(t, her_end);

    asio::io_context newcomers_io;
    std::vector<std::unique_ptr<HttpConn>> conns;
    std::map<std::string, int> newcomer_statuses;
    std::mutex statuses_mutex;
    for (int i = 0; i < tail_newcomers; ++i) {
        conns.push_back(std::make_unique<HttpConn>(newcomers_io.get_executor()));
        conns.back()->from = newcomer_address;
        asio::co_spawn(newcomers_io, [&, c = conns.back().get(), name = username(), i]() -> asio::awaitable<void> {
            auto wait = sleep_until(Clock::now() + i * 100ms);
            co_await std::move(wait);
            auto in = exchange(*c, t.host, json_post("/v2/student/identify", sign_in_body(name), ""), 10s);
            const Exchange e = co_await std::move(in);
            std::lock_guard lock(statuses_mutex);
            ++newcomer_statuses[e.response ? std::to_string(e.response->result_int()) : "no answer (" + e.error + ")"];
        }, rethrow);
    }
    // Runs the newcomers on this thread until all four have an answer or an error.
    newcomers_io.run();
    // Waits until her exam has arrived whole or ended.
    her_thread.join();
    std::string newcomer_text;
    for (const auto& [status, n] : newcomer_statuses)
        newcomer_text += fmt::format("{}{}: {}", newcomer_text.empty() ? "" : "; ", status, n);
    std::printf("  her exam: %d, %llu of %llu bytes in %.1f s%s\n", view.status,
                static_cast<unsigned long long>(view.got), static_cast<unsigned long long>(view.declared),
                view.ms / 1000, view.whole ? ", whole" : ("; " + view.ended).c_str());
    std::printf("    1 s after her request, in the kernel: %llu bytes on the host's side, %llu on hers; the %d "
                "newcomers' sign-ins: %s\n",
                static_cast<unsigned long long>(host_queue), static_cast<unsigned long long>(her_queue),
                tail_newcomers, newcomer_text.c_str());
    over.store(true);
    runner.join();  // each closes its socket within 100 ms
    // Destroys the newcomers' connections before the half-close runs.
    conns.clear();
    // Another pause so that the slots just freed have drained before the next clients come.
    std::this_thread::sleep_for(3s);

    // A client that half-closes once its request is out, then reads slowly.
    for (int k = 0; k < half_closers; ++k) {
        asio::io_context one;
        SlowConn c(asio::make_strand(one), hall_address);
        Reply got;
        asio::co_spawn(c.stream.get_executor(), [&]() -> asio::awaitable<void> {
            // The sign-in uses a separate connection that is closed at once, so the SlowConn
            // carries only the half-closed GET.
            HttpConn sign(co_await asio::this_coro::executor);
            auto in = exchange(sign, t.host, json_post("/v2/student/identify", sign_in_body(username()), ""), 30s);
            const Exchange e = co_await std::move(in);
            sign.stream.close();
            const std::string token = e.response ? token_of(e.response->body()) : "";
            // No hold, 64 KiB/s, and half-close right after the request is out.
            auto r = ask(c, t.host, with_token(get_request("/v2/exams/" + big_exam), token), {{}, half_close_pace}, true);
            got = co_await std::move(r);
        }, rethrow);
        one.run();
        std::printf("  half-closed %d: %d, %llu of %llu bytes in %.1f s%s\n", k + 1, got.status,
                    static_cast<unsigned long long>(got.got), static_cast<unsigned long long>(got.declared),
                    got.ms / 1000, got.whole ? ", whole" : ("; " + got.ended).c_str());
    }
    return following == fillers;
}

}  // namespace

std::span<const ScenarioKind> scenario_kinds() { return kinds; }

// Matches by exact name; an unknown name gives nullptr.
const ScenarioKind* find_scenario(std::string_view name) {
    for (const auto& k : kinds)
        if (k.name == name) return &k;
    return nullptr;
}

// Each plan is the roster size, the host's open-file limit (0 for large-exam) and the exams by id
// with their shape of questions and KiB per question. A given shape overrides the default for the
// first three scenarios; slow-tail ignores it.
ScenarioPlan plan_scenario(const ScenarioKind& kind, int students, std::optional<ExamShape> shape) {
    const std::string_view name = kind.name;
    // The roster has the hall plus newcomers_most names for the newcomers.
    if (name == "large-exam") return {students + newcomers_most, 0, {{"e-load", shape.value_or(ExamShape{40, 10})}}};
    if (name == "stranger-idle") return {picture_hall.students, 400, {{"e-load", shape.value_or(ExamShape{40, 1})}}};
    // The page students never sign in, so a single name is enough.
    if (name == "stranger-pages") return {1, 400, {{"e-load", shape.value_or(ExamShape{40, 1})}}};
    // About 150 KB and 400 KB of exam, and a small one for those who only fill the host.
    constexpr long nofile = 400;
    // Followers, her, four newcomers and three half-closers: a cap C gives C - 1 + 1 + 4 + 3
    // names.
    return {filler_count(nofile) + 1 + tail_newcomers + half_closers,
            nofile,
            {{"e-view", {14, 10}}, {"e-big", {40, 10}}, {"e-small", {}}}};
}

// Prints a heading, then dispatches by name; an unknown name runs nothing and returns false.
bool play_scenario(const ScenarioKind& kind, const ScenarioPlan& plan, int students, const ScenarioTarget& target) {
    std::printf("\n== %s%s ==\n  (%s)\n  load average %s\n", std::string(kind.name).c_str(),
                kind.students > 0 ? fmt::format(", {} students", students).c_str() : "", std::string(kind.what).c_str(),
                load_average().c_str());
    // Flushed so the heading appears before a scenario that can run for minutes.
    std::fflush(stdout);
    bool ok = false;
    if (kind.name == "large-exam") ok = large_exam(plan, students, target);
    else if (kind.name == "stranger-idle") ok = stranger_idle(plan, target, picture_hall);
    else if (kind.name == "stranger-pages") ok = stranger_idle(plan, target, page_hall);
    else if (kind.name == "slow-tail") ok = slow_tail(plan, target);
    std::fflush(stdout);
    return ok;
}

}  // namespace quorvex::load
