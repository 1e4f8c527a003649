#include "server/transport/response_writer.hpp"

#include <fcntl.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/span_body.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "lib/fd.hpp"
#include "server/routes/api.hpp"
#include "server/routes/router.hpp"

namespace quorvex {

namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// After answering with "connection: close" the client may still be sending; reading
// what is left for a moment lets it see the answer instead of a reset.
constexpr auto linger_timeout = std::chrono::seconds(2);
constexpr std::size_t linger_bytes = 8 * 1024 * 1024;

// A byte range of an open file as a response body, read with pread as it is sent. A piece
// waits here while the peer does not take it, so it is kept small.
struct FileSliceBody {
    struct value_type {
        Fd fd;
        std::uint64_t offset = 0;
        std::uint64_t length = 0;
    };

    static std::uint64_t size(const value_type& body) { return body.length; }

    class writer {
    public:
        using const_buffers_type = asio::const_buffer;

        template <bool isRequest, class Fields>
        writer(http::header<isRequest, Fields>&, value_type& body) : body_(body), next_(body.offset) {}

        void init(error_code& ec) { ec = {}; }

        boost::optional<std::pair<const_buffers_type, bool>> get(error_code& ec) {
            const std::uint64_t end = body_.offset + body_.length;
            if (next_ >= end) {
                ec = {};
                return boost::none;
            }
            const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(end - next_, buffer_.size()));
            const ssize_t n = ::pread(body_.fd.get(), buffer_.data(), want, static_cast<off_t>(next_));
            if (n < 0) {
                ec = error_code(errno, boost::system::system_category());
                return boost::none;
            }
            if (n == 0) {  // the file shrank since it was looked at
                ec = http::error::short_read;
                return boost::none;
            }
            next_ += static_cast<std::uint64_t>(n);
            ec = {};
            return {{asio::const_buffer(buffer_.data(), static_cast<std::size_t>(n)), next_ < end}};
        }

    private:
        value_type& body_;
        std::uint64_t next_;
        std::array<char, 16 * 1024> buffer_{};
    };
};

template <class Body>
void fill_header(http::response<Body>& res, const HttpResponse& r, unsigned version, bool keep_alive) {
    res.version(version);
    res.result(r.status);
    for (const auto& [name, value] : r.headers) res.insert(name, value);
    res.keep_alive(keep_alive);
}

void arm(const std::shared_ptr<ReplyWatch>& watch, std::chrono::steady_clock::time_point at) {
    const std::uint64_t wait = ++watch->waits;
    watch->armed = wait;
    watch->timer.expires_at(at);
    watch->timer.async_wait([watch, wait](error_code ec) {
        if (ec || wait != watch->armed || !watch->place) return;
        watch->armed = 0;
        const auto now = std::chrono::steady_clock::now();
        if (now < watch->deadline && now - watch->last_moved < watch->stall) {
            arm(watch, std::min(watch->last_moved + watch->stall, watch->deadline));
            return;
        }
        watch->place->set(Standing::reply_stalled);
    });
}

// A connection that ends while its response is being written is reset, so the kernel drops
// at once what it still held of the response for a peer that was not reading.
void drop_unsent_on_close(beast::tcp_stream& stream, bool drop) {
    error_code ignored;
    stream.socket().set_option(tcp::socket::linger(drop, 0), ignored);
}

void reply_begins(const std::shared_ptr<ReplyWatch>& watch, const ServerLimits& limits, std::uint64_t bytes) {
    const auto now = std::chrono::steady_clock::now();
    watch->stall = limits.reply_stall_timeout;
    watch->deadline = now + limits.reply_grace +
                      std::chrono::seconds(bytes / std::max<std::size_t>(limits.reply_pace, 1));
    watch->last_moved = now;
    watch->place->set(watch->moving);
    arm(watch, std::min(now + watch->stall, watch->deadline));
}

void reply_moved(const std::shared_ptr<ReplyWatch>& watch) {
    const auto now = std::chrono::steady_clock::now();
    watch->last_moved = now;
    if (now >= watch->deadline) {
        watch->place->set(Standing::reply_stalled);
        return;
    }
    watch->place->set(watch->moving);
    if (!watch->armed) arm(watch, std::min(now + watch->stall, watch->deadline));
}

void reply_ends(const std::shared_ptr<ReplyWatch>& watch) {
    watch->place = nullptr;
    watch->armed = 0;
    watch->timer.cancel();
}

// Writes a piece at a time, each given `timeout` to get anywhere: a peer that stops
// reading loses its connection, one that reads slowly but steadily gets all of it. With a
// watch, each piece taken counts as the response moving.
template <class Message>
asio::awaitable<error_code> write_message(beast::tcp_stream& stream, Message& message,
                                          std::chrono::steady_clock::duration timeout,
                                          std::shared_ptr<ReplyWatch> watch = nullptr) {
    http::serializer<false, typename Message::body_type, typename Message::fields_type> serializer(message);
    error_code ec;
    if (watch) drop_unsent_on_close(stream, true);
    while (!ec && !serializer.is_done()) {
        stream.expires_after(timeout);
        auto op = http::async_write_some(stream, serializer, asio::redirect_error(asio::use_awaitable, ec));
        co_await std::move(op);
        if (!ec && watch) reply_moved(watch);
    }
    stream.expires_never();
    if (watch && !ec) drop_unsent_on_close(stream, false);
    co_return ec;
}

}  // namespace

// Writes the answer; a HEAD request (or a status without content) gets the header only.
// With a watch, the connection's standing follows the response (reply_begins), and a
// file's descriptor is counted in `admission` while it is open.
asio::awaitable<error_code> send_response(beast::tcp_stream& stream, HttpResponse r, bool head, unsigned version,
                                          bool keep_alive, const ServerLimits& limits,
                                          std::shared_ptr<ReplyWatch> watch, Admission* admission) {
    const auto timeout = limits.write_timeout;
    const bool no_content = r.status == 204 || r.status == 304 || r.status < 200;
    struct Ends {
        const std::shared_ptr<ReplyWatch>& watch;
        ~Ends() {
            if (watch) reply_ends(watch);
        }
    } ends{watch};
    if (head || no_content) {
        http::response<http::empty_body> res;
        fill_header(res, r, version, keep_alive);
        if (!no_content) res.content_length(r.file ? r.file->length : r.content().size());
        if (watch) reply_begins(watch, limits, 0);
        auto op = write_message(stream, res, timeout, watch);
        error_code ec = co_await std::move(op);
        co_return ec;
    }
    if (r.file) {
        // The file's descriptor takes a place among the connections, or the answer is 503.
        const auto slot = admission ? admission->reserve() : std::nullopt;
        Fd fd(!admission || slot ? ::open(r.file->path.c_str(), O_RDONLY | O_CLOEXEC) : -1);
        if (fd.get() >= 0) {
            http::response<FileSliceBody> res;
            fill_header(res, r, version, keep_alive);
            res.body().fd = std::move(fd);
            res.body().offset = r.file->offset;
            res.body().length = r.file->length;
            res.content_length(r.file->length);
            if (watch) reply_begins(watch, limits, r.file->length);
            auto op = write_message(stream, res, timeout, watch);
            error_code ec = co_await std::move(op);
            co_return ec;
        }
        if ((admission && !slot) || errno == EMFILE || errno == ENFILE) {
            // Out of descriptors for a moment: the file is there, so not a 404.
            r = ApiError::busy().response();
        } else {
            // Gone between the look-up and now: as if it had never been there.
            r = HttpResponse::empty(404);
        }
        add_cors_headers(r);
    }
    if (r.static_body) {
        // Every response shares the one copy.
        http::response<http::span_body<const char>> res;
        fill_header(res, r, version, keep_alive);
        res.body() = beast::span<const char>(r.static_body->data(), r.static_body->size());
        res.prepare_payload();
        if (watch) reply_begins(watch, limits, r.static_body->size());
        auto op = write_message(stream, res, timeout, watch);
        error_code ec = co_await std::move(op);
        co_return ec;
    }
    http::response<http::string_body> res;
    fill_header(res, r, version, keep_alive);
    res.body() = std::move(r.body);
    res.prepare_payload();
    if (watch) reply_begins(watch, limits, res.body().size());
    auto op = write_message(stream, res, timeout, watch);
    error_code ec = co_await std::move(op);
    co_return ec;
}

asio::awaitable<error_code> send_continue(beast::tcp_stream& stream, unsigned version,
                                          std::chrono::steady_clock::duration timeout) {
    http::response<http::empty_body> go_on{http::status::continue_, version};
    auto op = write_message(stream, go_on, timeout);
    error_code ec = co_await std::move(op);
    co_return ec;
}

// What a closing connection reads off into, for the moment it drains only: the bytes are
// thrown away, so it is small.
constexpr std::size_t drain_sink_bytes = 4 * 1024;

namespace {

// Bytes sent or queued and not yet acknowledged; a FIN sent counts as one.
int unacknowledged(tcp::socket& socket) {
    int queued = 0;
    if (!socket.is_open() || ::ioctl(socket.native_handle(), SIOCOUTQ, &queued) != 0) return 0;
    return queued;
}

// How often a closing connection whose peer has ended its side looks whether its reply is taken.
constexpr auto drain_poll = std::chrono::milliseconds(20);

}  // namespace

bool drop_unsent(tcp::socket& socket) {
    if (unacknowledged(socket) <= 1) return false;
    error_code ignored;
    socket.set_option(tcp::socket::linger(true, 0), ignored);
    return true;
}

// Ends the connection: stop sending, read off what the client may still send, close. What
// the peer has not taken by then goes with it. The stream's own expiry would close the
// socket gracefully and leave that to the kernel for minutes, so a timer of its own ends the
// wait; it shares the connection's strand.
asio::awaitable<void> close_connection(beast::tcp_stream& stream) {
    error_code ec;
    stream.socket().shutdown(tcp::socket::shutdown_send, ec);
    if (!ec) {
        stream.expires_never();
        asio::steady_timer timer(stream.get_executor());
        timer.expires_after(linger_timeout);
        const auto draining = std::make_shared<bool>(true);
        timer.async_wait([draining, &socket = stream.socket()](error_code e) {
            if (e || !*draining) return;
            drop_unsent(socket);
            error_code ignored;
            socket.cancel(ignored);
        });
        const auto sink = std::make_unique<std::array<char, drain_sink_bytes>>();
        std::size_t total = 0;
        while (total < linger_bytes) {
            auto op = stream.async_read_some(asio::buffer(*sink), asio::redirect_error(asio::use_awaitable, ec));
            total += co_await std::move(op);
            if (ec) break;
        }
        // A peer that ended its side may still be reading: until the same time is up, it
        // gets to take what was sent.
        if (ec == asio::error::eof) {
            const auto until = timer.expiry();
            asio::steady_timer pause(stream.get_executor());
            while (unacknowledged(stream.socket()) > 1 && std::chrono::steady_clock::now() < until) {
                pause.expires_after(drain_poll);
                auto wait = pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
                co_await std::move(wait);
            }
        }
        *draining = false;
    }
    drop_unsent(stream.socket());
    stream.socket().close(ec);
}

}  // namespace quorvex
