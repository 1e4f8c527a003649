#include "server/server.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <exception>
#include <limits>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/span_body.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "lib/fd.hpp"
#include "lib/log.hpp"
#include "platform/platform.hpp"
#include "server/api.hpp"
#include "server/live.hpp"
#include "state.hpp"
#include "server/router.hpp"

namespace quorvex {

namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using beast::error_code;

namespace {

// After answering with "connection: close" the client may still be sending; reading
// what is left for a moment lets it see the answer instead of a reset.
constexpr auto linger_timeout = std::chrono::seconds(2);
constexpr std::size_t linger_bytes = 8 * 1024 * 1024;

void set_cloexec(int fd) {
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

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

bool is_parse_error(const error_code& ec) {
    if (ec.category() != http::make_error_code(http::error::end_of_stream).category()) return false;
    return ec != http::error::end_of_stream && ec != http::error::partial_message && ec != http::error::need_more &&
           ec != http::error::need_buffer && ec != http::error::short_read;
}

template <class Body>
void fill_header(http::response<Body>& res, const HttpResponse& r, unsigned version, bool keep_alive) {
    res.version(version);
    res.result(r.status);
    for (const auto& [name, value] : r.headers) res.insert(name, value);
    res.keep_alive(keep_alive);
}

// While a response is written, its connection stands as moving, or as stalled once the peer
// has taken nothing for the stall timeout or the response has fallen behind its pace; the
// next piece taken within the pace moves it again. One a connection, made with its first
// response; one timer, armed once and moved on when it fires, so a piece costs no timer work.
struct ReplyWatch {
    explicit ReplyWatch(const asio::any_io_executor& executor) : timer(executor) {}
    asio::steady_timer timer;
    // On the connection's strand, as the timer's handler.
    Admission::Place* place = nullptr;  // while a response is written
    Standing moving = Standing::reply;
    std::chrono::steady_clock::duration stall{};
    std::chrono::steady_clock::time_point deadline, last_moved;
    std::uint64_t armed = 0;  // the wait in flight, if any: a later one makes it stale
    std::uint64_t waits = 0;
};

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

HttpResponse host_busy() { return ApiError::busy().response(); }

// Writes the answer; a HEAD request (or a status without content) gets the header only.
// With a watch, the connection's standing follows the response (reply_begins), and a
// file's descriptor is counted in `admission` while it is open.
asio::awaitable<error_code> send_response(beast::tcp_stream& stream, HttpResponse r, bool head, unsigned version,
                                          bool keep_alive, const ServerLimits& limits,
                                          std::shared_ptr<ReplyWatch> watch = nullptr,
                                          Admission* admission = nullptr) {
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
            r = host_busy();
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

// What a closing connection reads off into, for the moment it drains only: the bytes are
// thrown away, so it is small.
constexpr std::size_t drain_sink_bytes = 4 * 1024;

// Ends the connection: stop sending, read off what the client may still send, close.
asio::awaitable<void> close_connection(beast::tcp_stream& stream) {
    error_code ec;
    stream.socket().shutdown(tcp::socket::shutdown_send, ec);
    if (!ec) {
        stream.expires_after(linger_timeout);
        const auto sink = std::make_unique<std::array<char, drain_sink_bytes>>();
        std::size_t total = 0;
        while (total < linger_bytes) {
            auto op = stream.async_read_some(asio::buffer(*sink), asio::redirect_error(asio::use_awaitable, ec));
            total += co_await std::move(op);
            if (ec) break;
        }
    }
    stream.socket().close(ec);
}

// A request body as a string that grows with the bytes that arrive, rather than reserving
// at once what the head declares.
struct ArrivedBody {
    using value_type = std::string;

    class reader {
    public:
        template <bool isRequest, class Fields>
        reader(http::header<isRequest, Fields>&, value_type& body) : body_(body) {}

        void init(const boost::optional<std::uint64_t>&, error_code& ec) { ec = {}; }

        template <class ConstBufferSequence>
        std::size_t put(const ConstBufferSequence& buffers, error_code& ec) {
            std::size_t n = 0;
            for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
                const asio::const_buffer part(*it);
                body_.append(static_cast<const char*>(part.data()), part.size());
                n += part.size();
            }
            ec = {};
            return n;
        }

        void finish(error_code& ec) { ec = {}; }

    private:
        value_type& body_;
    };
};

using RequestParser = http::request_parser<ArrivedBody>;

// Everything but the body.
HttpRequest request_head(const http::request_header<>& req) {
    HttpRequest r;
    r.method = std::string(req.method_string());
    r.target = std::string(req.target());
    r.path = std::string(target_path(r.target));
    for (const auto& field : req) r.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    return r;
}

// Whom a token of this run in the request charges (HostState::body_payer); nobody without one.
std::optional<std::string> payer_of(const HostState& state, const HttpRequest& request) {
    const auto token = session_token_from_headers(request.headers);
    return token ? state.body_payer(*token) : std::nullopt;
}

// What every connection of one listener shares.
struct Serving {
    Serving(SharedState s, const ServerLimits& l)
        : state(std::move(s)), limits(l),
          admission(std::make_shared<Admission>(
              l, l.max_connections ? l.max_connections : connection_cap_for(platform::open_file_limit()))) {}
    const SharedState state;
    const ServerLimits limits;
    // Shared with every connection's place, which a live socket may keep past the listener.
    const std::shared_ptr<Admission> admission;
};

// The peer's address as the key of its shares (its bytes: no allocation for IPv4 or IPv6).
std::string address_key(const tcp::socket& socket) {
    error_code ec;
    const auto endpoint = socket.remote_endpoint(ec);
    if (ec) return {};
    const auto address = endpoint.address();
    if (address.is_v4()) {
        const auto bytes = address.to_v4().to_bytes();
        return std::string(bytes.begin(), bytes.end());
    }
    const auto bytes = address.to_v6().to_bytes();
    return std::string(bytes.begin(), bytes.end());
}

// Hands what the buffer holds to the parser, as far as it goes.
error_code feed(RequestParser& parser, beast::flat_buffer& buffer) {
    error_code ec;
    while (!parser.is_done() && buffer.size() > 0) {
        const std::size_t used = parser.put(buffer.data(), ec);
        buffer.consume(used);
        if (ec == http::error::need_more) return {};
        if (ec) return ec;
        if (used == 0) break;
    }
    return {};
}

// Reads what the kernel already holds for the connection, `at_most` bytes of it, without
// waiting.
error_code take_available(beast::tcp_stream& stream, beast::flat_buffer& buffer, std::size_t at_most) {
    error_code ec;
    const std::size_t n = std::min(stream.socket().available(ec), at_most);
    if (ec || n == 0) return ec;
    buffer.commit(stream.socket().read_some(buffer.prepare(n), ec));
    if (ec == asio::error::would_block || ec == asio::error::try_again) ec = {};
    return ec;
}

// Waits up to `timeout` for the peer's next byte, holding no buffer meanwhile, and puts it
// in the buffer.
asio::awaitable<error_code> await_byte(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                       std::chrono::steady_clock::duration timeout) {
    char byte = 0;
    error_code ec;
    stream.expires_after(timeout);
    auto op = stream.async_read_some(asio::buffer(&byte, 1), asio::redirect_error(asio::use_awaitable, ec));
    const std::size_t n = co_await std::move(op);
    stream.expires_never();
    if (!ec) buffer.commit(asio::buffer_copy(buffer.prepare(n), asio::buffer(&byte, n)));
    co_return ec;
}

// The live channel's entry: a GET "/v2/live" that is a valid WebSocket upgrade takes the
// connection over on a task of its own, so nothing of the HTTP side stays with the socket.
void hand_over_to_live(beast::tcp_stream stream, http::request_header<> head, Admission::Place place,
                       const Serving& serving) {
    stream.expires_never();
    const auto executor = stream.get_executor();
    place.on_shed(nullptr);  // the live socket says how it is closed
    auto op = live_socket(std::move(stream), http::request<http::empty_body>(std::move(head)), serving.state,
                          serving.limits.live, std::move(place));
    asio::co_spawn(executor, std::move(op), asio::detached);
}

// One connection between requests: just the stream, its buffer, whom it is from and its
// place among the host's connections, so an idle keep-alive connection costs little.
struct Connection {
    Connection(tcp::socket socket, std::shared_ptr<Serving> s)
        : address(address_key(socket)), stream(std::move(socket)), serving(std::move(s)) {}
    ~Connection() {
        if (reply_watch) reply_watch->place = nullptr;
    }
    const std::string address;
    beast::tcp_stream stream;
    beast::flat_buffer buffer;
    const std::shared_ptr<Serving> serving;
    std::shared_ptr<ReplyWatch> reply_watch;  // made with the first response
    std::optional<Admission::Place> place;  // last, so it is left before the stream goes
};

// What the connection does after a request: wait for the next, close at once, answer a
// refusal and close, close after reading off what the peer still sends, or nothing (the
// live channel has it).
enum class Next { more, close, refuse, drain, handed_over };

// A parsed field costs Beast about this much beside its bytes.
constexpr std::size_t field_overhead = 80;

// Reads a head whole before parsing it, so an unfinished head never has a parsed form, and
// holds it to the head limits. Most heads are here whole by now, however busy the host is;
// only one still waiting for its peer stands as an unfinished head. `form` is what the
// parsed head holds; when a body follows, the buffer keeps only what came after the head.
asio::awaitable<error_code> read_head(Connection& conn, RequestParser& parser, std::size_t& form) {
    beast::tcp_stream& stream = conn.stream;
    beast::flat_buffer& buffer = conn.buffer;
    const ServerLimits& limits = conn.serving->limits;
    const auto deadline = std::chrono::steady_clock::now() + limits.head_timeout;
    constexpr std::string_view head_end = "\r\n\r\n";
    std::size_t searched = 0;
    std::size_t length = 0;
    bool waited = false;
    for (;;) {
        // One byte past the limit, so an over-long head is seen as one.
        const std::size_t room = limits.head_limit + 1 > buffer.size() ? limits.head_limit + 1 - buffer.size() : 0;
        if (const error_code ec = take_available(stream, buffer, room)) co_return ec;
        const auto data = buffer.data();
        const std::string_view bytes(static_cast<const char*>(data.data()), data.size());
        const auto end = bytes.find(head_end, searched > 3 ? searched - 3 : 0);
        if (end != std::string_view::npos) {
            length = end + head_end.size();
            break;
        }
        if (bytes.size() > limits.head_limit) co_return http::error::header_limit;
        searched = bytes.size();
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) co_return beast::error::timeout;
        if (!waited) {
            conn.place->set(Standing::head);
            waited = true;
        }
        auto wait = await_byte(stream, buffer, deadline - now);
        if (const error_code ec = co_await std::move(wait)) co_return ec;
    }
    if (waited) conn.place->set(Standing::busy);
    if (length > limits.head_limit) co_return http::error::header_limit;
    const std::string_view head(static_cast<const char*>(buffer.data().data()), length);
    // Each line but the request line and the blank one is a field.
    std::size_t lines = 0;
    for (std::size_t at = head.find("\r\n"); at != std::string_view::npos; at = head.find("\r\n", at + 2)) ++lines;
    const std::size_t fields = lines >= 2 ? lines - 2 : 0;
    if (fields > limits.head_fields) co_return http::error::header_limit;
    error_code ec;
    const std::size_t used = parser.put(asio::buffer(head.data(), head.size()), ec);
    if (ec) co_return ec;
    buffer.consume(used);
    if (!parser.is_header_done()) co_return http::error::bad_version;  // not a head after all
    if (!parser.is_done()) buffer.shrink_to_fit();
    form = length + fields * field_overhead;
    co_return error_code{};
}

// A body is read in pieces of at most this many bytes, each counted before it is read.
constexpr std::size_t body_piece = 64 * 1024;

enum class BodyEnd { whole, busy, failed };

// Reads the rest of the body. A request that is small in all (its parsed head and declared
// length) is read as it comes, outside the budget. Another is charged its parsed head and
// what came with it at once, and is turned away (busy) if its payer has no room for them;
// the share then grows with the bytes that arrive, before they are read, so a peer that
// only declares a length holds nothing. A body that stops sending, or falls behind a fair
// pace, loses its request. `ec` says why it failed.
asio::awaitable<BodyEnd> read_body(Connection& conn, RequestParser& parser, RequestBudget::Share& share,
                                   std::size_t head_form, error_code& ec) {
    beast::tcp_stream& stream = conn.stream;
    beast::flat_buffer& buffer = conn.buffer;
    const ServerLimits& limits = conn.serving->limits;
    const auto length = parser.content_length();
    const auto declared = length.value_or(max_body_bytes);
    const auto deadline = std::chrono::steady_clock::now() + limits.body_grace +
                          std::chrono::seconds(declared / std::max<std::size_t>(limits.body_pace, 1));
    const bool small = length && head_form + *length <= limits.small_request;
    RequestBudget* budget = small ? nullptr : &share.budget();
    // Held already: counted at once, never waited for.
    if (budget && !budget->charge(share, head_form + buffer.capacity())) co_return BodyEnd::busy;
    const std::size_t piece = small ? limits.small_request : body_piece;
    std::size_t to_count = 0;
    std::size_t to_read = 0;
    for (;;) {
        if (budget && to_count > 0 && !budget->try_grow(share, to_count)) {
            // Waiting for room is no work of the host's: at the cap it goes as a stalled body
            // does, or a payer's many waiters could keep every newcomer out.
            conn.place->set(Standing::stalled);
            auto op = budget->grow(share, to_count, limits.budget_wait);
            const bool room = co_await std::move(op);
            conn.place->set(Standing::busy);
            if (!room) co_return BodyEnd::busy;
        }
        // Counted already, and in the kernel already, so this read does not wait.
        if (to_read > 0 && (ec = take_available(stream, buffer, to_read))) co_return BodyEnd::failed;
        ec = feed(parser, buffer);
        if (ec) co_return BodyEnd::failed;
        if (parser.is_done()) co_return BodyEnd::whole;

        // Wait for more without holding anything for it: one byte, then what else is there.
        std::size_t available = stream.socket().available(ec);
        if (ec) co_return BodyEnd::failed;
        to_count = 0;
        if (available == 0) {
            const auto now = std::chrono::steady_clock::now();
            if (now >= deadline) {
                ec = beast::error::timeout;
                co_return BodyEnd::failed;
            }
            if (buffer.size() == 0) buffer.shrink_to_fit();
            // A small body costs what a head does, and one address keeps as few of them.
            conn.place->set(small ? Standing::head : Standing::stalled);
            auto wait = await_byte(stream, buffer, std::min(limits.body_stall_timeout, deadline - now));
            ec = co_await std::move(wait);
            conn.place->set(Standing::busy);
            if (ec) co_return BodyEnd::failed;
            to_count = 1;
            available = stream.socket().available(ec);
            if (ec) co_return BodyEnd::failed;
        }
        to_read = std::min(available, piece);
        to_count += to_read;
    }
}

// One request, from its first byte (already in the buffer) to its answer. A refusal is
// left in `refusal` for the connection to send once this frame, its parser and its share
// are gone.
asio::awaitable<Next> serve_request(Connection& conn, std::unique_ptr<HttpResponse>& refusal) {
    beast::tcp_stream& stream = conn.stream;
    Serving& serving = *conn.serving;
    const ServerLimits& limits = serving.limits;
    error_code ec;
    RequestParser parser;
    parser.header_limit(static_cast<std::uint32_t>(limits.head_limit));
    // Unlimited while the header is read, so a declared length over the limit is
    // judged below, after the headers: a JSON route's 415 comes before the 413.
    // (Not boost::none: Beast's header check takes any length to exceed that.)
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    std::optional<HttpResponse> type_refusal;
    std::optional<RequestBudget::Share> body_share;  // held until the request is handled
    // Whom a token of this run in the request charges; nothing for the rest. Looked up with
    // the head when a body follows, else once the request is whole.
    std::optional<std::string> payer;
    std::size_t head_form = 0;
    conn.place->set(Standing::busy);
    {
        auto op = read_head(conn, parser, head_form);
        ec = co_await std::move(op);
    }
    if (!ec && !parser.is_done()) {
        const HttpRequest head = request_head(parser.get());
        type_refusal = body_type_refusal(head);
        parser.body_limit(max_body_bytes);
        const auto length = parser.content_length();
        if (length && *length > max_body_bytes) {
            ec = http::error::body_limit;
        } else {
            payer = payer_of(*serving.state, head);
            body_share.emplace(serving.admission->open_body(payer, conn.address));
        }
    }
    if (!ec && !parser.is_done()) {
        // Clients that ask first get the go-ahead before sending the body.
        const auto expect = parser.get()[http::field::expect];
        if (iequals_ascii(std::string_view(expect.data(), expect.size()), "100-continue")) {
            http::response<http::empty_body> go_on{http::status::continue_, parser.get().version()};
            auto op = write_message(stream, go_on, limits.write_timeout);
            ec = co_await std::move(op);
            if (ec) co_return Next::close;
        }
        auto op = read_body(conn, parser, *body_share, head_form, ec);
        if (co_await std::move(op) == BodyEnd::busy) {
            refusal = std::make_unique<HttpResponse>(host_busy());
            co_return Next::refuse;
        }
    }
    if (ec) {
        // A client that went away or stalled gets no answer.
        // A body too large to read whole is not read on: the 415 it would get if it fit
        // goes out with "connection: close", as a 413 does.
        if (ec == http::error::body_limit && type_refusal)
            refusal = std::make_unique<HttpResponse>(std::move(*type_refusal));
        else if (ec == http::error::body_limit)
            refusal = std::make_unique<HttpResponse>(
                HttpResponse::text(413, "Failed to buffer the request body: length limit exceeded"));
        else if (ec == http::error::header_limit)
            refusal = std::make_unique<HttpResponse>(HttpResponse::empty(431));
        else if (is_parse_error(ec))
            refusal = std::make_unique<HttpResponse>(HttpResponse::empty(400));
        co_return refusal ? Next::refuse : Next::close;
    }

    auto req = parser.release();
    const unsigned version = req.version();
    const bool keep_alive = req.keep_alive();
    HttpRequest request = request_head(req);
    request.body = std::move(req.body());
    const bool head = request.method == "HEAD";

    if (request.method == "GET" && request.path == "/v2/live" && !live_upgrade_refusal(request)) {
        Admission::Place place = std::move(*conn.place);
        conn.place.reset();
        hand_over_to_live(std::move(stream), std::move(req.base()), std::move(place), serving);
        co_return Next::handed_over;
    }
    // The handler has its own copy; nothing of the request is held while the answer goes out.
    req = {};
    if (!body_share) payer = payer_of(*serving.state, request);  // a request without a body

    HttpResponse response;
    bool failed = false;
    try {
        auto op = route_request(serving.state, std::move(request));
        response = co_await std::move(op);
    } catch (const std::exception& e) {
        log::get("quorvex_core::server")->error("request failed: {}", e.what());
        failed = true;
    }
    if (failed) {
        response = HttpResponse::empty(500);
        add_cors_headers(response);
    }
    body_share.reset();
    type_refusal.reset();
    conn.buffer.shrink_to_fit();
    const bool stay = keep_alive && !failed;
    // A signed-in student's response is never closed for room while it moves, up to the
    // session's few; the rest stand as anonymous ones.
    const auto reply = payer ? serving.admission->reply_for(std::move(*payer)) : std::nullopt;
    if (!conn.reply_watch) {
        conn.reply_watch = std::make_shared<ReplyWatch>(stream.get_executor());
        // With its first response: the kernel holds at most this much of what waits for a
        // peer that does not read (a live socket, whose messages are small, is left alone).
        stream.socket().set_option(asio::socket_base::send_buffer_size(static_cast<int>(limits.send_buffer)), ec);
    }
    conn.reply_watch->place = &*conn.place;
    conn.reply_watch->moving = reply ? Standing::reply : Standing::reply_anonymous;
    auto send = send_response(stream, std::move(response), head, version, stay, limits, conn.reply_watch,
                              serving.admission.get());
    ec = co_await std::move(send);
    if (ec) co_return Next::close;
    co_return stay ? Next::more : Next::drain;
}

asio::awaitable<void> serve_connection(tcp::socket socket, std::shared_ptr<Serving> serving) {
    Connection conn(std::move(socket), std::move(serving));
    Admission& admission = *conn.serving->admission;
    conn.place = admission.admit(conn.address, conn.stream.get_executor(), [&conn] { conn.stream.close(); });
    if (!conn.place) {
        error_code ignored;
        conn.stream.socket().close(ignored);
        co_return;
    }
    const auto read_timeout = conn.serving->limits.read_timeout;
    std::unique_ptr<HttpResponse> refusal;
    bool served = false;  // a request came: the connection is no longer fresh
    for (;;) {
        // Between requests the connection holds no buffer; the next request's first byte
        // starts its head.
        if (conn.buffer.size() == 0) {
            conn.buffer.clear();
            conn.buffer.shrink_to_fit();
            if (served) conn.place->set(Standing::idle);
            // As await_byte, but in this frame: a frame of its own would stay with every idle
            // connection.
            char first = 0;
            error_code ec;
            conn.stream.expires_after(read_timeout);
            auto op = conn.stream.async_read_some(asio::buffer(&first, 1), asio::redirect_error(asio::use_awaitable, ec));
            const std::size_t n = co_await std::move(op);
            conn.stream.expires_never();
            if (ec) break;  // gone, idle too long, or closed for room
            conn.buffer.commit(asio::buffer_copy(conn.buffer.prepare(n), asio::buffer(&first, n)));
        }
        auto request = serve_request(conn, refusal);
        const Next next = co_await std::move(request);
        served = true;
        if (next == Next::handed_over) co_return;
        if (next == Next::more) continue;
        if (next == Next::close) break;
        // Closing: what is left of the request is thrown away, and the connection is the
        // first to go should room be needed.
        conn.buffer.clear();
        conn.buffer.shrink_to_fit();
        conn.place->set(Standing::closing);
        if (refusal) {
            add_cors_headers(*refusal);
            auto send = send_response(conn.stream, std::move(*refusal), false, 11, false, conn.serving->limits);
            refusal.reset();
            co_await std::move(send);
        }
        auto drain = close_connection(conn.stream);
        co_await std::move(drain);
        break;
    }
    error_code ignored;
    conn.stream.socket().close(ignored);
}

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

asio::awaitable<void> serve_host_listener(tcp::acceptor acceptor, SharedState state, ServerLimits limits) {
    const auto executor = acceptor.get_executor();
    const auto serving = std::make_shared<Serving>(std::move(state), limits);
    // Kept for the moment the host runs out of descriptors: given up to take the waiting
    // connection and close it, so the listener does not stay ready and spin.
    Fd spare(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    auto last_warning = std::chrono::steady_clock::time_point{};
    for (;;) {
        // Taken again whenever it was lost: another thread can take the slot it gave up.
        if (spare.get() < 0) spare = Fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
        // A strand per connection keeps its reads, writes and timer off each other.
        tcp::socket socket(asio::make_strand(executor));
        error_code ec;
        auto op = acceptor.async_accept(socket, asio::redirect_error(asio::use_awaitable, ec));
        co_await std::move(op);
        if (ec == asio::error::operation_aborted) co_return;
        if (ec) {
            const bool out_of_descriptors =
                ec == asio::error::no_descriptors || ec == boost::system::errc::too_many_files_open_in_system;
            const auto now = std::chrono::steady_clock::now();
            if (now - last_warning >= std::chrono::minutes(1)) {
                last_warning = now;
                log::get("quorvex_core::server")->warn("accept failed: {}", ec.message());
            }
            bool taken = false;
            if (out_of_descriptors && spare.get() >= 0) {
                spare.reset();
                const int fd = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC);
                if (fd >= 0) ::close(fd);
                taken = fd >= 0;
                spare = Fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
            }
            if (!taken) {
                // Nothing was taken off the queue: wait a little rather than spin.
                asio::steady_timer pause(executor, std::chrono::milliseconds(50));
                auto wait = pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
                co_await std::move(wait);
            }
            continue;
        }
        set_cloexec(socket.native_handle());
        const auto conn_executor = socket.get_executor();
        auto conn = serve_connection(std::move(socket), serving);
        asio::co_spawn(conn_executor, std::move(conn), asio::detached);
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
