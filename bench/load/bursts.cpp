// Bursts of new connections from one address, and a student elsewhere who saves through
// them: what the host's newcomers cost the connections it already serves.
#include <utility>  // before Asio, see runtime.hpp

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "attack_support.hpp"

namespace quorvex::load {

using namespace std::chrono_literals;

namespace {

// An open-file limit of 4,096 and 200 past it, opened in 10 rounds 10 ms apart.
constexpr int downloads_in_burst = 4296;
constexpr int burst_rounds = 10;
constexpr auto burst_round_every = 10ms;
// As download_bench's question pictures.
constexpr std::size_t burst_picture_bytes = 200 * 1024;
constexpr std::size_t download_piece = 16 * 1024;

constexpr auto save_every = 100ms;
constexpr auto save_timeout = 10s;
constexpr auto first_stretch = 10s;

// What one reply head says: its status and its body's length.
struct ReplyHead {
    int status = 0;
    std::size_t length = 0;
};

std::optional<ReplyHead> parse_head(std::string_view head) {
    if (!head.starts_with("HTTP/1.1 ") || head.size() < 12) return std::nullopt;
    ReplyHead r;
    r.status = std::atoi(std::string(head.substr(9, 3)).c_str());
    std::string lower(head);
    std::ranges::transform(lower, lower.begin(), [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
    if (const auto at = lower.find("\r\ncontent-length:"); at != std::string::npos)
        r.length = std::strtoul(lower.c_str() + at + 17, nullptr, 10);
    return r;
}

struct Burst {
    std::mutex mutex;
    std::vector<double> whole_ms;  // each download read to its end, from its connect
    Clock::time_point last_connected{};
};

// One download on a connection of its own: asked at once, read to its end, then closed.
asio::awaitable<void> download(Ctx& c, Burst& burst, std::string_view get) {
    beast::tcp_stream s(co_await asio::this_coro::executor);
    s.expires_at(c.deadline);
    const auto began = Clock::now();
    error_code ec;
    {
        auto connect = s.async_connect(c.target.host, asio::redirect_error(asio::use_awaitable, ec));
        co_await std::move(connect);
    }
    if (ec) {
        c.count("connect failed (" + ec.message() + ")");
        co_return;
    }
    {
        std::lock_guard lock(burst.mutex);
        burst.last_connected = std::max(burst.last_connected, Clock::now());
    }
    {
        auto ask = asio::async_write(s, asio::buffer(get), asio::redirect_error(asio::use_awaitable, ec));
        co_await std::move(ask);
    }
    std::string head;
    std::optional<ReplyHead> reply;
    std::size_t body = 0;
    auto piece = std::make_unique<std::array<char, download_piece>>();
    while (!ec && (!reply || body < reply->length)) {
        auto read = s.async_read_some(asio::buffer(*piece), asio::redirect_error(asio::use_awaitable, ec));
        const std::size_t n = co_await std::move(read);
        if (reply) {
            body += n;
            continue;
        }
        head.append(piece->data(), n);
        if (const auto end = head.find("\r\n\r\n"); end != std::string::npos) {
            reply = parse_head(head);
            if (!reply) break;
            body = head.size() - end - 4;
        }
    }
    if (!reply) c.count(ec ? "closed before an answer (" + ec.message() + ")" : "answered something else");
    else if (body < reply->length) c.count(fmt::format("answered {}, cut short ({})", reply->status, ec.message()));
    else c.count(fmt::format("answered {}, read whole", reply->status));
    if (reply && reply->status == 200 && body >= reply->length) {
        std::lock_guard lock(burst.mutex);
        burst.whole_ms.push_back(ms_between(began, Clock::now()));
    }
    error_code ignored;
    s.socket().close(ignored);
}

std::string latency_text(std::vector<double> ms) {
    std::sort(ms.begin(), ms.end());
    return fmt::format("{}: p50 {:.1f} ms, p99 {:.1f} ms, max {:.1f} ms", with_commas(ms.size()), percentile(ms, 50),
                       percentile(ms, 99), ms.empty() ? 0.0 : ms.back());
}

}  // namespace

void burst_downloads(Ctx& c, asio::io_context& io) {
    std::ofstream(c.target.media_dir / "burst.png", std::ios::binary) << std::string(burst_picture_bytes, 'p');
    const std::string get = "GET /cbt-assets/burst.png HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    Burst burst;
    c.begin();
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        for (int round = 0; round < burst_rounds; ++round) {
            auto wait = sleep_until(c.out.started + round * burst_round_every);
            co_await std::move(wait);
            for (int k = round; k < downloads_in_burst; k += burst_rounds)
                asio::co_spawn(asio::make_strand(io), download(c, burst, get), asio::detached);
        }
    }, asio::detached);
    std::thread helper([&io] { io.run(); });
    io.run();
    helper.join();
    c.note(fmt::format("{} downloads asked; the last connected {:.0f} ms after the first round; read whole, from the "
                       "connect, {}",
                       with_commas(downloads_in_burst), ms_between(c.out.started, burst.last_connected),
                       latency_text(burst.whole_ms)));
    while (!c.over()) std::this_thread::sleep_for(100ms);
    c.out.ended = Clock::now();
}

std::thread saving_witness(Ctx& c) {
    auto io = std::make_shared<asio::io_context>();
    auto conn = std::make_shared<HttpConn>(io->get_executor());
    conn->from = other_address(0);
    std::optional<Attacker> student;
    asio::co_spawn(*io, [&]() -> asio::awaitable<void> {
        auto sign_in = sign_in_and_start(c, *conn);
        student = co_await std::move(sign_in);
    }, asio::detached);
    io->run();
    io->restart();
    if (!student) return {};
    return std::thread([&c, io, conn, student = *student] {
        struct Save {
            Clock::time_point sent;
            double ms;
        };
        std::vector<Save> saves;
        const std::string target = "/v2/sessions/" + student.session + "/answers";
        asio::co_spawn(*io, [&]() -> asio::awaitable<void> {
            for (int n = 0; !c.finished.load(); ++n) {
                const auto sent = Clock::now();
                const std::string body = fmt::format(
                    R"({{"answers":[{{"questionId":"{}","answer":"{}"}}],"warningCount":0,"autoSubmit":false}})",
                    c.target.question_ids[static_cast<std::size_t>(n) % c.target.question_ids.size()], n % 4);
                auto save = exchange(*conn, c.target.host, json_post(target, body, student.token), save_timeout);
                const auto saved = co_await std::move(save);
                c.count("her saves: " + status_of(saved));
                if (saved.response && saved.response->result_int() == 200)
                    saves.push_back({sent, ms_between(sent, Clock::now())});
                // One save out at a time, as a page sends them: a late one delays the next.
                auto wait = sleep_until(std::max(sent + save_every, Clock::now()));
                co_await std::move(wait);
            }
        }, asio::detached);
        io->run();
        // The attack is over, so its window is written.
        const Clock::time_point from = c.out.started, to = from + first_stretch;
        std::vector<double> first, later, all;
        for (const auto& s : saves) {
            all.push_back(s.ms);
            if (s.sent >= from && s.sent < to) first.push_back(s.ms);
            if (s.sent >= to) later.push_back(s.ms);
        }
        c.note("a student from 127.0.0.2 saving one answer every 100 ms, saves answered 200 in the attack's first "
               "10 s " + latency_text(first));
        c.note("  ... after them " + latency_text(later));
        c.note("  ... and over her whole run " + latency_text(all));
        std::lock_guard lock(c.mutex);
        c.out.phases.push_back({"the attack's first 10 s", from, std::min(to, c.out.ended)});
    });
}

}  // namespace quorvex::load
