// A blocking HTTP/1.1 client for tests that talk to the host over loopback sockets.
#pragma once

#include <utility>  // before Asio, see runtime.hpp

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "lib/text.hpp"

namespace quorvex::test {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Reply {
    unsigned status = 0;
    Headers headers;
    std::string body;

    std::optional<std::string> header(std::string_view name) const {
        for (const auto& [k, v] : headers)
            if (iequals_ascii(k, name)) return v;
        return std::nullopt;
    }
};

// The next response on an open connection; a HEAD request's has no body.
inline Reply read_reply(boost::asio::ip::tcp::socket& socket, bool head = false) {
    namespace http = boost::beast::http;
    boost::beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    parser.body_limit(boost::none);
    parser.skip(head);
    http::read(socket, buffer, parser);
    Reply reply;
    reply.status = parser.get().result_int();
    for (const auto& f : parser.get())
        reply.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    reply.body = parser.get().body();
    return reply;
}

// One request on an open connection. Headers go out in the order given, repeats included.
// A failed write still reads: a server may answer a refused body before taking all of it.
inline Reply exchange(boost::asio::ip::tcp::socket& socket, std::string_view method, std::string_view target,
                      const Headers& headers = {}, std::string body = {}) {
    namespace http = boost::beast::http;
    http::request<http::string_body> req;
    req.method_string({method.data(), method.size()});
    req.target({target.data(), target.size()});
    req.version(11);
    req.set(http::field::host, "127.0.0.1");
    for (const auto& [k, v] : headers) req.insert(k, v);
    req.body() = std::move(body);
    if (!req.body().empty()) req.prepare_payload();
    boost::beast::error_code ignored;
    http::write(socket, req, ignored);
    return read_reply(socket, method == "HEAD");
}

// One request on a connection of its own.
inline Reply fetch(const boost::asio::ip::tcp::endpoint& endpoint, std::string_view method, std::string_view target,
                   const Headers& headers = {}, std::string body = {}) {
    boost::asio::io_context ctx;
    boost::asio::ip::tcp::socket socket(ctx);
    socket.connect(endpoint);
    return exchange(socket, method, target, headers, std::move(body));
}

}  // namespace quorvex::test
