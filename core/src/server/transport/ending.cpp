#include "server/transport/ending.hpp"

#include <linux/sockios.h>
#include <sys/ioctl.h>

#include <array>
#include <chrono>
#include <memory>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>

#include "server/transport/connection.hpp"

namespace quorvex {

namespace {

// After a last answer the peer may still be sending; reading what is left for a moment lets
// it see the answer instead of a reset.
constexpr auto read_off_time = std::chrono::seconds(2);
constexpr std::size_t read_off_bytes = 8 * 1024 * 1024;
// What the bytes read off go into, for the moment only: they are thrown away.
constexpr std::size_t read_off_sink = 4 * 1024;

// Reads off what the peer still sends until it ends its side, has sent the most read off or
// `until` comes. False when the peer is gone meanwhile, or the connection was cut. The
// stream's own expiry would close the socket gracefully and leave what is unsent to the
// kernel for minutes, so a timer of its own ends the reading; it shares the connection's
// strand.
asio::awaitable<bool> read_off(beast::tcp_stream& stream, std::chrono::steady_clock::time_point until) {
    stream.expires_never();
    asio::steady_timer timer(stream.get_executor());
    timer.expires_at(until);
    enum class Reading { on, moment_over, done };
    const auto reading = std::make_shared<Reading>(Reading::on);
    timer.async_wait([reading, &socket = stream.socket()](error_code e) {
        if (e || *reading != Reading::on) return;
        *reading = Reading::moment_over;
        error_code ignored;
        socket.cancel(ignored);
    });
    const auto sink = std::make_unique<std::array<char, read_off_sink>>();
    std::size_t total = 0;
    error_code ec;
    while (total < read_off_bytes) {
        auto op = stream.async_read_some(asio::buffer(*sink), asio::redirect_error(asio::use_awaitable, ec));
        total += co_await std::move(op);
        if (ec) break;
    }
    const bool over = *reading == Reading::moment_over;
    *reading = Reading::done;
    co_return !ec || ec == asio::error::eof || over;
}

void close_now(Connection& conn, bool drop) {
    if (conn.reply_watch) conn.reply_watch->stop();
    if (drop) drop_unsent(conn.stream.socket());
    conn.stream.close();
}

}  // namespace

asio::awaitable<void> end_connection(Connection& conn, Ending how) {
    bool taken = false;
    if (how != Ending::cut) {
        // The connection is the first to go should room be needed, once its reply is taken.
        ReplyWatch* watch = conn.reply_watch.get();
        if (watch)
            watch->written(Standing::closing);
        else
            conn.place->set(Standing::closing);
        error_code ec;
        conn.stream.socket().shutdown(asio::ip::tcp::socket::shutdown_send, ec);
        const auto moment = std::chrono::steady_clock::now() + read_off_time;
        bool read = false;
        if (!ec) {
            auto op = read_off(conn.stream, moment);
            read = co_await std::move(op);
        }
        taken = read && !watch;
        if (read && watch) {
            // A refusal's tail has the rest of the moment; a reply's, its pace.
            auto wait = watch->taken(how == Ending::refused ? std::optional(moment) : std::nullopt);
            taken = co_await std::move(wait);
        }
    }
    // Out of the table before its descriptor goes, so no choice asks the kernel about it.
    conn.place.reset();
    close_now(conn, !taken);
}

void cut_connection(Connection& conn) { close_now(conn, true); }

int queued_for_peer(asio::ip::tcp::socket& socket) {
    int queued = 0;
    if (!socket.is_open() || ::ioctl(socket.native_handle(), SIOCOUTQ, &queued) != 0) return 0;
    return queued;
}

void reset_on_close(asio::ip::tcp::socket& socket, bool reset) {
    error_code ignored;
    socket.set_option(asio::ip::tcp::socket::linger(reset, 0), ignored);
}

bool drop_unsent(asio::ip::tcp::socket& socket) {
    if (queued_for_peer(socket) <= 1) return false;
    reset_on_close(socket, true);
    return true;
}

}  // namespace quorvex
