// The cloud stand-in (tools/cloud-standin/server.mjs) for tests that talk to the cloud:
// started under node on a free loopback port, its controls reached over HTTP, and stopped
// with its process group when the object goes. Its standard input is a pipe held here, so
// a test process that dies takes the stand-in with it. The stand-in's README lists the
// accounts, the data and the controls.
#pragma once

#include <utility>  // before Asio, see runtime.hpp

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

#include <boost/asio/ip/address.hpp>
#include <nlohmann/json.hpp>

#include "http_client.hpp"
#include "platform/platform.hpp"

#ifndef QUORVEX_CLOUD_STANDIN
#define QUORVEX_CLOUD_STANDIN "tools/cloud-standin/server.mjs"
#endif

extern char** environ;

namespace quorvex::test {

class CloudStandin {
public:
    CloudStandin() { start(); }
    ~CloudStandin() { stop(); }
    CloudStandin(const CloudStandin&) = delete;
    CloudStandin& operator=(const CloudStandin&) = delete;

    bool ok() const { return port_ != 0; }
    // Why the stand-in is not running, when ok() is false.
    const std::string& error() const { return error_; }
    unsigned short port() const { return port_; }
    // Where its pictures live: base() + "/media/cell.png".
    std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
    std::string endpoint() const { return base() + "/graphql/query"; }

    // One control call, e.g. control("POST", "/__control/fault", {{"operation", "GetExams"},
    // {"kind", "graphql-error"}}). Throws when the stand-in refuses it, so a wrong call
    // fails the test that made it.
    nlohmann::json control(std::string_view method, std::string_view path, const nlohmann::json& body = nullptr) {
        if (!ok()) throw std::runtime_error("cloud stand-in is not running: " + error_);
        Headers headers;
        std::string text;
        if (!body.is_null()) {
            headers.emplace_back("Content-Type", "application/json");
            text = body.dump();
        }
        const boost::asio::ip::tcp::endpoint at(boost::asio::ip::make_address("127.0.0.1"), port_);
        const Reply reply = fetch(at, method, path, headers, std::move(text));
        auto json = nlohmann::json::parse(reply.body, nullptr, false);
        if (reply.status != 200 || json.is_discarded()) {
            throw std::runtime_error("cloud stand-in control " + std::string(method) + " " + std::string(path) +
                                     " answered " + std::to_string(reply.status) + ": " + reply.body);
        }
        return json;
    }

    // Every request it received since the last reset, control calls left out: method,
    // path, headers (lower-case names), body (raw text) and operationName.
    nlohmann::json requests() { return control("GET", "/__control/requests"); }
    // How many requests the schema (or the envelope rules) refused since the last reset.
    int refused() { return control("GET", "/__control/refused").at("count").get<int>(); }
    // Restores the data and forgets requests, refusals, faults, uploads and tokens.
    void reset() { control("POST", "/__control/reset"); }

private:
    void start() {
        const auto node = platform::find_program("node");
        if (!node) {
            error_ = "node not found on PATH";
            return;
        }
        int in[2];
        int out[2];
        if (::pipe2(in, O_CLOEXEC) != 0) {
            error_ = std::string("pipe: ") + std::strerror(errno);
            return;
        }
        if (::pipe2(out, O_CLOEXEC) != 0) {
            error_ = std::string("pipe: ") + std::strerror(errno);
            ::close(in[0]);
            ::close(in[1]);
            return;
        }

        posix_spawn_file_actions_t actions;
        ::posix_spawn_file_actions_init(&actions);
        ::posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        ::posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        // Standard error stays the test's, so the stand-in's complaints show in its log.
        posix_spawnattr_t attr;
        ::posix_spawnattr_init(&attr);
        ::posix_spawnattr_setpgroup(&attr, 0);
        sigset_t none;
        ::sigemptyset(&none);
        ::posix_spawnattr_setsigmask(&attr, &none);
        sigset_t defaults;
        ::sigfillset(&defaults);
        ::posix_spawnattr_setsigdefault(&attr, &defaults);
        ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

        const std::string node_path = node->string();
        std::string script = QUORVEX_CLOUD_STANDIN;
        std::string port_flag = "--port";
        std::string any_port = "0";
        char* argv[] = {const_cast<char*>(node_path.c_str()), script.data(), port_flag.data(), any_port.data(), nullptr};
        const int rc = ::posix_spawn(&pid_, node_path.c_str(), &actions, &attr, argv, environ);
        ::posix_spawn_file_actions_destroy(&actions);
        ::posix_spawnattr_destroy(&attr);
        ::close(in[0]);
        ::close(out[1]);
        stdin_ = in[1];
        stdout_ = out[0];
        if (rc != 0) {
            pid_ = -1;
            error_ = std::string("cannot start node: ") + std::strerror(rc);
            return;
        }

        const std::string line = first_line();
        const std::string prefix = "cloud stand-in listening on http://127.0.0.1:";
        const std::string suffix = "/graphql/query";
        if (line.starts_with(prefix) && line.ends_with(suffix) && line.size() > prefix.size() + suffix.size()) {
            const std::string digits = line.substr(prefix.size(), line.size() - prefix.size() - suffix.size());
            if (digits.find_first_not_of("0123456789") == std::string::npos && digits.size() <= 5) {
                const int port = std::stoi(digits);
                if (port > 0 && port < 65536) port_ = static_cast<unsigned short>(port);
            }
        }
        if (!ok() && error_.empty()) {
            error_ = "the stand-in (" + script + ") said \"" + line + "\" instead of where it listens";
        }
    }

    // Its first line of output; the empty text when it ends or stays silent for too long
    // (node missing its packages, a wrong script path).
    std::string first_line() {
        std::string line;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd fd{stdout_, POLLIN, 0};
            const int ready = ::poll(&fd, 1, 100);
            if (ready < 0 && errno != EINTR) break;
            if (ready <= 0) continue;
            char c = 0;
            const ssize_t n = ::read(stdout_, &c, 1);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                error_ = "the stand-in ended before it listened: " + line;
                return line;
            }
            if (c == '\n') return line;
            line += c;
        }
        error_ = "the stand-in did not say where it listens: " + line;
        return line;
    }

    void stop() {
        if (stdin_ >= 0) ::close(stdin_);
        stdin_ = -1;
        if (pid_ > 0) {
            ::kill(-pid_, SIGTERM);
            int status = 0;
            bool reaped = false;
            for (int i = 0; i < 500 && !reaped; ++i) {
                const pid_t r = ::waitpid(pid_, &status, WNOHANG);
                reaped = r == pid_ || (r < 0 && errno != EINTR);
                if (!reaped) std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            if (!reaped) {
                ::kill(-pid_, SIGKILL);
                while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
                }
            }
            pid_ = -1;
        }
        if (stdout_ >= 0) ::close(stdout_);
        stdout_ = -1;
    }

    pid_t pid_ = -1;
    int stdin_ = -1;
    int stdout_ = -1;
    unsigned short port_ = 0;
    std::string error_;
};

}  // namespace quorvex::test
