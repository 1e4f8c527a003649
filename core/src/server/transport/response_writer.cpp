#include "server/transport/response_writer.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <string_view>

#include <boost/asio/redirect_error.hpp>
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

namespace {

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

// A body of pieces, some of them shared with other replies, handed out a batch at a time
// as they lie: never joined or copied, each batch written in one gather.
struct PiecedBodyType {
    using value_type = PiecedBody;

    static std::uint64_t size(const value_type& body) { return body.size(); }

    static constexpr std::size_t batch_pieces = 16;
    static constexpr std::size_t batch_bytes = 64 * 1024;

    struct Batch {
        std::array<asio::const_buffer, batch_pieces> parts;
        std::size_t count = 0;
        const asio::const_buffer* begin() const { return parts.data(); }
        const asio::const_buffer* end() const { return parts.data() + count; }
    };

    class writer {
    public:
        using const_buffers_type = Batch;

        template <bool isRequest, class Fields>
        writer(http::header<isRequest, Fields>&, const value_type& body) : body_(body) {}

        void init(error_code& ec) { ec = {}; }

        // Up to `batch_pieces` pieces and `batch_bytes` bytes; a longer piece goes in parts.
        boost::optional<std::pair<const_buffers_type, bool>> get(error_code& ec) {
            ec = {};
            Batch batch;
            std::size_t bytes = 0;
            while (next_ < body_.piece_count() && batch.count < batch_pieces && bytes < batch_bytes) {
                const std::string_view piece = body_.piece(next_);
                const std::size_t n = std::min(piece.size() - offset_, batch_bytes - bytes);
                batch.parts[batch.count++] = asio::const_buffer(piece.data() + offset_, n);
                bytes += n;
                offset_ += n;
                if (offset_ == piece.size()) {
                    ++next_;
                    offset_ = 0;
                }
            }
            if (batch.count == 0) return boost::none;
            return {{batch, next_ < body_.piece_count()}};
        }

    private:
        const value_type& body_;
        std::size_t next_ = 0;    // the piece
        std::size_t offset_ = 0;  // within it
    };
};

template <class Body>
void fill_header(http::response<Body>& res, const HttpResponse& r, unsigned version, bool keep_alive) {
    res.version(version);
    res.result(r.status);
    for (const auto& [name, value] : r.headers) res.insert(name, value);
    res.keep_alive(keep_alive);
}

// Writes a piece at a time, each given `timeout` to get anywhere: a peer that stops
// reading loses its connection, one that reads slowly but steadily gets all of it. With a
// watch, each piece taken counts as the response moving.
template <class Message>
asio::awaitable<error_code> write_message(beast::tcp_stream& stream, Message& message,
                                          std::chrono::steady_clock::duration timeout, ReplyWatch* watch = nullptr) {
    http::serializer<false, typename Message::body_type, typename Message::fields_type> serializer(message);
    error_code ec;
    while (!ec && !serializer.is_done()) {
        stream.expires_after(timeout);
        auto op = http::async_write_some(stream, serializer, asio::redirect_error(asio::use_awaitable, ec));
        co_await std::move(op);
        if (!ec && watch) watch->moved();
    }
    stream.expires_never();
    co_return ec;
}

// Writes `res` as a reply of `bytes` that `watch` follows from its first byte.
template <class Body>
asio::awaitable<error_code> write_watched(Connection& conn, http::response<Body>& res, std::uint64_t bytes,
                                          Standing moving, Standing stalled,
                                          std::optional<Admission::Reply>& claim) {
    ReplyWatch& watch = conn.watch();
    watch.begin(moving, stalled, std::move(claim), bytes);
    auto op = write_message(conn.stream, res, conn.serving->limits.write_timeout, &watch);
    error_code ec = co_await std::move(op);
    co_return ec;
}

asio::awaitable<error_code> send(Connection& conn, HttpResponse r, bool head, unsigned version, bool keep_alive,
                                 Standing moving, Standing stalled, std::optional<Admission::Reply> claim) {
    const bool no_content = r.status == 204 || r.status == 304 || r.status < 200;
    if (head || no_content) {
        http::response<http::empty_body> res;
        fill_header(res, r, version, keep_alive);
        if (!no_content)
            res.content_length(r.file ? r.file->length : r.pieces ? r.pieces->size() : r.content().size());
        auto op = write_watched(conn, res, 0, moving, stalled, claim);
        error_code ec = co_await std::move(op);
        co_return ec;
    }
    if (r.file) {
        // The file's descriptor takes a place among the connections, or the answer is 503.
        const auto slot = conn.serving->admission->reserve();
        Fd fd(slot ? ::open(r.file->path.c_str(), O_RDONLY | O_CLOEXEC) : -1);
        if (fd.get() >= 0) {
            http::response<FileSliceBody> res;
            fill_header(res, r, version, keep_alive);
            res.body().fd = std::move(fd);
            res.body().offset = r.file->offset;
            res.body().length = r.file->length;
            res.content_length(r.file->length);
            auto op = write_watched(conn, res, r.file->length, moving, stalled, claim);
            error_code ec = co_await std::move(op);
            co_return ec;
        }
        if (!slot || errno == EMFILE || errno == ENFILE) {
            // Out of descriptors for a moment: the file is there, so not a 404.
            r = ApiError::busy().response();
        } else {
            // Gone between the look-up and now: as if it had never been there.
            r = HttpResponse::empty(404);
        }
        add_cors_headers(r);
    }
    if (r.pieces) {
        http::response<PiecedBodyType> res;
        fill_header(res, r, version, keep_alive);
        res.body() = std::move(*r.pieces);
        res.content_length(res.body().size());
        auto op = write_watched(conn, res, res.body().size(), moving, stalled, claim);
        error_code ec = co_await std::move(op);
        co_return ec;
    }
    if (r.static_body) {
        // Every response shares the one copy.
        http::response<http::span_body<const char>> res;
        fill_header(res, r, version, keep_alive);
        res.body() = beast::span<const char>(r.static_body->data(), r.static_body->size());
        res.prepare_payload();
        auto op = write_watched(conn, res, r.static_body->size(), moving, stalled, claim);
        error_code ec = co_await std::move(op);
        co_return ec;
    }
    http::response<http::string_body> res;
    fill_header(res, r, version, keep_alive);
    res.body() = std::move(r.body);
    res.prepare_payload();
    auto op = write_watched(conn, res, res.body().size(), moving, stalled, claim);
    error_code ec = co_await std::move(op);
    co_return ec;
}

// Sends the response and hands what the kernel holds of it to the watch: the connection
// stands as `then` once the peer has taken it all. One that failed is watched no more.
asio::awaitable<error_code> send_watched(Connection& conn, HttpResponse r, bool head, unsigned version,
                                         bool keep_alive, Standing moving, Standing stalled,
                                         std::optional<Admission::Reply> claim) {
    auto op = send(conn, std::move(r), head, version, keep_alive, moving, stalled, std::move(claim));
    const error_code ec = co_await std::move(op);
    if (ec)
        conn.watch().stop();
    else
        conn.watch().written(keep_alive ? Standing::idle : Standing::closing);
    co_return ec;
}

}  // namespace

asio::awaitable<error_code> send_response(Connection& conn, HttpResponse r, bool head, unsigned version,
                                          bool keep_alive, std::optional<Admission::Reply> claim) {
    const Standing moving = claim ? Standing::reply : Standing::reply_anonymous;
    auto op = send_watched(conn, std::move(r), head, version, keep_alive, moving, Standing::reply_stalled,
                           std::move(claim));
    error_code ec = co_await std::move(op);
    co_return ec;
}

asio::awaitable<error_code> send_refusal(Connection& conn, HttpResponse r) {
    // A refusal is the first to go should room be needed, however it moves.
    auto op = send_watched(conn, std::move(r), false, 11, false, Standing::closing, Standing::closing, std::nullopt);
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

}  // namespace quorvex
