// The cloud client against a loopback server that records each request and answers canned
// bytes.
#include <utility>  // before Asio, see runtime.hpp

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "cloud/client.hpp"
#include "lib/text.hpp"
#include "shell.hpp"

namespace quorvex::cloud {
namespace {

using Json = nlohmann::json;
using tcp = asio::ip::tcp;

// One request as the server parsed it. `head` runs from the request line through the blank line
// that ends the headers. `body` is exactly Content-Length bytes. `connection` is the accept number
// of the socket the request arrived on, so two requests with equal numbers came over one
// kept-alive connection.
struct Seen {
    std::string head;
    std::string body;
    int connection = 0;

    // The text before the first CRLF, e.g. "POST /graphql/query HTTP/1.1".
    std::string request_line() const { return head.substr(0, head.find("\r\n")); }
    // Scans the header lines after the request line and matches names case-insensitively in ASCII.
    // The first matching line wins and its value comes back trimmed of white space; nullopt when
    // no line matches.
    std::optional<std::string> header(std::string_view name) const {
        // Skips past the request line and its CRLF.
        std::size_t at = head.find("\r\n") + 2;
        // The head ends in "\r\n\r\n", so the last line scanned is empty: it has no colon, and
        // stepping past its CRLF puts `at` at the end of the head.
        while (at < head.size()) {
            const std::size_t end = head.find("\r\n", at);
            const std::string_view line(head.data() + at, end - at);
            const std::size_t colon = line.find(':');
            // Lines without a colon, such as the final empty one, are passed over.
            if (colon != std::string_view::npos && iequals_ascii(line.substr(0, colon), name))
                return std::string(trim_white_space(line.substr(colon + 1)));
            at = end + 2;
        }
        return std::nullopt;
    }
};

// Builds a complete HTTP/1.1 reply with Content-Length set to the body's byte count.
// `extra_headers` must end each header in CRLF. For example, canned("200 OK", "{}") gives
// "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}".
std::string canned(std::string_view status, std::string_view body, std::string_view content_type = "application/json",
                   std::string_view extra_headers = "") {
    return "HTTP/1.1 " + std::string(status) + "\r\nContent-Type: " + std::string(content_type) +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + std::string(extra_headers) + "\r\n" +
           std::string(body);
}

// Answers every request with the same bytes and keeps the connection open; without a
// reply it reads and never answers.
class LoopbackServer {
public:
    // Binding port 0 on loopback lets the system pick a free port, which is read back before any
    // client can need url(). The io_context runs on its own thread, so the test thread can block
    // inside the client while this server answers.
    explicit LoopbackServer(std::optional<std::string> reply) : reply_(std::move(reply)) {
        acceptor_.open(tcp::v4());
        acceptor_.bind({asio::ip::address_v4::loopback(), 0});
        acceptor_.listen();
        port_ = acceptor_.local_endpoint().port();
        // The accept loop is spawned before run() starts; with no work queued, run() would return
        // at once and the thread would end.
        asio::co_spawn(io_, accept_loop(), asio::detached);
        thread_ = std::thread([this] { io_.run(); });
    }
    // stop() makes run() return and abandons the pending accept and reads. The join must come
    // before the members go, because the thread uses io_, acceptor_ and seen_.
    ~LoopbackServer() {
        io_.stop();
        thread_.join();
    }
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    std::string url(std::string_view path = "/graphql/query") const {
        return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
    }
    // Returns a copy taken under the lock, because serve() appends from the server thread.
    std::vector<Seen> seen() const {
        std::lock_guard lock(mutex_);
        return seen_;
    }

private:
    // Numbers connections 0, 1, 2 in accept order. Each socket gets its own serve coroutine, so a
    // connection the client keeps open does not hold up the next accept. The loop ends on the
    // first accept error.
    asio::awaitable<void> accept_loop() {
        for (int connection = 0;; ++connection) {
            boost::system::error_code ec;
            tcp::socket socket = co_await acceptor_.async_accept(asio::redirect_error(asio::use_awaitable, ec));
            if (ec) co_return;
            asio::co_spawn(io_, serve(std::move(socket), connection), asio::detached);
        }
    }

    // Reads requests one after another from one connection. `buffer` carries any bytes read past
    // the current request into the next one, since async_read_until may read beyond the delimiter.
    asio::awaitable<void> serve(tcp::socket socket, int connection) {
        std::string buffer;
        boost::system::error_code ec;
        auto use = asio::redirect_error(asio::use_awaitable, ec);
        for (;;) {
            // The count includes the "\r\n\r\n" itself, so the erase below leaves only body bytes
            // and later data.
            const std::size_t head_size =
                co_await asio::async_read_until(socket, asio::dynamic_buffer(buffer), "\r\n\r\n", use);
            if (ec) co_return;
            Seen request{buffer.substr(0, head_size), {}, connection};
            buffer.erase(0, head_size);
            // A missing Content-Length reads as 0, meaning no body. Example: with Content-Length 5
            // and 2 body bytes already buffered, the read below asks for exactly 3 more.
            const std::size_t length = std::stoul(request.header("Content-Length").value_or("0"));
            if (buffer.size() < length)
                co_await asio::async_read(socket, asio::dynamic_buffer(buffer),
                                          asio::transfer_exactly(length - buffer.size()), use);
            // When no read was needed, ec still holds the success of async_read_until.
            if (ec) co_return;
            request.body = buffer.substr(0, length);
            buffer.erase(0, length);
            {
                // Each request is recorded before its reply is written, so a client that has its
                // answer always finds its request in seen().
                std::lock_guard lock(mutex_);
                seen_.push_back(std::move(request));
            }
            // Without a reply the loop goes back to reading, leaving the client waiting on an open
            // connection until its own limit runs out.
            if (!reply_) continue;
            // The same bytes go out for every request, and the socket stays open so the client can
            // reuse the connection.
            co_await asio::async_write(socket, asio::buffer(*reply_), use);
            if (ec) co_return;
        }
    }

    const std::optional<std::string> reply_;
    asio::io_context io_;
    tcp::acceptor acceptor_{io_};
    std::uint16_t port_ = 0;
    // mutable so the const seen() can lock it.
    mutable std::mutex mutex_;
    std::vector<Seen> seen_;
    std::thread thread_;
};

// A loopback port with nothing listening on it.
std::string closed_port_url() {
    // Binds port 0 to learn a free loopback port, then closes the acceptor, so connecting to that
    // port afterwards finds no listener.
    asio::io_context io;
    tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), 0});
    const auto port = acceptor.local_endpoint().port();
    acceptor.close();
    return "http://127.0.0.1:" + std::to_string(port) + "/graphql/query";
}

// The `data` member {"ok":true} is what a successful post returns.
const std::string ok_reply = canned("200 OK", R"({"data":{"ok":true}})");

// Runs graphql_post to completion on the calling thread through block_on.
Result<Json> post(CloudClient client, std::string query, Json variables) {
    return block_on(graphql_post(std::move(client), std::move(query), std::move(variables)));
}

// Runs the connectivity check on a client built from the endpoint and optional token.
bool probe(std::string endpoint, std::optional<std::string> token = std::nullopt) {
    return block_on(connectivity(CloudClient{std::move(endpoint), std::move(token)}));
}

// The expected bodies show compact JSON with "query" before "variables", object keys in sorted
// order ("a" before "b"), and a null `variables` sent as {}.
TEST(CloudClient, PostSendsItsHeadersAndCompactBody) {
    struct Case {
        std::optional<std::string> token;
        Json variables;
        std::string body;
    };
    // The leading newline and spaces are kept; the expected body has them escaped as \n, not
    // trimmed.
    const std::string query = "\n  query Q($b: Int) { x(b: $b) }";
    const std::vector<Case> cases = {
        {std::nullopt, Json::object(), R"({"query":"\n  query Q($b: Int) { x(b: $b) }","variables":{}})"},
        {std::nullopt, Json(), R"({"query":"\n  query Q($b: Int) { x(b: $b) }","variables":{}})"},
        {"tok-123", Json{{"b", 1}, {"a", Json{{"z", Json::array({true, nullptr, "é"})}, {"y", 2.5}}}},
         R"({"query":"\n  query Q($b: Int) { x(b: $b) }","variables":{"a":{"y":2.5,"z":[true,null,"é"]},"b":1}})"},
        // Large enough that libcurl would otherwise ask for 100-continue first.
        {"tok-123", Json{{"b", std::string(1100000, 'x')}},
         R"({"query":"\n  query Q($b: Int) { x(b: $b) }","variables":{"b":")" + std::string(1100000, 'x') + R"("}})"},
    };
    // A fresh server per case, so seen() holds only that case's request.
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(i);
        const Case& c = cases[i];
        LoopbackServer server(ok_reply);
        const auto data = post(CloudClient{server.url(), c.token}, query, c.variables);
        ASSERT_TRUE(data) << data.error().message();
        EXPECT_EQ(*data, Json({{"ok", true}}));
        const auto seen = server.seen();
        // Exactly one request reached the server: no retry and no preliminary request.
        ASSERT_EQ(seen.size(), 1u);
        const Seen& r = seen[0];
        EXPECT_EQ(r.request_line(), "POST /graphql/query HTTP/1.1");
        EXPECT_EQ(r.body, c.body);
        EXPECT_EQ(r.header("Content-Type"), "application/json");
        // The length counts bytes, so "é" adds two in UTF-8.
        EXPECT_EQ(r.header("Content-Length"), std::to_string(c.body.size()));
        EXPECT_EQ(r.header("X-Client-App"), "quorvex-v2");
        EXPECT_EQ(r.header("X-App-Version"), "2.1.2");
        EXPECT_EQ(r.header("Accept"), "*/*");
        // The body goes out without an Expect header. This server never sends 100 Continue and
        // answers only after reading the whole body, so a client waiting for 100 Continue would
        // stall here.
        EXPECT_EQ(r.header("Expect"), std::nullopt);
        // Without a token the header is absent, not sent empty.
        if (c.token) EXPECT_EQ(r.header("Authorization"), "Bearer " + *c.token);
        else EXPECT_EQ(r.header("Authorization"), std::nullopt);
    }
}

// In the table below, a non-empty `errors` array fails with the first message even when `data` is
// present, and empty or null `errors` is ignored. Any non-null `data` succeeds; missing or null
// `data` fails as empty. The HTTP status decides nothing: a 500 with errors yields the GraphQL
// error, and a 401 with data succeeds. A body that is not a single well-formed JSON object fails
// as a decoding error, as do duplicate keys and malformed `errors`.
TEST(CloudClient, EnvelopeRules) {
    struct Case {
        std::string reply;
        // When set, the post must succeed with this data; otherwise it must fail with `error`.
        std::optional<Json> data;  // else `error`
        std::string error;
    };
    const std::string decoding = "error decoding response body";
    const std::string empty = "graphql: empty data";
    const auto json_reply = [](std::string_view body) { return canned("200 OK", body); };
    const std::vector<Case> cases = {
        {json_reply(R"({"data":{"x":1},"errors":[{"message":"first"},{"message":"second"}]})"), {},
         "graphql error: first"},
        {json_reply(R"({"errors":[],"data":{"x":1}})"), Json{{"x", 1}}, {}},
        {json_reply(R"({"errors":null,"data":"t","extensions":{"cost":3}})"), Json("t"), {}},
        {json_reply(R"({"data":5})"), Json(5), {}},
        {json_reply(R"({"data":[]})"), Json::array(), {}},
        {json_reply(R"({})"), {}, empty},
        {json_reply(R"({"data":null})"), {}, empty},
        {json_reply(R"({"errors":[],"data":null})"), {}, empty},
        {json_reply(R"({"errors":[{"message":""}]})"), {}, "graphql error: "},
        {json_reply(R"({"errors":[{"message":"m","path":["a"],"locations":[{"line":1}]}]})"), {}, "graphql error: m"},
        {canned("500 Internal Server Error", R"({"errors":[{"message":"Unauthorized"}]})"), {},
         "graphql error: Unauthorized"},
        {canned("401 Unauthorized", R"({"data":{"x":1}})"), Json{{"x", 1}}, {}},
        {canned("502 Bad Gateway", "<html><body>Bad Gateway</body></html>", "text/html"), {}, decoding},
        {json_reply(""), {}, decoding},
        {json_reply(R"({"data":1,"data":2})"), {}, decoding},
        {json_reply(R"({"errors":{"message":"x"},"data":1})"), {}, decoding},
        {json_reply(R"({"errors":["x"],"data":1})"), {}, decoding},
        {json_reply(R"({"errors":[{"msg":"x"}],"data":1})"), {}, decoding},
        {json_reply(R"({"errors":[{"message":5}],"data":1})"), {}, decoding},
        {json_reply(R"({"errors":[{"message":"a"},3]})"), {}, decoding},
        {json_reply(R"([{"data":1}])"), {}, decoding},
        {json_reply(R"({"data":1} x)"), {}, decoding},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reply);
        LoopbackServer server(c.reply);
        const auto got = post(CloudClient{server.url(), std::nullopt}, "{ x }", Json::object());
        if (c.data) {
            ASSERT_TRUE(got) << got.error().message();
            EXPECT_EQ(*got, *c.data);
        } else {
            // On an unexpected success the data is printed.
            ASSERT_FALSE(got) << got->dump();
            EXPECT_EQ(got.error().message(), c.error);
        }
    }
}

// member() follows a path of object keys. It gives nullopt when a key is absent or a step lands on
// a non-object such as null, an array or a number; a present null comes back as a JSON null.
// required_member turns absence into an error naming the dotted path.
TEST(CloudClient, MemberReading) {
    const Json data = Json::parse(R"({"getExams":{"data":[1],"none":null},"empty":null,"list":[{"a":1}]})");
    EXPECT_EQ(member(data, {"getExams", "data"}), Json::array({1}));
    EXPECT_EQ(member(data, {"getExams", "none"}), Json(nullptr));  // present null is not absent
    EXPECT_EQ(member(data, {"getExams", "other"}), std::nullopt);
    EXPECT_EQ(member(data, {"empty", "data"}), std::nullopt);
    EXPECT_EQ(member(data, {"list", "a"}), std::nullopt);
    EXPECT_EQ(member(Json(5), {"x"}), std::nullopt);

    const auto missing = required_member(data, {"getExams", "rows"});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "missing getExams.rows");
    const auto on_number = required_member(Json(5), {"x"});
    ASSERT_FALSE(on_number);
    EXPECT_EQ(on_number.error().message(), "missing x");
    // A present null counts as found, so required_member does not fail on it.
    EXPECT_EQ(required_member(data, {"getExams", "none"}), Json(nullptr));
}

// The token is checked before any connection is made. CR or LF gives the line-break message (for
// "secret\r\nX-Injected: 1" as well); any other control byte, including NUL and DEL, gives the
// control message.
TEST(CloudClient, RefusesATokenThatIsNotAHeaderValueBeforeSending) {
    struct Case {
        std::string token;
        std::string error;
    };
    const std::string line_break = "invalid bearer token: it holds a line break";
    const std::string control = "invalid bearer token: it holds a control character";
    const std::vector<Case> cases = {
        {"secret\r\nX-Injected: 1", line_break},
        {"secret\nmore", line_break},
        {"secret\r", line_break},
        {std::string("sec\0ret", 7), control},
        {"sec\x01ret", control},
        {"sec\x7fret", control},
    };
    for (const auto& c : cases) {
        LoopbackServer server(ok_reply);
        const auto got = post(CloudClient{server.url(), c.token}, "{ x }", Json::object());
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().message(), c.error);
        // Nothing reached the server for any refused token.
        EXPECT_TRUE(server.seen().empty());
    }
}

// Each endpoint is refused with a message that quotes it verbatim, even when empty, and probe()
// returns false for each without connecting.
TEST(CloudClient, RefusesAnEndpointThatIsNotAnHttpUrl) {
    LoopbackServer server(ok_reply);
    const std::string port = server.url().substr(0, server.url().rfind('/'));  // http://127.0.0.1:P
    const std::vector<std::string> endpoints = {
        "",
        "not a url",
        "127.0.0.1/graphql",
        "http://",
        "ftp" + port.substr(4) + "/graphql",
        "file:///etc/passwd",
        port + "/graph ql",
        port + "/graph\nql",
    };
    for (const auto& endpoint : endpoints) {
        SCOPED_TRACE(endpoint);
        const auto got = post(CloudClient{endpoint, "tok"}, "{ x }", Json::object());
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().message(), "invalid endpoint url (" + endpoint + ")");
        EXPECT_FALSE(probe(endpoint));
    }
    // None of these endpoints reached the live server.
    EXPECT_TRUE(server.seen().empty());
}

// A refused connection fails with a message naming the URL that was tried.
TEST(CloudClient, UnreachableServerNamesTheUrl) {
    const std::string url = closed_port_url();
    const auto got = post(CloudClient{url, "tok"}, "{ x }", Json::object());
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "error sending request for url (" + url + ")");
}

// The 302 is not followed. Its empty body is read as the GraphQL reply and fails to decode, and
// the target never sees a request.
TEST(CloudClient, RedirectIsReadAsTheReplyNotFollowed) {
    LoopbackServer target(ok_reply);
    LoopbackServer redirecting(canned("302 Found", "", "text/plain", "Location: " + target.url() + "\r\n"));
    const auto got = post(CloudClient{redirecting.url(), "tok"}, "{ x }", Json::object());
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "error decoding response body");
    EXPECT_EQ(redirecting.seen().size(), 1u);
    EXPECT_TRUE(target.seen().empty());
}

// Any reply head counts as reachable, whatever the status, even when the announced body never
// arrives. The probe sends a fixed body with no variables and leaves out the token it was given.
TEST(CloudClient, ProbeSendsNoTokenAndTakesAnyReplyHead) {
    const std::vector<std::string> replies = {
        canned("404 Not Found", "no such page", "text/plain"),
        "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n",  // the body never comes
        canned("502 Bad Gateway", "<html><body>Bad Gateway</body></html>", "text/html"),
        ok_reply,
    };
    for (const auto& reply : replies) {
        SCOPED_TRACE(reply);
        LoopbackServer server(reply);
        EXPECT_TRUE(probe(server.url(), "tok-123"));
        const auto seen = server.seen();
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].request_line(), "POST /graphql/query HTTP/1.1");
        EXPECT_EQ(seen[0].body, R"({"query":"{ __typename }"})");
        EXPECT_EQ(seen[0].header("Authorization"), std::nullopt);
        EXPECT_EQ(seen[0].header("X-Client-App"), "quorvex-v2");
        EXPECT_EQ(seen[0].header("X-App-Version"), "2.1.2");
        EXPECT_EQ(seen[0].header("Accept"), "*/*");
        EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
    }
}

TEST(CloudClient, ProbeIsFalseWithoutAReply) {
    LoopbackServer silent(std::nullopt);
    // The silent server accepts and reads but never writes, so only a timeout can end the probe.
    EXPECT_FALSE(probe(silent.url()));  // bounded by the probe's own limit
    // A refused connection is also false.
    EXPECT_FALSE(probe(closed_port_url()));
}

// cloud_client(shell) copies the endpoint and token at the time of the call. Clearing the token
// afterwards leaves that client unchanged, and its two posts share one connection. A client built
// after the sign-out sends no token and opens a connection of its own.
TEST(CloudClient, ClientKeepsItsSnapshotAndReusesItsConnection) {
    LoopbackServer server(ok_reply);
    Shell shell(server.url());
    shell.set_cloud_token("tok-1");
    const CloudClient client = cloud_client(shell);
    EXPECT_EQ(client.endpoint, server.url());
    shell.clear_cloud_token();  // a sign-out between two operations
    ASSERT_TRUE(post(client, "{ a }", Json::object()));
    ASSERT_TRUE(post(client, "{ b }", Json::object()));
    ASSERT_TRUE(post(cloud_client(shell), "{ c }", Json::object()));

    const auto seen = server.seen();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].header("Authorization"), "Bearer tok-1");
    EXPECT_EQ(seen[1].header("Authorization"), "Bearer tok-1");
    // Equal accept numbers mean the second request came over the first request's kept-alive
    // connection.
    EXPECT_EQ(seen[1].connection, seen[0].connection);
    EXPECT_EQ(seen[2].header("Authorization"), std::nullopt);
    // The new client does not share the old client's connection.
    EXPECT_NE(seen[2].connection, seen[0].connection);
}

}  // namespace
}  // namespace quorvex::cloud
