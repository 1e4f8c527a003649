#include "server/server.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <utility>

#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include "lib/fd.hpp"
#include "lib/log.hpp"
#include "server/transport/connection.hpp"

namespace quorvex {

namespace {

void set_cloexec(int fd) {
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

// How many connections the listener takes from the kernel's queue in one turn. Between
// turns it waits behind every handler queued meanwhile, so however many newcomers wait,
// they come in a few at a time and never ahead of the connections already served.
constexpr std::size_t accept_turn = 16;

}  // namespace

boost::system::error_code open_host_listener(tcp::acceptor& acceptor, const tcp::endpoint& endpoint) {
    error_code ec;
    acceptor.open(endpoint.protocol(), ec);
    if (ec) return ec;
    // The host runs child processes (netsh); they must not inherit the listener.
    set_cloexec(acceptor.native_handle());
    acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor.non_blocking(true, ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
        error_code ignored;
        acceptor.close(ignored);
    }
    return ec;
}

asio::awaitable<void> serve_host_listener(tcp::acceptor acceptor, SharedState state, ServerLimits limits,
                                          Router route) {
    const auto executor = acceptor.get_executor();
    const auto serving = std::make_shared<Serving>(std::move(state), limits, route);
    // A turn takes what waits without blocking the thread once none does.
    error_code ignored;
    acceptor.non_blocking(true, ignored);
    // Kept for the moment the host runs out of descriptors: given up to take the waiting
    // connection and close it, so the listener does not stay ready and spin.
    Fd spare(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    auto last_warning = std::chrono::steady_clock::time_point{};
    // An accept that failed, noted at most once a minute; whether the spare took the
    // connection waiting.
    const auto failed = [&](const error_code& ec) {
        const auto now = std::chrono::steady_clock::now();
        if (now - last_warning >= std::chrono::minutes(1)) {
            last_warning = now;
            log::get("quorvex_core::server")->warn("accept failed: {}", ec.message());
        }
        const bool out_of_descriptors =
            ec == asio::error::no_descriptors || ec == boost::system::errc::too_many_files_open_in_system;
        if (!out_of_descriptors || spare.get() < 0) return false;
        spare.reset();
        const int fd = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) ::close(fd);
        spare = Fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
        return fd >= 0;
    };
    for (;;) {
        // Taken again whenever it was lost: another thread can take the slot it gave up.
        if (spare.get() < 0) spare = Fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
        // A strand per connection keeps its reads, writes and timer off each other.
        tcp::socket socket(asio::make_strand(executor));
        error_code ec;
        // A turn's first connection is waited for; the rest are only those already waiting.
        auto op = acceptor.async_accept(socket, asio::redirect_error(asio::use_awaitable, ec));
        co_await std::move(op);
        if (ec == asio::error::operation_aborted) co_return;
        for (std::size_t taken = 1; !ec; ++taken) {
            set_cloexec(socket.native_handle());
            // Started behind the work already queued, as every connection's steps are.
            const auto conn_executor = socket.get_executor();
            auto conn = serve_connection(std::move(socket), serving);
            asio::co_spawn(conn_executor, std::move(conn), asio::detached);
            if (taken == accept_turn) break;
            socket = tcp::socket(asio::make_strand(executor));
            acceptor.accept(socket, ec);  // the listener is non-blocking: would_block once none waits
        }
        if (ec && ec != asio::error::would_block && ec != asio::error::try_again && !failed(ec)) {
            // Nothing could be taken off the queue: wait a little rather than spin.
            asio::steady_timer pause(executor, std::chrono::milliseconds(50));
            auto wait = pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
            co_await std::move(wait);
        }
        // Every handler queued meanwhile runs before the next turn: the requests of the
        // connections already served, and the first steps of those just taken.
        auto turn = asio::post(executor, asio::use_awaitable);
        co_await std::move(turn);
    }
}

asio::awaitable<void> run_host_server(tcp::endpoint endpoint, SharedState state) {
    const auto executor = co_await asio::this_coro::executor;
    tcp::acceptor acceptor(executor);
    if (const auto ec = open_host_listener(acceptor, endpoint)) {
        log::get("quorvex_core")->error("host server stopped: {}", ec.message());
        co_return;
    }
    log::get("quorvex_core::server")
        ->info("host server listening on http://{}:{}", endpoint.address().to_string(), endpoint.port());
    auto serve = serve_host_listener(std::move(acceptor), std::move(state));
    co_await std::move(serve);
}

}  // namespace quorvex
