#include "common.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <system_error>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

namespace quorvex::load {

double ms_between(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double, std::milli>(b - a).count();
}

Clock::duration secs(double s) {
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s));
}

double percentile(const std::vector<double>& sorted, double p) {
    if (sorted.empty()) return 0;
    auto rank = static_cast<std::size_t>(std::ceil(p / 100.0 * static_cast<double>(sorted.size())));
    return sorted[std::clamp<std::size_t>(rank, 1, sorted.size()) - 1];
}

asio::awaitable<void> sleep_until(Clock::time_point when) {
    asio::steady_timer timer(co_await asio::this_coro::executor, when);
    error_code ec;
    auto wait = timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    co_await std::move(wait);
}

ProcSample sample_process(pid_t pid) {
    ProcSample out;
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmHWM:", 0) == 0) out.hwm_kib = std::strtol(line.c_str() + 6, nullptr, 10);
        if (line.rfind("VmRSS:", 0) == 0) out.rss_kib = std::strtol(line.c_str() + 6, nullptr, 10);
        if (line.rfind("State:", 0) == 0) out.alive = line.find('Z') == std::string::npos;
    }
    std::ifstream stat_file("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(stat_file)), std::istreambuf_iterator<char>());
    // The command name may hold blanks; fields count from after its closing parenthesis.
    const auto close = stat.rfind(')');
    if (close != std::string::npos) {
        std::istringstream rest(stat.substr(close + 2));
        std::string field;
        unsigned long utime = 0, stime = 0;
        for (int n = 3; rest >> field; ++n) {
            if (n == 14) utime = std::stoul(field);
            if (n == 15) {
                stime = std::stoul(field);
                break;
            }
        }
        out.cpu_secs = static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
    }
    return out;
}

double own_cpu_secs() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    return secs(usage.ru_utime) + secs(usage.ru_stime);
}

DbSize database_size(const std::string& db_path) {
    std::error_code ec;
    DbSize out;
    if (const auto n = std::filesystem::file_size(db_path, ec); !ec) out.file = n;
    if (const auto n = std::filesystem::file_size(db_path + "-wal", ec); !ec) out.log = n;
    return out;
}

http::request<http::string_body> get_request(const std::string& target) {
    http::request<http::string_body> req{http::verb::get, target, 11};
    req.set(http::field::host, "127.0.0.1");
    req.keep_alive(true);
    return req;
}

http::request<http::string_body> json_post(std::string target, std::string body, const std::string& token) {
    http::request<http::string_body> req{http::verb::post, target, 11};
    req.set(http::field::host, "127.0.0.1");
    req.set(http::field::content_type, "application/json");
    if (!token.empty()) req.set(http::field::authorization, "Bearer " + token);
    req.keep_alive(true);
    req.body() = std::move(body);
    req.prepare_payload();
    return req;
}

std::vector<TcpRow> tcp_table(pid_t pid) {
    std::vector<TcpRow> rows;
    for (const char* file : {"/net/tcp", "/net/tcp6"}) {
        std::ifstream in("/proc/" + std::to_string(pid) + file);
        std::string line;
        std::getline(in, line);  // the header
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string sl, local, remote, state, queues, timer, retransmits, uid, timeout;
            TcpRow row;
            if (!(fields >> sl >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >>
                  row.inode))
                continue;
            // The last 8 hex digits are the IPv4 address (mapped, in tcp6) as stored, in
            // network order.
            const auto endpoint = [](const std::string& text) {
                const auto colon = text.rfind(':');
                const auto raw = static_cast<std::uint32_t>(std::stoul(text.substr(colon - 8, 8), nullptr, 16));
                return tcp::endpoint(asio::ip::address_v4(ntohl(raw)),
                                     static_cast<unsigned short>(std::stoul(text.substr(colon + 1), nullptr, 16)));
            };
            row.local = endpoint(local);
            row.remote = endpoint(remote);
            row.state = static_cast<unsigned>(std::stoul(state, nullptr, 16));
            const auto colon = queues.find(':');
            row.tx_queue = std::stoull(queues.substr(0, colon), nullptr, 16);
            row.rx_queue = std::stoull(queues.substr(colon + 1), nullptr, 16);
            rows.push_back(row);
        }
    }
    return rows;
}

error_code bind_source(tcp::socket& socket, const asio::ip::address& from) {
    error_code ec;
    if (from.is_unspecified()) return ec;
    if (!socket.is_open()) socket.open(from.is_v4() ? tcp::v4() : tcp::v6(), ec);
    // The port is picked at the connect, with the destination: tens of thousands of
    // connections from one address then find one at once.
    const int one = 1;
    if (!ec) ::setsockopt(socket.native_handle(), IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
    if (!ec) socket.bind(tcp::endpoint(from, 0), ec);
    return ec;
}

asio::awaitable<Exchange> exchange(HttpConn& conn, const tcp::endpoint& host, http::request<http::string_body> req,
                                   Clock::duration timeout) {
    Exchange out;
    for (bool retried = false;; retried = true) {
        error_code ec;
        const bool reused = conn.open;
        if (!conn.open) {
            conn.stream.expires_after(timeout);
            ec = bind_source(conn.stream.socket(), conn.from);
            if (!ec) {
                auto connect = conn.stream.async_connect(host, asio::redirect_error(asio::use_awaitable, ec));
                co_await std::move(connect);
            }
            if (ec) {
                conn.stream.close();
                out.error = "connect: " + ec.message();
                co_return out;
            }
            conn.open = true;
        }
        Response res;
        conn.stream.expires_after(timeout);
        auto write = http::async_write(conn.stream, req, asio::redirect_error(asio::use_awaitable, ec));
        co_await std::move(write);
        if (!ec) {
            auto read = http::async_read(conn.stream, conn.buffer, res, asio::redirect_error(asio::use_awaitable, ec));
            co_await std::move(read);
        }
        conn.stream.expires_never();
        if (ec) {
            const bool nothing_came = conn.buffer.size() == 0 &&
                                      (ec == http::error::end_of_stream || ec == asio::error::connection_reset ||
                                       ec == asio::error::broken_pipe || ec == asio::error::eof);
            conn.stream.close();
            conn.open = false;
            conn.buffer.clear();
            // A keep-alive connection the host closed before answering: sent again once on a
            // new one, as a browser does.
            if (reused && nothing_came && !retried) continue;
            out.error = ec.message();
            co_return out;
        }
        if (!res.keep_alive()) {
            conn.stream.close();
            conn.open = false;
        }
        out.response = std::move(res);
        co_return out;
    }
}

std::string heartbeat_text(std::string_view student_id, std::string_view session_id, std::string_view token) {
    std::string text = R"({"type":"heartbeat","student_id":")" + std::string(student_id) + '"';
    if (!session_id.empty()) text += R"(,"session_id":")" + std::string(session_id) + '"';
    if (!token.empty()) text += R"(,"token":")" + std::string(token) + '"';
    return text + R"(,"state":"in_progress"})";
}

asio::awaitable<error_code> open_live(LiveSocket& ws, const tcp::endpoint& host, Clock::duration timeout,
                                      asio::ip::address from) {
    auto& lowest = beast::get_lowest_layer(ws);
    lowest.expires_after(timeout);
    error_code ec = bind_source(lowest.socket(), from);
    if (!ec) {
        auto connect = lowest.async_connect(host, asio::redirect_error(asio::use_awaitable, ec));
        co_await std::move(connect);
    }
    if (!ec) {
        auto handshake = ws.async_handshake("127.0.0.1", "/v2/live", asio::redirect_error(asio::use_awaitable, ec));
        co_await std::move(handshake);
    }
    lowest.expires_never();
    co_return ec;
}

}  // namespace quorvex::load
