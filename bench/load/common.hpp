// What the load driver's hall and its attacks share: timing helpers, a look at the host
// process, and one keep-alive HTTP connection to the host.
#pragma once

#include <utility>  // before Asio, see runtime.hpp

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "lib/runtime.hpp"

namespace quorvex::load {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using beast::error_code;
using Clock = std::chrono::steady_clock;
using Response = http::response<http::string_body>;

double ms_between(Clock::time_point a, Clock::time_point b);
Clock::duration secs(double s);

// Nearest-rank percentile of sorted values.
double percentile(const std::vector<double>& sorted, double p);

asio::awaitable<void> sleep_until(Clock::time_point when);

struct ProcSample {
    long hwm_kib = 0;
    long rss_kib = 0;
    double cpu_secs = 0;  // utime + stime
    bool alive = false;   // running (not gone, not a zombie)
};

ProcSample sample_process(pid_t pid);

// This process's CPU time, user and system.
double own_cpu_secs();

// What the database takes on disk: the file and its write-ahead log (0 for a missing one).
struct DbSize {
    std::uint64_t file = 0, log = 0;
    std::uint64_t total() const { return file + log; }
};
DbSize database_size(const std::string& db_path);

// A row of the kernel's table of TCP sockets: its ends, state, queues and inode.
struct TcpRow {
    tcp::endpoint local, remote;
    unsigned state = 0;
    std::uint64_t tx_queue = 0, rx_queue = 0;  // bytes not yet acknowledged by the peer; not yet read
    unsigned long inode = 0;
};

// The kernel's table of TCP sockets (both families) in the process's network namespace.
std::vector<TcpRow> tcp_table(pid_t pid);

// Binds the socket (opening it if need be) to `from`, so a connection comes from another
// loopback address; nothing when `from` is unspecified.
error_code bind_source(tcp::socket& socket, const asio::ip::address& from);

// One keep-alive connection, opened by the first request.
struct HttpConn {
    explicit HttpConn(const asio::any_io_executor& ex) : stream(ex) {}
    beast::tcp_stream stream;
    beast::flat_buffer buffer;
    bool open = false;
    asio::ip::address from;  // the source address; unspecified: the kernel's choice
};

struct Exchange {
    std::optional<Response> response;
    std::string error;  // what failed when there is no response
};

// A GET on a keep-alive connection.
http::request<http::string_body> get_request(const std::string& target);

// A JSON POST, with the student's bearer token when there is one.
http::request<http::string_body> json_post(std::string target, std::string body, const std::string& token);

// Connects if needed, writes the request and reads the reply, all within `timeout`. A
// failure closes the connection; so does a reply that does not keep it alive. A request on a
// kept-alive connection that the host closed before any of its answer came is sent again,
// once, on a new connection, as browsers do.
asio::awaitable<Exchange> exchange(HttpConn& conn, const tcp::endpoint& host, http::request<http::string_body> req,
                                   Clock::duration timeout);

// A live socket's heartbeat, with the sign-in token, when given, that proves whose socket it is.
std::string heartbeat_text(std::string_view student_id, std::string_view session_id, std::string_view token = {});

using LiveSocket = websocket::stream<beast::tcp_stream>;

// Connects (from `from` when given) and opens /v2/live, within `timeout`. `from` is a copy:
// the coroutine starts after its caller's temporaries are gone.
asio::awaitable<error_code> open_live(LiveSocket& ws, const tcp::endpoint& host,
                                      Clock::duration timeout = std::chrono::seconds(30),
                                      asio::ip::address from = {});

}  // namespace quorvex::load
