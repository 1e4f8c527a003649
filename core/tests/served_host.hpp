// A host state served on a loopback port by worker threads, as the host serves it.
#pragma once

#include <utility>  // before Asio, see runtime.hpp

#include <cstdint>
#include <thread>
#include <vector>

#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include "server/server.hpp"
#include "state.hpp"

namespace quorvex::test {

class ServedHost {
public:
    ServedHost() = default;
    ServedHost(const ServedHost&) = delete;
    ServedHost& operator=(const ServedHost&) = delete;
    ~ServedHost() { stop(); }

    // Use with ASSERT_NO_FATAL_FAILURE.
    void start(SharedState state, int worker_count) {
        asio::ip::tcp::acceptor acceptor(io_);
        const auto ec = open_host_listener(acceptor, {asio::ip::address_v4::loopback(), 0});
        ASSERT_FALSE(ec) << ec.message();
        port_ = acceptor.local_endpoint().port();
        auto serve = serve_host_listener(std::move(acceptor), std::move(state));
        asio::co_spawn(io_, std::move(serve), asio::detached);
        for (int i = 0; i < worker_count; ++i) workers_.emplace_back([this] { io_.run(); });
    }

    void stop() {
        io_.stop();
        for (auto& t : workers_) t.join();
        workers_.clear();
    }

    std::uint16_t port() const { return port_; }
    asio::ip::tcp::endpoint endpoint() const { return {asio::ip::address_v4::loopback(), port_}; }

private:
    asio::io_context io_;
    std::vector<std::thread> workers_;
    std::uint16_t port_ = 0;
};

}  // namespace quorvex::test
