// A connection on its way through the LAN server, and what every connection of a listener
// shares. The head reader, the request's admission, the body reader and the response writer
// each take one step of that way, and the ending the last; serve_connection runs them in
// turn. Used on the connection's strand.
#pragma once

#include <utility>  // before Asio, see runtime.hpp

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/parser.hpp>

#include "platform/platform.hpp"
#include "server/http.hpp"
#include "server/routes/router.hpp"
#include "server/transport/admission.hpp"
#include "server/transport/reply_watch.hpp"

namespace quorvex {

class HostState;
using SharedState = std::shared_ptr<HostState>;

namespace beast = boost::beast;
using beast::error_code;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// What every connection of one listener shares.
struct Serving {
    Serving(SharedState s, const ServerLimits& l, Router r = route_request)
        : state(std::move(s)), limits(l), route(r),
          admission(std::make_shared<Admission>(
              l, l.max_connections ? l.max_connections : connection_cap_for(platform::open_file_limit()))) {}
    const SharedState state;
    const ServerLimits limits;
    const Router route;
    // Shared with every connection's place, which a live socket may keep past the listener.
    const std::shared_ptr<Admission> admission;
};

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

// The peer's address as the key of its shares (its bytes: no allocation for IPv4 or IPv6).
std::string address_key(const tcp::socket& socket);

// One connection between requests: just the stream, its buffer, whom it is from and its
// place among the host's connections, so an idle keep-alive connection costs little.
struct Connection {
    Connection(tcp::socket socket, std::shared_ptr<Serving> s)
        : address(address_key(socket)), stream(std::move(socket)), serving(std::move(s)) {}
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection() {
        if (reply_watch) reply_watch->forget();
    }
    // Its reply watch, made with its first response.
    ReplyWatch& watch();

    const std::string address;
    beast::tcp_stream stream;
    beast::flat_buffer buffer;
    const std::shared_ptr<Serving> serving;
    std::shared_ptr<ReplyWatch> reply_watch;
    std::optional<Admission::Place> place;  // last, so it is left before the stream goes
};

// One connection from accept to close: admitted among the host's connections, then its
// requests in turn until it ends or the live channel takes it over.
asio::awaitable<void> serve_connection(tcp::socket socket, std::shared_ptr<Serving> serving);

// What the connection does after a request: wait for the next, close at once, answer a
// refusal and close, close after reading off what the peer still sends, or nothing (the
// live channel has it).
enum class Next { more, close, refuse, drain, handed_over };

}  // namespace quorvex
