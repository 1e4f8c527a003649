// A browser's end of the live channel for tests, and a poll helper for what arrives later.
#pragma once

#include <utility>  // before Asio, see runtime.hpp

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "lib/runtime.hpp"
#include "test_support.hpp"

namespace quorvex::test {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
using namespace std::chrono_literals;

// A browser's end of the channel, driven one operation at a time on its own io_context.
class LiveClient {
public:
    explicit LiveClient(std::uint16_t port, int receive_buffer = 0) : ws_(ioc_) {
        auto& socket = beast::get_lowest_layer(ws_).socket();
        socket.open(asio::ip::tcp::v4());
        // A small buffer lets a client that does not read stall the host's writes quickly.
        if (receive_buffer > 0) socket.set_option(asio::socket_base::receive_buffer_size(receive_buffer));
        socket.connect({asio::ip::address_v4::loopback(), port});
        ok_ = !run([&](auto done) { ws_.async_handshake("127.0.0.1", "/v2/live", done); });
    }

    bool open() const { return ok_; }

    bool send_text(std::string_view text) { return write(text, true); }
    bool send_binary(std::string_view bytes) { return write(bytes, false); }
    bool ping() {
        return !run([&](auto done) { ws_.async_ping({}, done); });
    }

    // The next text message; nothing when the socket fails or nothing comes in time.
    std::optional<std::string> read() {
        buffer_.consume(buffer_.size());
        if (run([&](auto done) { ws_.async_read(buffer_, done); })) return std::nullopt;
        if (!ws_.got_text()) return std::nullopt;
        return beast::buffers_to_string(buffer_.cdata());
    }

    // Reads until `text` arrives; every message before it goes into `before`.
    bool read_until(std::string_view text, std::vector<std::string>* before = nullptr) {
        for (;;) {
            auto message = read();
            if (!message) return false;
            if (*message == text) return true;
            if (before) before->push_back(std::move(*message));
        }
    }

    // The full close handshake: returns once the host has answered and closed.
    bool close() {
        return !run([&](auto done) { ws_.async_close(websocket::close_code::normal, done); });
    }

    void drop() {
        beast::error_code ignored;
        beast::get_lowest_layer(ws_).socket().close(ignored);
    }

private:
    bool write(std::string_view bytes, bool text) {
        ws_.text(text);
        return !run([&](auto done) { ws_.async_write(asio::buffer(bytes.data(), bytes.size()), done); });
    }

    // Runs one operation to completion; a wait past the limit closes the socket.
    template <class Start>
    beast::error_code run(Start start) {
        std::optional<beast::error_code> result;
        start([&](beast::error_code ec, auto&&...) { result = ec; });
        ioc_.restart();
        ioc_.run_for(wait_limit);
        if (!result) {
            drop();
            ioc_.restart();
            ioc_.run();
            return asio::error::timed_out;
        }
        return *result;
    }

    asio::io_context ioc_;
    websocket::stream<beast::tcp_stream> ws_;
    beast::flat_buffer buffer_;  // kept, so large messages do not regrow it each time
    bool ok_ = false;
};

}  // namespace quorvex::test
