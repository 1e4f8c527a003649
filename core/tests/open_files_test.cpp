// The real host started under the usual soft open-file limit of 1,024 must still take far
// more students than that: it raises the limit itself.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "lib/fd.hpp"
#include "test_support.hpp"

extern char** environ;

namespace quorvex {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int connections = 3000;

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

std::uint16_t free_port() {
    Fd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof addr;
    if (bind(s.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        getsockname(s.get(), reinterpret_cast<sockaddr*>(&addr), &size) != 0)
        return 4001;
    return ntohs(addr.sin_port);
}

// The host with its soft open-file limit put back to 1,024, output in `log`.
pid_t spawn_host(const std::string& db, const std::filesystem::path& log) {
    const std::string port = std::to_string(free_port());
    std::vector<const char*> argv = {QUORVEX_HOST_BIN, "--db", db.c_str(), "--port", port.c_str(), nullptr};
    const pid_t pid = fork();
    if (pid != 0) return pid;
    rlimit lim{};
    getrlimit(RLIMIT_NOFILE, &lim);
    lim.rlim_cur = 1024;
    setrlimit(RLIMIT_NOFILE, &lim);
    signal(SIGPIPE, SIG_DFL);
    const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || dup2(fd, 1) < 0 || dup2(fd, 2) < 0) _exit(127);
    execve(argv[0], const_cast<char* const*>(argv.data()), environ);
    _exit(127);
}

// Waits for `events` on `fd` until `until`; false on timeout or error.
bool wait_for(int fd, short events, Clock::time_point until) {
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
        if (left <= 0) return false;
        pollfd p{fd, events, 0};
        const int n = poll(&p, 1, static_cast<int>(left));
        if (n > 0) return true;
        if (n < 0 && errno != EINTR) return false;
    }
}

// Connects, sends a keep-alive health request and reads the whole answer; its status line.
std::optional<std::string> health_on_new_connection(std::uint16_t port, Fd& socket_out, Clock::time_point until) {
    Fd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (s.get() < 0) return std::nullopt;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(s.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return std::nullopt;
    const std::string request = "GET /v2/health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    if (send(s.get(), request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
        return std::nullopt;
    std::string got;
    char buf[4096];
    for (;;) {
        if (const auto end = got.find("\r\n\r\n"); end != std::string::npos) {
            std::smatch m;
            static const std::regex length(R"(content-length:\s*([0-9]+))", std::regex::icase);
            const std::string head = got.substr(0, end);
            const std::size_t body = std::regex_search(head, m, length) ? std::stoul(m[1].str()) : 0;
            if (got.size() >= end + 4 + body) break;
        }
        if (!wait_for(s.get(), POLLIN, until)) return std::nullopt;
        const ssize_t n = recv(s.get(), buf, sizeof buf, 0);
        if (n <= 0) return std::nullopt;
        got.append(buf, static_cast<std::size_t>(n));
    }
    socket_out = std::move(s);
    return got.substr(0, got.find("\r\n"));
}

TEST(OpenFiles, HostStartedUnderTheUsualLimitAnswersThousandsOfConnections) {
    rlimit lim{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &lim), 0);
    if (lim.rlim_max < 8000) GTEST_SKIP() << "hard open-file limit " << lim.rlim_max << " is below 8000";
    lim.rlim_cur = lim.rlim_max;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lim), 0);

    test::TempDir dir;
    const auto log = dir.path() / "host.log";
    const pid_t pid = spawn_host(dir.file("exam.db"), log);
    ASSERT_GT(pid, 0);
    struct Reaper {
        pid_t pid;
        ~Reaper() {
            kill(pid, SIGKILL);
            int status = 0;
            waitpid(pid, &status, 0);
        }
    } reaper{pid};

    // "host ready" comes before the server's own task has bound the port; its listening
    // line is the sign that connections are taken.
    std::uint16_t port = 0;
    const std::regex listening(R"(host server listening on http://[0-9.]+:([0-9]+))");
    for (const auto until = Clock::now() + 30s; port == 0 && Clock::now() < until;) {
        std::smatch m;
        const std::string text = read_file(log);
        if (std::regex_search(text, m, listening)) port = static_cast<std::uint16_t>(std::stoi(m[1].str()));
        else std::this_thread::sleep_for(20ms);
    }
    ASSERT_NE(port, 0) << "host not listening:\n" << read_file(log);

    // All stay open to the end, so the host holds every one at once.
    std::vector<Fd> open;
    open.reserve(connections);
    // The host answers each in turn: a slow build takes as many times longer.
    const auto until = Clock::now() + 20s * test::slowdown;
    for (int i = 0; i < connections; ++i) {
        Fd s;
        const auto status = health_on_new_connection(port, s, until);
        ASSERT_TRUE(status) << "connection " << i << " got no answer; host log:\n" << read_file(log);
        ASSERT_EQ(*status, "HTTP/1.1 200 OK") << "connection " << i;
        open.push_back(std::move(s));
    }
}

}  // namespace
}  // namespace quorvex
