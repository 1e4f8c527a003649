// A host state served on a loopback port by worker threads, as the host serves it.
#pragma once

#include <utility>  // before Asio, see runtime.hpp

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include "lib/fd.hpp"
#include "server/server.hpp"
#include "state.hpp"
#include "test_support.hpp"

namespace quorvex::test {

// Database replies may still be finishing on the writer thread or the blocking pool when a
// test ends, holding the runtime's executor; the host's own runtime lives until the process
// ends, so a stopped test runtime is kept too instead of being destroyed under them.
inline std::unique_ptr<asio::io_context> keep_runtime_alive(std::unique_ptr<asio::io_context> io) {
    static auto* kept = new std::vector<std::unique_ptr<asio::io_context>>();
    static std::mutex mutex;
    std::lock_guard lock(mutex);
    kept->push_back(std::move(io));
    return std::make_unique<asio::io_context>();
}

class ServedHost {
public:
    ServedHost() = default;
    ServedHost(const ServedHost&) = delete;
    ServedHost& operator=(const ServedHost&) = delete;
    ~ServedHost() { stop(); }

    // Use with ASSERT_NO_FATAL_FAILURE. `route` answers the requests.
    void start(SharedState state, int worker_count, ServerLimits limits = {}, Router route = route_request) {
        asio::ip::tcp::acceptor acceptor(*io_);
        const auto ec = open_host_listener(acceptor, {asio::ip::address_v4::loopback(), 0});
        ASSERT_FALSE(ec) << ec.message();
        port_ = acceptor.local_endpoint().port();
        listener_ = Fd(::dup(acceptor.native_handle()));
        auto serve = serve_host_listener(std::move(acceptor), std::move(state), limits, route);
        asio::co_spawn(*io_, std::move(serve), asio::detached);
        for (int i = 0; i < worker_count; ++i) workers_.emplace_back([io = io_.get()] { io->run(); });
    }

    void stop() {
        if (workers_.empty()) return;
        io_->stop();
        for (auto& t : workers_) t.join();
        workers_.clear();
        io_ = keep_runtime_alive(std::move(io_));
        listener_.reset();
    }

    // Keeps every worker busy until `until` is ready, so nothing queued runs meanwhile and
    // no connection is taken. Use with ASSERT_NO_FATAL_FAILURE.
    void hold_workers(std::shared_future<void> until) {
        auto holding = std::make_shared<std::atomic<std::size_t>>(0);
        for (std::size_t i = 0; i < workers_.size(); ++i)
            asio::post(*io_, [until, holding] {
                ++*holding;
                until.wait();
            });
        ASSERT_TRUE(eventually([&] { return *holding == workers_.size(); }));
    }

    // Connections the kernel has made that the listener has not taken yet.
    std::size_t waiting() const {
        tcp_info info{};
        socklen_t size = sizeof info;
        if (::getsockopt(listener_.get(), IPPROTO_TCP, TCP_INFO, &info, &size) != 0) return 0;
        return info.tcpi_unacked;  // a listener's accept queue
    }

    std::uint16_t port() const { return port_; }
    asio::ip::tcp::endpoint endpoint() const { return {asio::ip::address_v4::loopback(), port_}; }

private:
    std::unique_ptr<asio::io_context> io_ = std::make_unique<asio::io_context>();
    std::vector<std::thread> workers_;
    std::uint16_t port_ = 0;
    Fd listener_;  // the listening socket, for a look at its queue
};

}  // namespace quorvex::test
