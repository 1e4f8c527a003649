// The LAN server over real loopback sockets with a Beast client: routing, the cross-origin
// layer, the media folder, the student application fallback and the connection handling.
#include <utility>  // before Asio, see runtime.hpp

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <future>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <spdlog/sinks/ringbuffer_sink.h>

#include "db/db.hpp"
#include "http_client.hpp"
#include "lib/log.hpp"
#include "server/transport/admission.hpp"
#include "server/transport/request_budget.hpp"
#include "server/routes/router.hpp"
#include "server/server.hpp"
#include "server/routes/student_app.hpp"
#include "state.hpp"
#include "served_host.hpp"
#include "test_support.hpp"
#include "writer_hold.hpp"

namespace quorvex {
namespace {

namespace fs = std::filesystem;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using test::Headers;
using test::Reply;
using test::exchange;

constexpr std::string_view vary_value = "origin, access-control-request-method, access-control-request-headers";

// The app's page, or the stand-in page of a build made without the app.
std::string index_html() { return std::string(serve_from_assets(embedded_student_assets(), "/").content()); }

void write_file(const fs::path& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary);
    out << content;
}

// A host with a fresh database and media folder, served on a loopback port by two workers.
class ServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto db = open_db(dir.file("exam.db"), 2);
        ASSERT_TRUE(db) << db.error().full();
        assets = dir.path() / "cbt-assets";
        fs::create_directories(assets);
        state = std::make_shared<HostState>(*db, assets, 0);

        ASSERT_NO_FATAL_FAILURE(host.start(state, 2));
    }

    void TearDown() override { host.stop(); }

    tcp::endpoint endpoint() const { return host.endpoint(); }

    Reply fetch(std::string_view method, std::string_view target, const Headers& headers = {}, std::string body = {}) {
        return test::fetch(endpoint(), method, target, headers, std::move(body));
    }

    // Sends bytes as they are and returns everything the server sends until it closes.
    std::string raw(std::string_view bytes) {
        asio::io_context ctx;
        tcp::socket socket(ctx);
        socket.connect(endpoint());
        boost::system::error_code ec;
        asio::write(socket, asio::buffer(bytes.data(), bytes.size()), ec);
        socket.shutdown(tcp::socket::shutdown_send, ec);  // so a cut-off request ends
        std::string out;
        char chunk[4096];
        for (;;) {
            const std::size_t n = socket.read_some(asio::buffer(chunk), ec);
            out.append(chunk, n);
            if (ec) break;
        }
        return out;
    }

    test::TempDir dir;
    fs::path assets;
    SharedState state;
    test::ServedHost host;
};

void expect_cors(const Reply& r, std::string_view what) {
    EXPECT_EQ(r.header("access-control-allow-origin"), "*") << what;
    EXPECT_EQ(r.header("vary"), vary_value) << what;
    EXPECT_EQ(r.header("access-control-expose-headers"), "*") << what;
}

// --- routes ----------------------------------------------------------------------------

TEST_F(ServerTest, HealthReachesItsHandler) {
    const Reply r = fetch("GET", "/v2/health");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("content-type"), "application/json");
    const auto body = nlohmann::json::parse(r.body, nullptr, false);
    ASSERT_TRUE(body.is_object()) << r.body;
    EXPECT_EQ(body.value("ok", false), true);
    expect_cors(r, "health");
}

TEST_F(ServerTest, UnroutedPathsGetTheStudentApp) {
    const std::string index = index_html();
    ASSERT_FALSE(index.empty());
    struct Case {
        std::string_view method, target;
    };
    for (const Case c : {Case{"GET", "/"}, Case{"GET", "/v2/exams/"}, Case{"GET", "/v2/x"}, Case{"GET", "/v2/health/"},
                         Case{"GET", "/exams?tab=1"}, Case{"POST", "/v2/x"}, Case{"DELETE", "/login"},
                         Case{"GET", "/cbt-assetsx"}, Case{"GET", "/v2/h%65alth"}}) {
        const Reply r = fetch(c.method, c.target);
        EXPECT_EQ(r.status, 200) << c.method << " " << c.target;
        EXPECT_EQ(r.header("content-type"), "text/html; charset=utf-8") << c.target;
        EXPECT_EQ(r.body, index) << c.target;
        expect_cors(r, c.target);
    }
    const Reply direct = fetch("GET", "/index.html");
    EXPECT_EQ(direct.header("content-type"), "text/html");
    EXPECT_EQ(direct.body, index);
}

TEST_F(ServerTest, OptionsIsAnsweredByTheCorsLayerEverywhere) {
    for (std::string_view target : {"/v2/student/identify", "/v2/health", "/cbt-assets/none.png", "/anything", "/v2/live"}) {
        const Reply r = fetch("OPTIONS", target, {{"Origin", "http://10.0.0.9:4001"}, {"Access-Control-Request-Method", "POST"}});
        EXPECT_EQ(r.status, 200) << target;
        EXPECT_EQ(r.body, "") << target;
        EXPECT_EQ(r.header("access-control-allow-origin"), "*") << target;
        EXPECT_EQ(r.header("access-control-allow-methods"), "*") << target;
        EXPECT_EQ(r.header("access-control-allow-headers"), "*") << target;
        EXPECT_EQ(r.header("vary"), vary_value) << target;
        EXPECT_FALSE(r.header("access-control-expose-headers")) << target;
        EXPECT_FALSE(r.header("access-control-allow-credentials")) << target;
    }
}

TEST_F(ServerTest, WrongMethodOnARouteIs405WithCors) {
    struct Case {
        std::string_view method, target, allow;
    };
    for (const Case c : {Case{"POST", "/v2/hall", "GET,HEAD"}, Case{"GET", "/v2/student/identify", "POST"},
                         Case{"PUT", "/v2/exams", "GET,HEAD"}, Case{"GET", "/v2/sessions/s1/submit", "POST"},
                         Case{"DELETE", "/v2/exams/e1", "GET,HEAD"}, Case{"POST", "/cbt-assets/a.png", "GET,HEAD"},
                         Case{"PUT", "/cbt-assets", "GET,HEAD"}}) {
        const Reply r = fetch(c.method, c.target);
        EXPECT_EQ(r.status, 405) << c.method << " " << c.target;
        EXPECT_EQ(r.header("allow"), c.allow) << c.target;
        expect_cors(r, c.target);
    }
}

TEST_F(ServerTest, BadPercentEncodingInAPathParameterIs400) {
    for (std::string_view target : {"/v2/exams/%ff", "/v2/exams/%zz", "/v2/exams/%C3%28", "/v2/exams/abc%"}) {
        const Reply r = fetch("GET", target);
        EXPECT_EQ(r.status, 400) << target;
        EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8") << target;
        EXPECT_FALSE(r.body.empty()) << target;
        expect_cors(r, target);
    }
}

TEST_F(ServerTest, HeadSendsHeadersWithoutBody) {
    write_file(assets / "clip.mp4", std::string(3000, 'v'));
    struct Case {
        std::string_view target;
        std::size_t length;
    };
    // The hall's state, not the health check: its reply carries the time, whose text can
    // change length between two requests.
    const std::size_t hall_length = fetch("GET", "/v2/hall").body.size();
    for (const Case c : {Case{"/v2/hall", hall_length}, Case{"/exams", index_html().size()},
                         Case{"/cbt-assets/clip.mp4", 3000}}) {
        const std::string wire = raw("HEAD " + std::string(c.target) + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
        ASSERT_TRUE(wire.starts_with("HTTP/1.1 200")) << wire;
        const auto end = wire.find("\r\n\r\n");
        ASSERT_NE(end, std::string::npos);
        EXPECT_EQ(wire.substr(end + 4), "") << c.target;
        EXPECT_NE(wire.find("\r\nContent-Length: " + std::to_string(c.length) + "\r\n"), std::string::npos) << wire;
    }
}

TEST_F(ServerTest, FindServerPage) {
    const Reply r = fetch("GET", "/find-server.html");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("content-type"), "text/html; charset=utf-8");
    EXPECT_NE(r.body.find("<title>Find exam server</title>"), std::string::npos);
    EXPECT_EQ(fetch("POST", "/find-server.html").status, 405);
}

TEST_F(ServerTest, LiveRouteRefusesWhatIsNotAnUpgrade) {
    const Reply plain = fetch("GET", "/v2/live");
    EXPECT_EQ(plain.status, 400);
    EXPECT_EQ(plain.body, "Connection header did not include 'upgrade'");
    expect_cors(plain, "live");
    EXPECT_EQ(fetch("POST", "/v2/live").status, 405);
}

// The sign-in answers its token in its body, as ever, and as a cookie the page's every
// request then carries.
TEST_F(ServerTest, SignInSetsItsTokenAsACookie) {
    auto seeded = block_on(state->db.write([](sql::Connection& c) {
        return c.exec("INSERT INTO Student (id, username, firstName, lastName, isPublic, approved) VALUES "
                      "('st1', 'ada', 'Ada', 'Lovelace', 0, 1)");
    }));
    ASSERT_TRUE(seeded) << seeded.error().full();
    const Reply r = fetch("POST", "/v2/student/identify", {{"content-type", "application/json"}}, R"({"username":"ada"})");
    ASSERT_EQ(r.status, 200u) << r.body;
    const auto body = nlohmann::json::parse(r.body);
    const std::string token = body.at("token");
    EXPECT_EQ(r.body, R"({"token":")" + token +
                          R"(","student":{"id":"st1","username":"ada","firstName":"Ada","lastName":"Lovelace",)"
                          R"("isPublic":false,"approved":true}})");
    EXPECT_EQ(r.header("set-cookie"), "cbt_token=" + token + "; Path=/; HttpOnly; SameSite=Strict");
    EXPECT_EQ(state->student_by_token(token), "st1");
    // A refused sign-in sets none.
    EXPECT_FALSE(fetch("POST", "/v2/student/identify", {{"content-type", "application/json"}}, R"({"username":"bob"})")
                     .header("set-cookie"));
}

// The cookie says who pays, and authorises nothing: whatever asks for the token asks for it
// in its header still.
TEST_F(ServerTest, ACookieAloneAuthorisesNothing) {
    const std::string token = state->issue_session_token("st1");
    state->bind_token_session(token, "s1", 10);
    const Headers cookie{{"cookie", "cbt_token=" + token}, {"content-type", "application/json"}};
    struct Case {
        std::string_view method, target, body;
    };
    for (const Case c : {Case{"POST", "/v2/sessions/s1/answers", R"({"answers":[]})"},
                         Case{"POST", "/v2/sessions/s1/submit", R"({"answers":[]})"},
                         Case{"POST", "/v2/exams/e1/start", R"({"pin":null})"}, Case{"GET", "/v2/exams", ""},
                         Case{"GET", "/v2/exams/e1", ""}}) {
        const Reply r = fetch(c.method, c.target, cookie, std::string(c.body));
        EXPECT_EQ(r.status, 401u) << c.target;
        EXPECT_EQ(r.body, R"({"error":"Missing session token"})") << c.target;
    }
}

// --- media folder ----------------------------------------------------------------------

class ServerMediaTest : public ServerTest {
protected:
    void SetUp() override {
        ServerTest::SetUp();
        for (int i = 0; i < 1000; ++i) picture += static_cast<char>(i % 251);
        write_file(assets / "photo.png", picture);
        write_file(assets / "my file.txt", "spaced");
        write_file(assets / "data.xyz", "x");
        write_file(assets / "README", "r");
        fs::create_directories(assets / "sub");
        write_file(assets / "sub" / "Song.MP3", "mp3");
        write_file(dir.path() / "secret.txt", "TOP-SECRET");
    }

    std::string picture;
};

TEST_F(ServerMediaTest, ServesFilesWithTheirContentType) {
    struct Case {
        std::string_view target, type, body;
    };
    for (const Case c : {Case{"/cbt-assets/my%20file.txt", "text/plain", "spaced"},
                         Case{"/cbt-assets/data.xyz", "application/octet-stream", "x"},
                         Case{"/cbt-assets/README", "application/octet-stream", "r"},
                         Case{"/cbt-assets/sub/Song.MP3", "audio/mpeg", "mp3"}}) {
        const Reply r = fetch("GET", c.target);
        EXPECT_EQ(r.status, 200) << c.target;
        EXPECT_EQ(r.header("content-type"), c.type) << c.target;
        EXPECT_EQ(r.body, c.body) << c.target;
        expect_cors(r, c.target);
    }
    const Reply png = fetch("GET", "/cbt-assets/photo.png?v=2");
    EXPECT_EQ(png.status, 200);
    EXPECT_EQ(png.header("content-type"), "image/png");
    EXPECT_EQ(png.header("accept-ranges"), "bytes");
    EXPECT_TRUE(png.header("etag"));
    EXPECT_TRUE(png.header("last-modified"));
    EXPECT_EQ(png.body, picture);
}

TEST_F(ServerMediaTest, ByteRanges) {
    struct Case {
        std::string_view range;
        unsigned status;
        std::string_view content_range;
        std::size_t first, length;
    };
    for (const Case c : {Case{"bytes=0-9", 206, "bytes 0-9/1000", 0, 10}, Case{"bytes=990-", 206, "bytes 990-999/1000", 990, 10},
                         Case{"bytes=-5", 206, "bytes 995-999/1000", 995, 5},
                         Case{"bytes=500-5000", 206, "bytes 500-999/1000", 500, 500},
                         Case{"bytes=1000-", 416, "bytes */1000", 0, 0}, Case{"bytes=-0", 416, "bytes */1000", 0, 0},
                         Case{"bytes=0-1,5-6", 200, "", 0, 1000}, Case{"lines=1-2", 200, "", 0, 1000}}) {
        const Reply r = fetch("GET", "/cbt-assets/photo.png", {{"Range", std::string(c.range)}});
        EXPECT_EQ(r.status, c.status) << c.range;
        EXPECT_EQ(r.header("content-range").value_or(""), c.content_range) << c.range;
        EXPECT_EQ(r.body, picture.substr(c.first, c.length)) << c.range;
        expect_cors(r, c.range);
    }
}

TEST_F(ServerMediaTest, ConditionalRequests) {
    const Reply first = fetch("GET", "/cbt-assets/photo.png");
    const std::string etag = first.header("etag").value_or("");
    const std::string modified = first.header("last-modified").value_or("");
    ASSERT_FALSE(etag.empty());
    ASSERT_FALSE(modified.empty());
    struct Case {
        std::string_view name;
        std::string value;
        unsigned status;
    };
    for (const Case& c : {Case{"If-None-Match", etag, 304}, Case{"If-None-Match", "\"other\", W/" + etag, 304},
                          Case{"If-None-Match", "*", 304}, Case{"If-None-Match", "\"other\"", 200},
                          Case{"If-Modified-Since", modified, 304},
                          Case{"If-Modified-Since", "Mon, 01 Jan 2001 00:00:00 GMT", 200},
                          Case{"If-Modified-Since", "not a date", 200}}) {
        const Reply r = fetch("GET", "/cbt-assets/photo.png", {{std::string(c.name), c.value}});
        EXPECT_EQ(r.status, c.status) << c.name << ": " << c.value;
        EXPECT_EQ(r.body, c.status == 304 ? "" : picture) << c.value;
        expect_cors(r, c.value);
    }
    // A stale If-Range turns the range request into a full one.
    const Reply stale = fetch("GET", "/cbt-assets/photo.png", {{"Range", "bytes=0-9"}, {"If-Range", "\"old\""}});
    EXPECT_EQ(stale.status, 200);
    const Reply current = fetch("GET", "/cbt-assets/photo.png", {{"Range", "bytes=0-9"}, {"If-Range", etag}});
    EXPECT_EQ(current.status, 206);
}

TEST_F(ServerMediaTest, MissingOrOutsideIsAnEmpty404) {
    fs::create_symlink(dir.path() / "secret.txt", assets / "leak.txt");
    fs::create_symlink(dir.path(), assets / "up");
    fs::create_symlink(assets / "photo.png", assets / "alias.png");
    for (std::string_view target :
         {"/cbt-assets/none.png", "/cbt-assets", "/cbt-assets/", "/cbt-assets/sub", "/cbt-assets/sub/",
          "/cbt-assets/../exam.db", "/cbt-assets/../secret.txt", "/cbt-assets/%2e%2e/exam.db", "/cbt-assets/%2E%2E/secret.txt",
          "/cbt-assets/..%2fexam.db", "/cbt-assets/sub/..%2f..%2fsecret.txt", "/cbt-assets/%5c..%5cexam.db",
          "/cbt-assets/..\\secret.txt", "/cbt-assets/a%00b", "/cbt-assets/photo.png%00.txt", "/cbt-assets//etc/passwd",
          "/cbt-assets/%2fetc%2fpasswd", "/cbt-assets/leak.txt", "/cbt-assets/up/secret.txt", "/cbt-assets/./photo.png",
          "/cbt-assets/sub/../photo.png", "/cbt-assets/%zz", "/cbt-assets/%ff.png"}) {
        const Reply r = fetch("GET", target);
        EXPECT_EQ(r.status, 404) << target;
        EXPECT_EQ(r.body, "") << target;
        EXPECT_EQ(r.body.find("TOP-SECRET"), std::string::npos) << target;
        expect_cors(r, target);
    }
    // A link that stays inside the folder is an ordinary file.
    EXPECT_EQ(fetch("GET", "/cbt-assets/alias.png").body, picture);
}

// --- connections -------------------------------------------------------------------------

TEST_F(ServerTest, KeepAliveServesSeveralRequestsOnOneConnection) {
    asio::io_context ctx;
    tcp::socket socket(ctx);
    socket.connect(endpoint());
    EXPECT_EQ(exchange(socket, "GET", "/v2/health").status, 200);
    EXPECT_EQ(exchange(socket, "HEAD", "/").status, 200);
    EXPECT_EQ(exchange(socket, "POST", "/v2/hall").status, 405);
    EXPECT_EQ(exchange(socket, "GET", "/").body, index_html());
}

TEST_F(ServerTest, OversizedBodyIsRefusedThenClose) {
    const std::string body(2'097'153, 'a');
    std::string chunked = "200001\r\n" + body + "\r\n0\r\n\r\n";
    const struct {
        const char* name;
        std::string head;  // after the request line, before the blank line
        std::string body;
        std::string status_line;
        std::string text;
    } cases[] = {
        {"JSON type", "Content-Type: application/json\r\nContent-Length: 2097153\r\n", body, "HTTP/1.1 413",
         "Failed to buffer the request body: length limit exceeded"},
        // The content type is judged before the size.
        {"text type", "Content-Type: text/plain\r\nContent-Length: 2097153\r\n", body, "HTTP/1.1 415",
         "Expected request with `Content-Type: application/json`"},
        {"text type after the length", "Content-Length: 2097153\r\nContent-Type: text/json\r\n", body,
         "HTTP/1.1 415", "Expected request with `Content-Type: application/json`"},
        {"no type, chunked", "Transfer-Encoding: chunked\r\n", chunked, "HTTP/1.1 415",
         "Expected request with `Content-Type: application/json`"},
        {"JSON type, chunked", "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n", chunked,
         "HTTP/1.1 413", "Failed to buffer the request body: length limit exceeded"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A second request follows the body: the unread body must not be taken for it.
        const std::string wire = raw("POST /v2/student/identify HTTP/1.1\r\nHost: x\r\n" + c.head + "\r\n" + c.body +
                                     "GET /v2/health HTTP/1.1\r\nHost: x\r\n\r\n");
        ASSERT_TRUE(wire.starts_with(c.status_line)) << wire.substr(0, 200);
        EXPECT_NE(wire.find("content-type: text/plain; charset=utf-8\r\n"), std::string::npos);
        EXPECT_NE(wire.find("access-control-allow-origin: *\r\n"), std::string::npos);
        EXPECT_NE(wire.find("Connection: close\r\n"), std::string::npos) << wire;
        EXPECT_TRUE(wire.ends_with("\r\n\r\n" + c.text)) << wire;
    }

    // Exactly at the limit is read (here by the fallback, which ignores it).
    const Reply at_limit = fetch("POST", "/somewhere", {}, std::string(2'097'152, 'a'));
    EXPECT_EQ(at_limit.status, 200);
}

TEST_F(ServerTest, ExpectContinueGetsTheGoAhead) {
    asio::io_context ctx;
    tcp::socket socket(ctx);
    socket.connect(endpoint());
    const std::string head = "POST /x HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n";
    asio::write(socket, asio::buffer(head));
    std::string got;
    char chunk[256];
    while (got.find("\r\n\r\n") == std::string::npos) got.append(chunk, socket.read_some(asio::buffer(chunk)));
    EXPECT_TRUE(got.starts_with("HTTP/1.1 100 Continue\r\n")) << got;
}

TEST_F(ServerTest, MalformedRequestsCloseTheConnectionAndServingGoesOn) {
    struct Case {
        std::string wire;
        std::string_view status_line;  // empty: closed without an answer
    };
    const auto fields = [](int n) {
        std::string head = "GET /v2/health HTTP/1.1\r\nConnection: close\r\n";
        for (int i = 1; i < n; ++i) head += "a:b\r\n";
        return head + "\r\n";
    };
    const Case cases[] = {
        {fields(100), "HTTP/1.1 200"},  // a head of many fields, but not too many
        {fields(101), "HTTP/1.1 431"},
        {"\x01\x02 nonsense\r\n\r\n", "HTTP/1.1 400"},
        {"GET / HTTP/1.1\r\nBad Header Line\r\n\r\n", "HTTP/1.1 400"},
        {"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: abc\r\n\r\n", "HTTP/1.1 400"},
        {"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", "HTTP/1.1 400"},
        {"GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(70 * 1024, 'b') + "\r\n\r\n", "HTTP/1.1 431"},
        {"GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(17 * 1024, 'b') + "\r\n\r\n", "HTTP/1.1 431"},
        {"GET / HTTP/1.1\r\nHost: x\r\n", ""},  // cut off mid-header
    };
    for (const Case& c : cases) {
        const std::string wire = raw(c.wire);
        if (c.status_line.empty())
            EXPECT_EQ(wire, "");
        else
            EXPECT_TRUE(wire.starts_with(c.status_line)) << wire.substr(0, 100);
    }
    EXPECT_EQ(fetch("GET", "/v2/health").status, 200);
    // A head well past what browsers send still fits.
    EXPECT_EQ(fetch("GET", "/v2/health", {{"x-big", std::string(15 * 1024, 'b')}}).status, 200);
}

// --- what a peer may hold ---------------------------------------------------------------

// A host with short limits, so a peer that stalls is seen to lose its connection in a test.
class ServerLimitsTest : public ServerTest {
protected:
    void SetUp() override {}

    void start(ServerLimits limits, int workers = 2) {
        auto db = open_db(dir.file("exam.db"), 2);
        ASSERT_TRUE(db) << db.error().full();
        assets = dir.path() / "cbt-assets";
        fs::create_directories(assets);
        state = std::make_shared<HostState>(*db, assets, 0);
        ASSERT_NO_FATAL_FAILURE(host.start(state, workers, limits));
    }

    // Exam e1, whose one question's text is `chars` long: its GET reply is about that large.
    void add_essay(int chars) {
        auto r = block_on(state->db.write([chars](sql::Connection& c) {
            return c.exec(fmt::format(
                "INSERT INTO OfflineExam (id, name, startDate, endDate, duration, totalMark) VALUES "
                "('e1', 'Essay', '2000-01-01', '2999-12-31', 30, 1);"
                "INSERT INTO OfflineExamQuestion (id, questionId, question, type, options, examId) VALUES "
                "('q1', 'b1', printf('%.*c', {}, 'w'), 'theory', '[]', 'e1')",
                chars));
        }));
        ASSERT_TRUE(r) << r.error().full();
    }

    void write_media(const std::string& name, std::size_t size) { write_file(assets / name, std::string(size, 'm')); }

    // A host anew with room for three descriptors, a 16 MiB "big.bin", and a stranger at
    // 127.0.0.3 answered once and idle since: one download and its file then fill the cap.
    // Use with ASSERT_NO_FATAL_FAILURE.
    void restart_beside_an_idle_stranger(asio::io_context& ctx, std::unique_ptr<tcp::socket>& stranger) {
        host.stop();
        ASSERT_NO_FATAL_FAILURE(start({.max_connections = 3,
                                       .anonymous_replies_per_address = 0,
                                       .reply_stall_timeout = std::chrono::seconds(60)}));
        write_media("big.bin", 16 * 1024 * 1024);
        stranger = patient_socket(ctx, 64 * 1024, std::chrono::seconds(5), "127.0.0.3");
        ASSERT_EQ(exchange(*stranger, "GET", "/v2/health").status, 200);
    }

    // A connection whose reads give up after `patience` (as slow as the build is) instead of
    // blocking the test, from the loopback address `from`.
    std::unique_ptr<tcp::socket> patient_socket(asio::io_context& ctx, int receive_buffer,
                                                std::chrono::milliseconds patience,
                                                std::string_view from = "127.0.0.1") {
        patience *= test::slowdown;
        auto socket = std::make_unique<tcp::socket>(ctx);
        socket->open(tcp::v4());
        socket->bind({asio::ip::make_address_v4(from), 0});
        socket->set_option(asio::socket_base::receive_buffer_size(receive_buffer));
        const timeval tv{static_cast<time_t>(patience.count() / 1000),
                         static_cast<suseconds_t>(patience.count() % 1000 * 1000)};
        ::setsockopt(socket->native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        socket->connect(endpoint());
        return socket;
    }

    // What a connection gets before the host closes it, or before nothing more has come for
    // `patience` (as slow as the build is) with the connection still open (then `still_open`
    // is set).
    static std::string read_to_end(tcp::socket& socket, bool* still_open = nullptr,
                                   std::chrono::milliseconds patience = std::chrono::seconds(5)) {
        patience *= test::slowdown;
        std::string out;
        char chunk[4096];
        for (;;) {
            pollfd fd{socket.native_handle(), POLLIN, 0};
            if (::poll(&fd, 1, static_cast<int>(patience.count())) <= 0) {
                if (still_open) *still_open = true;
                return out;
            }
            boost::system::error_code ec;
            out.append(chunk, socket.read_some(asio::buffer(chunk), ec));
            if (ec) {
                if (still_open) *still_open = false;
                return out;
            }
        }
    }

    // Waits until the host has ended the connection (a reset, or its end has come), however
    // much of what it sent waits unread; false when the wait limit passes first.
    static bool ended_by_host(tcp::socket& socket) {
        pollfd fd{socket.native_handle(), POLLRDHUP, 0};
        const auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(test::wait_limit);
        return ::poll(&fd, 1, static_cast<int>(limit.count())) > 0;
    }

    static bool still_open(tcp::socket& socket) {
        bool open = false;
        read_to_end(socket, &open, std::chrono::milliseconds(300));
        return open;
    }

    // A POST of `size` bytes to the fallback (which ignores it) from the loopback address `from`.
    unsigned post_from(std::string_view from, std::size_t size) {
        asio::io_context ctx;
        auto socket = patient_socket(ctx, 64 * 1024, std::chrono::seconds(10), from);
        return exchange(*socket, "POST", "/somewhere", {}, std::string(size, 'b')).status;
    }

    static std::string post_head(std::string_view target, std::size_t length, const Headers& headers) {
        std::string head = "POST " + std::string(target) + " HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n";
        for (const auto& [k, v] : headers) head += k + ": " + v + "\r\n";
        return head + "Content-Length: " + std::to_string(length) + "\r\n\r\n";
    }

    // Declares `declared` bytes of body, sends `sent` of them and stalls.
    std::unique_ptr<tcp::socket> holder(asio::io_context& ctx, std::size_t declared, std::size_t sent,
                                        std::string_view from = "127.0.0.1", const Headers& headers = {}) {
        auto socket = patient_socket(ctx, 64 * 1024, std::chrono::milliseconds(300), from);
        asio::write(*socket, asio::buffer(post_head("/x", declared, headers) + std::string(sent, 'h')));
        return socket;
    }

    // A POST whose body comes a moment after its head, so none of it came with the head.
    Reply post_late_body(std::string_view from, std::string_view target, const std::string& body,
                         const Headers& headers = {}) {
        asio::io_context ctx;
        auto socket = patient_socket(ctx, 64 * 1024, std::chrono::seconds(10), from);
        asio::write(*socket, asio::buffer(post_head(target, body.size(), headers)));
        std::this_thread::sleep_for(std::chrono::milliseconds(50) * test::slowdown);
        boost::system::error_code ec;
        asio::write(*socket, asio::buffer(body), ec);
        return test::read_reply(*socket);
    }
};

// A peer that pipelines downloads and never reads loses its connection once a response has
// made no progress for the write timeout.
TEST_F(ServerLimitsTest, ResponseThePeerStopsTakingEndsItsConnection) {
    ASSERT_NO_FATAL_FAILURE(start({.write_timeout = std::chrono::milliseconds(500)}));
    write_media("big.bin", 16 * 1024 * 1024);
    asio::io_context ctx;
    auto socket = patient_socket(ctx, 16 * 1024, std::chrono::seconds(10));
    std::string requests;
    for (int i = 0; i < 4; ++i) requests += "GET /cbt-assets/big.bin HTTP/1.1\r\nHost: x\r\n\r\n";
    asio::write(*socket, asio::buffer(requests));
    EXPECT_TRUE(ended_by_host(*socket));

    // Whatever was sent before the close, then the end: not the reads' own time-out.
    boost::system::error_code ec;
    std::size_t received = 0;
    std::vector<char> chunk(1024 * 1024);
    while (!ec) received += socket->read_some(asio::buffer(chunk), ec);
    EXPECT_TRUE(ec == asio::error::eof || ec == asio::error::connection_reset) << ec.message();
    EXPECT_LT(received, 16u * 1024 * 1024);
}

// A download that keeps moving is never cut off, however long it takes in all.
TEST_F(ServerLimitsTest, SlowButSteadyDownloadIsServedWhole) {
    ASSERT_NO_FATAL_FAILURE(start({.write_timeout = std::chrono::seconds(1) * test::slowdown}));
    constexpr std::size_t size = 16 * 1024 * 1024;
    write_media("big.bin", size);
    asio::io_context ctx;
    auto socket = patient_socket(ctx, 64 * 1024, std::chrono::seconds(10));
    asio::write(*socket, asio::buffer(std::string_view("GET /cbt-assets/big.bin HTTP/1.1\r\nHost: x\r\n\r\n")));
    std::string got;
    std::vector<char> chunk(1024 * 1024);
    boost::system::error_code ec;
    const auto began = std::chrono::steady_clock::now();
    while (!ec && got.size() < size + 100) {
        // About 1 MiB every 150 ms: some 2.4 s in all, far past the write timeout.
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(150);
        std::size_t this_round = 0;
        while (!ec && this_round < chunk.size()) {
            const std::size_t n = socket->read_some(asio::buffer(chunk.data(), chunk.size() - this_round), ec);
            got.append(chunk.data(), n);
            this_round += n;
            if (got.find("\r\n\r\n") != std::string::npos &&
                got.size() - got.find("\r\n\r\n") - 4 == size)
                break;
        }
        if (got.find("\r\n\r\n") != std::string::npos && got.size() - got.find("\r\n\r\n") - 4 == size) break;
        std::this_thread::sleep_until(until);
    }
    EXPECT_FALSE(ec) << ec.message();
    ASSERT_NE(got.find("\r\n\r\n"), std::string::npos);
    EXPECT_EQ(got.size() - got.find("\r\n\r\n") - 4, size);
    EXPECT_GT(std::chrono::steady_clock::now() - began, std::chrono::seconds(1));
}


// A body counts against the budget as its bytes arrive: heads that only declare large
// bodies hold nothing, and other requests go on.
TEST_F(ServerLimitsTest, DeclaredBodiesHoldNothing) {
    // A post finds room at once, unless what one before it held has yet to come back.
    ASSERT_NO_FATAL_FAILURE(start({.body_pool = 1024 * 1024,
                                   .body_pool_per_address = 512 * 1024,
                                   .budget_wait = std::chrono::milliseconds(200) * test::slowdown}));
    asio::io_context ctx;
    std::vector<std::unique_ptr<tcp::socket>> holders;
    for (int i = 0; i < 8; ++i) holders.push_back(holder(ctx, 1024 * 1024, 3));
    std::this_thread::sleep_for(std::chrono::milliseconds(100) * test::slowdown);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(post_from("127.0.0.1", 200 * 1024), 200u);
    EXPECT_TRUE(still_open(*holders.front()));
}

// Bytes that arrived fill the pool: a larger body that comes after its head then waits, and
// gets a 503 it can show. A small one (a sign-in) is read at once, late or not, from the
// address that filled the pool or another; the room comes back with the connection.
TEST_F(ServerLimitsTest, ALateSmallBodyIsReadWhoeverFilledThePool) {
    constexpr std::size_t pool = 1024 * 1024;
    ASSERT_NO_FATAL_FAILURE(
        start({.body_pool = pool, .body_pool_per_address = pool, .budget_wait = std::chrono::seconds(2) * test::slowdown}));
    asio::io_context ctx;
    auto full = holder(ctx, pool, pool - 1);
    const std::string larger = R"({"username":"ada","pad":")" + std::string(16 * 1024, 'p') + R"("})";
    // Once the host has counted the holder's bytes, the pool is full: a head that is not a
    // small request's is refused at once. (Until then a try holds its head's room for a
    // moment, which the holder waits for: longer than a probe holds it.)
    EXPECT_TRUE(test::eventually([&] {
        auto probe = patient_socket(ctx, 64 * 1024, std::chrono::seconds(10));
        asio::write(*probe, asio::buffer(post_head("/v2/student/identify", larger.size(), {})));
        return read_to_end(*probe, nullptr, std::chrono::milliseconds(300)).starts_with("HTTP/1.1 503");
    }));
    const Reply busy = post_late_body("127.0.0.2", "/v2/student/identify", larger);
    EXPECT_EQ(busy.status, 503);
    EXPECT_EQ(busy.body, R"({"error":"The exam host is busy. Try again in a moment."})");
    EXPECT_EQ(busy.header("access-control-allow-origin"), "*");

    // Read and answered: "ada" is not on the roster.
    const std::string identify = R"({"username":"ada"})";
    for (const char* from : {"127.0.0.1", "127.0.0.2"})
        EXPECT_EQ(post_late_body(from, "/v2/student/identify", identify).status, 401u) << from;
    EXPECT_EQ(fetch("POST", "/v2/student/identify", {{"content-type", "application/json"}}, identify).status, 401u);

    full->close();
    EXPECT_TRUE(test::eventually(
        [&] { return post_late_body("127.0.0.1", "/v2/student/identify", larger).status != 503; }));
}

// What comes with a head is charged to its payer at once: a payer past its share gets 503
// without waiting, and the connection closes.
TEST_F(ServerLimitsTest, AHeadBorneChargePastTheShareIsRefusedAtOnce) {
    constexpr std::size_t kib = 1024;
    ASSERT_NO_FATAL_FAILURE(start({.body_stall_timeout = std::chrono::seconds(60),
                                   .body_budget_per_student = 64 * kib,
                                   .budget_wait = std::chrono::seconds(60)}));
    auto token = state->issue_session_token("ada");
    state->bind_token_session(token, "session-ada", 10);
    const Headers ada = {{"authorization", "Bearer " + token}};
    asio::io_context ctx;
    // Its session's cap, and the one body that may pass it.
    auto within = holder(ctx, 1024 * kib, 60 * kib, "127.0.0.1", ada);
    // Counted first, or the host could take the other as the one past the cap and refuse this.
    std::this_thread::sleep_for(std::chrono::milliseconds(300) * test::slowdown);
    auto past = holder(ctx, 1024 * kib, 100 * kib, "127.0.0.1", ada);
    // Until the host has counted both, a try may still find room; it then waits, and holds it.
    std::vector<std::unique_ptr<tcp::socket>> tries;
    EXPECT_TRUE(test::eventually([&] {
        tries.push_back(patient_socket(ctx, 64 * 1024, std::chrono::seconds(10)));
        asio::write(*tries.back(), asio::buffer(post_head("/somewhere", 32 * kib, ada) + std::string(16 * kib, 's')));
        bool open = true;
        const std::string got = read_to_end(*tries.back(), &open, std::chrono::seconds(2));
        return got.starts_with("HTTP/1.1 503") && !open;
    }));
    EXPECT_TRUE(still_open(*within));
}

// One address holds at most its share of the pool (one of its bodies may pass it, so a body
// at the size limit is read); another address still finds room.
TEST_F(ServerLimitsTest, AnAddressPastItsShareWaitsWhileAnotherFindsRoom) {
    constexpr std::size_t mib = 1024 * 1024;
    // Long enough for the other address's body to find the room the tries below held a moment.
    ASSERT_NO_FATAL_FAILURE(start(
        {.body_pool = 4 * mib, .body_pool_per_address = mib, .budget_wait = std::chrono::milliseconds(300) * test::slowdown}));
    asio::io_context ctx;
    auto first = holder(ctx, 2 * mib, mib - 1000);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    auto past_its_share = holder(ctx, 2 * mib, mib);
    // Once the host has counted both holders' bytes, the address is past its share.
    EXPECT_TRUE(test::eventually(
        [&] { return post_late_body("127.0.0.1", "/somewhere", std::string(100 * 1024, 'b')).status == 503u; }));
    EXPECT_EQ(post_from("127.0.0.2", mib), 200u);

    first->close();
    past_its_share->close();
    EXPECT_TRUE(test::eventually(
        [&] { return post_late_body("127.0.0.1", "/somewhere", std::string(100 * 1024, 'b')).status == 200u; }));
}

// A body with a token of this run is charged to its session, not its address: a pool held
// full from the hall's own address leaves its students' saves alone. One body of a session
// at a time may pass the session's cap; another session is apart.
TEST_F(ServerLimitsTest, ABodyIsChargedToItsSession) {
    constexpr std::size_t kib = 1024;
    ASSERT_NO_FATAL_FAILURE(start({.body_budget = 4 * kib * kib,
                                   .body_budget_per_student = 64 * kib,
                                   .body_pool = 64 * kib,
                                   .body_pool_per_address = 64 * kib,
                                   .budget_wait = std::chrono::milliseconds(300) * test::slowdown}));
    const auto bound = [&](const std::string& student, const std::string& session) {
        auto token = state->issue_session_token(student);
        state->bind_token_session(token, session, 10);
        return Headers{{"authorization", "Bearer " + token}};
    };
    const Headers ada = bound("ada", "session-ada");
    const Headers bea = bound("bea", "session-bea");
    asio::io_context ctx;
    auto pool_full = holder(ctx, 1024 * kib, 64 * kib - 100);
    // Once the host has counted the holder's bytes, the address's pool share is full.
    EXPECT_TRUE(test::eventually(
        [&] { return post_late_body("127.0.0.1", "/somewhere", std::string(16 * kib, 'p')).status == 503u; }));
    EXPECT_EQ(post_late_body("127.0.0.1", "/somewhere", std::string(512 * kib, 's'), ada).status, 200u);

    // Ada's session holds one big body; her next big one waits, Bea's does not.
    auto ada_big = holder(ctx, 1024 * kib, 200 * kib, "127.0.0.1", ada);
    EXPECT_TRUE(test::eventually(
        [&] { return post_late_body("127.0.0.1", "/somewhere", std::string(100 * kib, 's'), ada).status == 503u; }));
    EXPECT_EQ(post_late_body("127.0.0.1", "/somewhere", std::string(100 * kib, 's'), bea).status, 200u);
    // A token not of this run pays as its address does.
    EXPECT_EQ(
        post_late_body("127.0.0.1", "/somewhere", std::string(16 * kib, 'p'), {{"authorization", "Bearer nobody"}}).status,
        503u);
}

// A save or submission its token cannot make is answered before its body is read: a peer
// declaring a large body holds nothing for it.
TEST_F(ServerLimitsTest, ASaveItsTokenDoesNotOwnIsRefusedBeforeItsBody) {
    ASSERT_NO_FATAL_FAILURE(start({}));
    const std::string owner = state->issue_session_token("st1");
    state->bind_token_session(owner, "s1", 10);
    const std::string stranger = state->issue_session_token("st2");
    const struct {
        const char* what;
        std::string target;
        Headers headers;
        std::string refusal;  // empty: the host waits for the body
    } cases[] = {
        {"no token", "/v2/sessions/s1/answers", {}, "Missing session token"},
        {"another's token", "/v2/sessions/s1/submit", {{"x-session-token", stranger}}, "Token does not own this session"},
        {"a made-up token", "/v2/sessions/s1/answers", {{"authorization", "Bearer nobody"}},
         "Token does not own this session"},
        {"the owner", "/v2/sessions/s1/answers", {{"authorization", "Bearer " + owner}}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        asio::io_context ctx;
        auto socket = patient_socket(ctx, 64 * 1024, std::chrono::seconds(5));
        asio::write(*socket, asio::buffer(post_head(c.target, 2 * 1024 * 1024, c.headers)));
        if (c.refusal.empty()) {
            EXPECT_TRUE(still_open(*socket)) << "waits for the body";
            continue;
        }
        const Reply r = test::read_reply(*socket);
        EXPECT_EQ(r.status, 401u);
        EXPECT_EQ(r.body, R"({"error":")" + c.refusal + R"("})");
        EXPECT_EQ(r.header("access-control-allow-origin"), "*");
    }
    // So is a body the route could not read, whoever sends it.
    asio::io_context ctx;
    auto socket = patient_socket(ctx, 64 * 1024, std::chrono::seconds(5));
    asio::write(*socket, asio::buffer("POST /v2/sessions/s1/answers HTTP/1.1\r\nHost: x\r\nContent-Type: text/plain\r\n"
                                      "Authorization: Bearer " + owner + "\r\nContent-Length: 2097152\r\n\r\n"));
    EXPECT_EQ(test::read_reply(*socket).status, 415u);
}

// A payer's requests are handled a few at a time: one past them waits its turn, and gets
// 503 when none comes in time, while another student's are handled as usual.
TEST_F(ServerLimitsTest, AStudentsRequestsAreHandledAFewAtATime) {
    ASSERT_NO_FATAL_FAILURE(start({.budget_wait = std::chrono::milliseconds(300), .requests_per_payer = 2}));
    const auto bound = [&](const std::string& student, const std::string& session) {
        auto token = state->issue_session_token(student);
        state->bind_token_session(token, session, 10);
        return Headers{{"authorization", "Bearer " + token}, {"content-type", "application/json"}};
    };
    const Headers ada = bound("ada", "s-ada");
    const Headers bea = bound("bea", "s-bea");
    // The writer is held, so every save stays in its handler until it is let go. The saves
    // go only once the writer runs the hold's job: one sent before it would be written, not
    // queued.
    test::WriterHold hold(state->db);
    ASSERT_TRUE(hold.holding());
    const auto save = [&](const Headers& headers, const std::string& session) {
        return hold.run([=, this] {
            return fetch("POST", "/v2/sessions/" + session + "/answers", headers, R"({"answers":[]})").status;
        });
    };
    auto first = save(ada, "s-ada");
    auto second = save(ada, "s-ada");
    auto theirs = save(bea, "s-bea");
    ASSERT_TRUE(test::eventually([&] { return state->db.queued_writes() == 3; }));
    EXPECT_EQ(save(ada, "s-ada").get(), 503u) << "past her two, after waiting its turn";
    hold.release();
    // The sessions do not exist: the handlers answer with the save's own error.
    EXPECT_EQ(first.get(), 500u);
    EXPECT_EQ(second.get(), 500u);
    EXPECT_EQ(theirs.get(), 500u);
    EXPECT_EQ(save(ada, "s-ada").get(), 500u) << "her turn again";
}

// A shared text of a megabyte, as an exam's is shared by the replies that carry it.
const std::shared_ptr<const std::string>& shared_text() {
    static const auto text = [] {
        std::string t;
        for (int i = 0; i < 1024 * 1024; ++i) t += static_cast<char>('a' + i % 26);
        return std::make_shared<const std::string>(std::move(t));
    }();
    return text;
}

// A reply of the shared text in 40 pieces, its first larger than a batch, with `own` bytes
// of the reply's own between them; and the whole as the peer should get it.
PiecedBody pieced_reply(std::size_t own, std::string* whole) {
    const std::string_view text = *shared_text();
    PiecedBody body;
    std::size_t at = 0;
    for (std::size_t i = 0; i < 40; ++i) {
        const std::size_t length = i == 0 ? 200 * 1024 : i == 39 ? text.size() - at : 20 * 1024;
        body.add_shared(text.substr(at, length), shared_text());
        *whole += text.substr(at, length);
        at += length;
        const std::string mine(own / 40, static_cast<char>('A' + i % 26));
        body.add_own(mine);
        *whole += mine;
    }
    return body;
}

// Stands in for the router: "/plain/<n>" answers n bytes of the reply's own text,
// "/pieced/<n>" the shared text in pieces with n bytes of its own; the router answers the rest.
asio::awaitable<HttpResponse> test_route(SharedState state, HttpRequest request) {
    for (const std::string_view form : {"/plain/", "/pieced/"}) {
        if (!request.path.starts_with(form)) continue;
        const std::size_t n = std::stoul(request.path.substr(form.size()));
        if (form == "/plain/") co_return HttpResponse::json(200, std::string(n, 'p'));
        HttpResponse r = HttpResponse::json(200, {});
        std::string whole;
        r.pieces = pieced_reply(n, &whole);
        co_return r;
    }
    auto op = route_request(std::move(state), std::move(request));
    co_return co_await std::move(op);
}

// A body of pieces is sent as they lie, byte for byte, and HEAD gets its length alone. A
// reply's text is counted against its payer until it is sent, but only what it holds of its
// own: the pieces it shares are held once, by their owner. Past the payer's share (and the
// one reply of hers that may pass it) or the budget, a reply waits for room, and gets 503
// when none comes in time, or its answer once room comes back; another payer's is sent as
// usual, and so is a small reply of hers, which goes outside the shares.
TEST_F(ServerLimitsTest, AReplyIsCountedByItsOwnTextAndWaitsForRoom) {
    constexpr std::size_t kib = 1024;
    host.stop();
    auto db = open_db(dir.file("exam.db"), 2);
    ASSERT_TRUE(db) << db.error().full();
    state = std::make_shared<HostState>(*db, dir.path() / "cbt-assets", 0);
    // The kernel holds little, so a reply its peer does not take stays held by the host.
    ASSERT_NO_FATAL_FAILURE(host.start(state, 2,
                                       {.send_buffer = 4 * kib,
                                        .budget_wait = std::chrono::milliseconds(300) * test::slowdown,
                                        .reply_budget = 256 * kib,
                                        .reply_budget_per_payer = 64 * kib},
                                       test_route));
    const Headers ada{{"authorization", "Bearer " + state->issue_session_token("ada")}};
    const Headers bea{{"authorization", "Bearer " + state->issue_session_token("bea")}};
    asio::io_context ctx;
    // Takes nothing: her 150 KiB stays held, past her share with her one pass, and past half
    // the budget.
    auto unread = patient_socket(ctx, 4 * kib, std::chrono::seconds(5));
    asio::write(*unread, asio::buffer("GET /plain/153600 HTTP/1.1\r\nHost: x\r\nAuthorization: " + ada[0].second +
                                      "\r\n\r\n"));
    // Its head arriving means its text has taken its room.
    std::string status(12, '\0');
    asio::read(*unread, asio::buffer(status));
    ASSERT_EQ(status, "HTTP/1.1 200");

    EXPECT_EQ(fetch("GET", "/plain/20480", ada).status, 503u) << "past her share, after the wait";
    EXPECT_EQ(fetch("GET", "/v2/health", ada).status, 200u) << "a small reply goes outside the shares";
    EXPECT_EQ(fetch("GET", "/plain/61440", bea).status, 200u) << "within hers";
    // A megabyte of shared text, and 16 KiB of its own: only those are counted.
    std::string whole;
    pieced_reply(16 * kib, &whole);
    const Reply pieced = fetch("GET", "/pieced/16384", bea);
    EXPECT_EQ(pieced.status, 200u);
    EXPECT_EQ(pieced.header("content-length"), std::to_string(whole.size()));
    EXPECT_TRUE(pieced.body == whole) << "not byte for byte";
    const Reply head = fetch("HEAD", "/pieced/16384", bea);
    EXPECT_EQ(head.header("content-length"), std::to_string(whole.size()));
    EXPECT_EQ(head.body, "");
    EXPECT_EQ(fetch("GET", "/plain/204800", bea).status, 503u) << "past the budget, after the wait";

    // Room that comes back while a reply waits lets it go.
    auto waiting = std::async(std::launch::async, [&] { return fetch("GET", "/plain/20480", ada).status; });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    unread.reset();
    EXPECT_EQ(waiting.get(), 200u);
}

// A reply the kernel still holds when its connection ends, for a peer that takes nothing,
// goes with the connection (a reset) rather than outliving it uncounted: a connection closed
// after its reply once its peer has taken nothing for the write timeout, and one that stood
// too long after it without a request.
TEST_F(ServerLimitsTest, WhatAPeerNeverTookGoesWithItsConnection) {
    ASSERT_NO_FATAL_FAILURE(start({.read_timeout = std::chrono::seconds(2), .write_timeout = std::chrono::seconds(1)}));
    ASSERT_NO_FATAL_FAILURE(add_essay(20000));
    const std::string token = state->issue_session_token("ada");
    for (const std::string_view connection : {"close", "keep-alive"}) {
        SCOPED_TRACE(connection);
        asio::io_context ctx;
        // The reply fits in what the kernel holds, so it is written whole; the peer reads
        // nothing of it until the connection has ended.
        auto unread = patient_socket(ctx, 4 * 1024, std::chrono::seconds(5));
        asio::write(*unread, asio::buffer(fmt::format("GET /v2/exams/e1 HTTP/1.1\r\nHost: x\r\nConnection: {}\r\n"
                                                      "Authorization: Bearer {}\r\n\r\n",
                                                      connection, token)));
        EXPECT_TRUE(ended_by_host(*unread));
        std::string got;
        char chunk[4096];
        boost::system::error_code ec;
        while (!ec) got.append(chunk, unread->read_some(asio::buffer(chunk), ec));
        EXPECT_EQ(ec, asio::error::connection_reset) << ec.message();
        EXPECT_LT(got.size(), 20000u);
    }
}

// A body must keep a fair pace: one that never stops for long but falls behind its time
// ends its request without an answer.
TEST_F(ServerLimitsTest, ABodyThatFallsBehindItsPaceEndsItsRequest) {
    ASSERT_NO_FATAL_FAILURE(start({.body_stall_timeout = std::chrono::seconds(5),
                                   .body_grace = std::chrono::milliseconds(400),
                                   .body_pace = 1024 * 1024}));
    asio::io_context ctx;
    auto trickle = patient_socket(ctx, 64 * 1024, std::chrono::seconds(5));
    asio::write(*trickle, asio::buffer(std::string_view("POST /x HTTP/1.1\r\nHost: x\r\nContent-Length: 20\r\n\r\n")));
    boost::system::error_code ec;
    for (int i = 0; i < 20 && !ec; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        asio::write(*trickle, asio::buffer(std::string_view("t")), ec);
    }
    bool open = true;
    EXPECT_EQ(read_to_end(*trickle, &open), "");
    EXPECT_FALSE(open);
}

// A body that stops arriving ends its request without an answer; one that trickles in more
// slowly than that in all, but never stops for as long, is read whole.
TEST_F(ServerLimitsTest, ABodyThatStallsEndsItsRequest) {
    // The trickle's gaps are a third of the timeout, and more on a slow build.
    ASSERT_NO_FATAL_FAILURE(start({.body_stall_timeout = std::chrono::milliseconds(300) * test::slowdown}));
    asio::io_context ctx;
    auto stalled = patient_socket(ctx, 64 * 1024, std::chrono::seconds(5));
    asio::write(*stalled, asio::buffer(std::string_view("POST /x HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc")));
    bool open = true;
    EXPECT_EQ(read_to_end(*stalled, &open), "");
    EXPECT_FALSE(open);

    auto trickle = patient_socket(ctx, 64 * 1024, std::chrono::seconds(5));
    asio::write(*trickle, asio::buffer(std::string_view("POST /x HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n")));
    for (int i = 0; i < 10; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        asio::write(*trickle, asio::buffer(std::string_view("t")));
    }
    EXPECT_TRUE(read_to_end(*trickle, nullptr, std::chrono::milliseconds(500)).starts_with("HTTP/1.1 200"));
}

// A connection may wait for its next request, but a head once begun must arrive whole in
// time, however steadily its bytes come.
TEST_F(ServerLimitsTest, AHeadMustArriveWholeInTime) {
    ASSERT_NO_FATAL_FAILURE(start({.head_timeout = std::chrono::milliseconds(300)}));
    asio::io_context ctx;
    auto idle = patient_socket(ctx, 64 * 1024, std::chrono::seconds(5));
    auto partial = patient_socket(ctx, 64 * 1024, std::chrono::seconds(5));
    auto trickle = patient_socket(ctx, 64 * 1024, std::chrono::seconds(5));
    asio::write(*partial, asio::buffer(std::string_view("GET / HTTP/1.1\r\nHost: x\r\n")));
    asio::write(*trickle, asio::buffer(std::string_view("GET / HTTP/1.1\r\nX-Slow: ")));
    boost::system::error_code ec;
    for (int i = 0; i < 20 && !ec; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        asio::write(*trickle, asio::buffer(std::string_view("s")), ec);
    }
    bool open = true;
    EXPECT_EQ(read_to_end(*partial, &open), "");
    EXPECT_FALSE(open);
    EXPECT_EQ(read_to_end(*trickle, &open), "");
    EXPECT_FALSE(open);
    EXPECT_EQ(exchange(*idle, "GET", "/v2/health").status, 200);
}

// One address keeps a few connections in the middle of a head; one more closes the one at it
// longest. A head that arrives whole never counts, so a hall's requests from the same address
// are served and push nobody out.
TEST_F(ServerLimitsTest, OneAddressKeepsFewUnfinishedHeads) {
    // The heads must outlast the checks below, each as slow as the build is.
    ASSERT_NO_FATAL_FAILURE(start({.head_timeout = std::chrono::seconds(15) * test::slowdown, .heads_per_address = 3}));
    asio::io_context ctx;
    std::vector<std::unique_ptr<tcp::socket>> heads;
    for (int i = 0; i < 5; ++i) {
        heads.push_back(patient_socket(ctx, 64 * 1024, std::chrono::milliseconds(300)));
        asio::write(*heads.back(), asio::buffer(std::string_view("GET / HTTP/1.1\r\nHost: x\r\n")));
        // Far enough apart that the host takes them in this order.
        std::this_thread::sleep_for(std::chrono::milliseconds(20) * test::slowdown);
    }
    // Another address's heads are counted apart.
    auto elsewhere = patient_socket(ctx, 64 * 1024, std::chrono::milliseconds(300), "127.0.0.2");
    asio::write(*elsewhere, asio::buffer(std::string_view("GET / HTTP/1.1\r\nHost: x\r\n")));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    for (int i = 0; i < 5; ++i) EXPECT_EQ(still_open(*heads[i]), i >= 2) << i;
    EXPECT_TRUE(still_open(*elsewhere));
    for (int i = 0; i < 10; ++i) EXPECT_EQ(fetch("GET", "/v2/health").status, 200);
    for (int i = 2; i < 5; ++i) EXPECT_TRUE(still_open(*heads[i])) << i;
}

// At the connection cap a new connection closes the oldest that never sent a byte, of the
// address that holds the most of them, and is served; a keep-alive connection that has served
// a request outlasts them, however old.
TEST_F(ServerLimitsTest, AtTheCapANewConnectionClosesTheLeastBusy) {
    ASSERT_NO_FATAL_FAILURE(start({.max_connections = 4, .fresh_grace = {}}));
    asio::io_context ctx;
    auto kept = patient_socket(ctx, 64 * 1024, std::chrono::seconds(5));
    ASSERT_EQ(exchange(*kept, "GET", "/v2/health").status, 200);
    auto other = patient_socket(ctx, 64 * 1024, std::chrono::milliseconds(300), "127.0.0.2");
    std::vector<std::unique_ptr<tcp::socket>> fresh;
    for (int i = 0; i < 2; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        fresh.push_back(patient_socket(ctx, 64 * 1024, std::chrono::milliseconds(300)));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(fetch("GET", "/v2/health").status, 200);
    EXPECT_FALSE(still_open(*fresh[0]));
    EXPECT_TRUE(still_open(*fresh[1]));
    EXPECT_TRUE(still_open(*other));
    EXPECT_EQ(exchange(*kept, "GET", "/v2/health").status, 200);
}

// A burst of newcomers comes in a few at a time behind the work already queued: a request
// on a connection the host serves is answered while most of the burst still waits in the
// kernel's queue, and then every connection of the burst is served.
TEST_F(ServerLimitsTest, ABurstOfNewcomersWaitsBehindTheConnectionsServed) {
    constexpr std::size_t burst = 400;
    std::size_t backlog = 0;
    std::ifstream("/proc/sys/net/core/somaxconn") >> backlog;
    rlimit files{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
    if (backlog < burst || files.rlim_max < 3 * burst) GTEST_SKIP() << "listen backlog or open-file limit too small";
    files.rlim_cur = files.rlim_max;  // the burst's both ends are in this process
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &files), 0);
    // One worker: what runs first is what the listener let go first.
    ASSERT_NO_FATAL_FAILURE(start({}, 1));

    asio::io_context ctx;
    tcp::socket served(ctx);
    served.connect(endpoint());
    ASSERT_EQ(exchange(served, "GET", "/v2/health").status, 200);

    const std::string ask = "GET /v2/health HTTP/1.1\r\nHost: x\r\n\r\n";
    std::promise<void> release;
    ASSERT_NO_FATAL_FAILURE(host.hold_workers(release.get_future().share()));
    std::vector<tcp::socket> newcomers;
    for (std::size_t i = 0; i < burst; ++i) {
        newcomers.emplace_back(ctx).connect(endpoint());
        asio::write(newcomers.back(), asio::buffer(ask));
    }
    asio::write(served, asio::buffer(ask));
    EXPECT_EQ(host.waiting(), burst);
    release.set_value();

    EXPECT_EQ(test::read_reply(served).status, 200);
    EXPECT_GT(host.waiting(), 0u) << "the served connection waited for the whole burst";
    for (auto& s : newcomers) EXPECT_EQ(test::read_reply(s).status, 200);
}

// A download's response head, read off a connection that then reads nothing more.
void read_response_head(tcp::socket& socket) {
    std::string got;
    char byte = 0;
    while (got.find("\r\n\r\n") == std::string::npos && socket.read_some(asio::buffer(&byte, 1)) == 1) got += byte;
    ASSERT_TRUE(got.starts_with("HTTP/1.1 200")) << got;
}

// The status of a GET on a connection of its own; 0 when the host closes it unanswered.
unsigned status_on_new_connection(const tcp::endpoint& endpoint, std::string_view target) {
    try {
        return test::fetch(endpoint, "GET", target).status;
    } catch (const boost::system::system_error&) {
        return 0;
    }
}

// A media file being sent takes a place among the connections: at the cap its descriptor
// makes a newcomer close an idle connection, and with no room left for it the answer is 503.
TEST_F(ServerLimitsTest, AFileBeingSentTakesAPlaceAtTheCap) {
    ASSERT_NO_FATAL_FAILURE(start({.max_connections = 3, .reply_stall_timeout = std::chrono::seconds(60)}));
    write_media("big.bin", 16 * 1024 * 1024);
    write_media("small.txt", 10);
    const std::string token = state->issue_session_token("ada");
    asio::io_context ctx;
    auto kept = patient_socket(ctx, 64 * 1024, std::chrono::seconds(5));
    ASSERT_EQ(exchange(*kept, "GET", "/v2/health").status, 200);
    // A signed-in student's download, moving as far as the host knows: never closed for room.
    auto download = patient_socket(ctx, 16 * 1024, std::chrono::seconds(5));
    asio::write(*download, asio::buffer("GET /cbt-assets/big.bin HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + token +
                                        "\r\n\r\n"));
    ASSERT_NO_FATAL_FAILURE(read_response_head(*download));

    EXPECT_EQ(status_on_new_connection(endpoint(), "/v2/health"), 200u);
    EXPECT_FALSE(still_open(*kept));
    EXPECT_EQ(status_on_new_connection(endpoint(), "/cbt-assets/small.txt"), 503u);
}

// At the cap a response whose peer has stopped taking it makes room, as does one fallen
// behind its pace and one to a request without a token of this run even while it moves; a
// moving response to a signed-in student's request is never closed, and the newcomer is
// refused.
TEST_F(ServerLimitsTest, AtTheCapAStalledOrAnonymousResponseMakesRoom) {
    struct Case {
        std::string_view what;
        bool signed_in;
        std::chrono::milliseconds stall;
        std::chrono::milliseconds grace;
        bool room;
    };
    const Case cases[] = {
        {"stalled", true, std::chrono::milliseconds(200), std::chrono::seconds(30), true},
        {"behind its pace", true, std::chrono::seconds(60), std::chrono::milliseconds(300), true},
        {"moving", true, std::chrono::seconds(60), std::chrono::seconds(30), false},
        {"anonymous, moving", false, std::chrono::seconds(60), std::chrono::seconds(30), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        host.stop();
        // 16 MiB at this pace is due within the grace and 2 s: the reader below falls behind.
        ASSERT_NO_FATAL_FAILURE(start({.max_connections = 2,
                                       .reply_stall_timeout = c.stall,
                                       .reply_grace = c.grace,
                                       .reply_pace = 8 * 1024 * 1024}));
        write_media("big.bin", 16 * 1024 * 1024);
        std::string request = "GET /cbt-assets/big.bin HTTP/1.1\r\nHost: x\r\n";
        if (c.signed_in) request += "Authorization: Bearer " + state->issue_session_token("ada") + "\r\n";
        asio::io_context ctx;
        auto download = patient_socket(ctx, 16 * 1024, std::chrono::seconds(5));
        asio::write(*download, asio::buffer(request + "\r\n"));
        ASSERT_NO_FATAL_FAILURE(read_response_head(*download));
        if (c.room) {
            EXPECT_TRUE(test::eventually([&] { return status_on_new_connection(endpoint(), "/v2/health") == 200u; }));
            bool open = true;
            read_to_end(*download, &open);
            EXPECT_FALSE(open);
        } else {
            EXPECT_EQ(status_on_new_connection(endpoint(), "/v2/health"), 0u);
            EXPECT_TRUE(still_open(*download));
        }
    }
}

// A session keeps only a few moving responses that are never closed for room: past them, a
// response to the same session stands as an anonymous one and makes room at the cap.
TEST_F(ServerLimitsTest, AStudentsMovingResponsesPastHerFewMakeRoom) {
    ASSERT_NO_FATAL_FAILURE(start(
        {.max_connections = 4, .reply_stall_timeout = std::chrono::seconds(60), .replies_per_student = 1}));
    write_media("big.bin", 16 * 1024 * 1024);
    // Her two exams' tokens: one student, one payer.
    std::vector<std::string> tokens;
    for (const char* session : {"session-ada-1", "session-ada-2"}) {
        tokens.push_back(state->issue_session_token("ada"));
        state->bind_token_session(tokens.back(), session, 10);
    }
    asio::io_context ctx;
    std::vector<std::unique_ptr<tcp::socket>> downloads;
    for (int i = 0; i < 2; ++i) {
        downloads.push_back(patient_socket(ctx, 16 * 1024, std::chrono::seconds(5)));
        asio::write(*downloads.back(), asio::buffer("GET /cbt-assets/big.bin HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " +
                                                    tokens[static_cast<std::size_t>(i)] + "\r\n\r\n"));
        ASSERT_NO_FATAL_FAILURE(read_response_head(*downloads.back()));
    }
    EXPECT_EQ(status_on_new_connection(endpoint(), "/v2/health"), 200u);
    EXPECT_TRUE(still_open(*downloads[0]));
    bool open = true;
    read_to_end(*downloads[1], &open);
    EXPECT_FALSE(open);
}

// A picture is paid by the student whose sign-in cookie it carries, as a request with her
// token in its header is: at the cap her moving download is not closed for room while a
// stranger's idle connection is open. One carrying no token of this run is anonymous (here
// past its address's few), and a header wins over the cookie.
TEST_F(ServerLimitsTest, APictureIsPaidByTheStudentOfItsCookie) {
    struct Case {
        std::string_view what;
        std::string_view authorization;  // the header's token, if any
        std::string_view cookie;         // "{}" for her token
        bool hers;
    };
    const Case cases[] = {
        {"her cookie", "", "cbt_token={}", true},
        {"her cookie among others, quoted", "", "theme=dark; cbt_token=\"{}\"; lang=en", true},
        {"a cookie of no token of this run", "", "cbt_token=nobody", false},
        {"a header of no token of this run, then her cookie", "nobody", "cbt_token={}", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        asio::io_context ctx;
        std::unique_ptr<tcp::socket> stranger;
        ASSERT_NO_FATAL_FAILURE(restart_beside_an_idle_stranger(ctx, stranger));
        const std::string token = state->issue_session_token("ada");
        std::string request = "GET /cbt-assets/big.bin HTTP/1.1\r\nHost: x\r\n";
        if (!c.authorization.empty()) request += "Authorization: Bearer " + std::string(c.authorization) + "\r\n";
        request += "Cookie: " + fmt::format(fmt::runtime(c.cookie), token) + "\r\n\r\n";
        // The download and its file's descriptor: the host is at its cap.
        auto picture = patient_socket(ctx, 16 * 1024, std::chrono::seconds(5));
        asio::write(*picture, asio::buffer(request));
        ASSERT_NO_FATAL_FAILURE(read_response_head(*picture));
        std::this_thread::sleep_for(std::chrono::milliseconds(100) * test::slowdown);  // the stranger's reply taken

        EXPECT_EQ(status_on_new_connection(endpoint(), "/v2/health"), 200u);
        EXPECT_EQ(still_open(*stranger), !c.hers);
        EXPECT_EQ(still_open(*picture), c.hers);
    }
}

// An address proves a student by a sign-in, or by a request carrying a token of this run in
// its header or cookie: from then on its page loads without a token outrank a stranger's idle
// connection at the cap. A refused sign-in or a token of no student proves nothing.
TEST_F(ServerLimitsTest, AnAddressThatProvedAStudentKeepsItsPageLoadsAtTheCap) {
    struct Case {
        std::string_view what;
        std::string_view method, target, body;
        std::string_view header;  // "{}" stands for her token
        bool hall;
    };
    const Case cases[] = {
        {"nothing proven", "", "", "", "", false},
        {"a sign-in", "POST", "/v2/student/identify", R"({"username":"ada"})", "", true},
        {"a refused sign-in", "POST", "/v2/student/identify", R"({"username":"bob"})", "", false},
        {"her token in a header", "GET", "/v2/health", "", "Authorization: Bearer {}", true},
        {"her cookie", "GET", "/v2/health", "", "Cookie: cbt_token={}", true},
        {"a token of no student of this run", "GET", "/v2/health", "", "Cookie: cbt_token=nobody", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        asio::io_context ctx;
        std::unique_ptr<tcp::socket> stranger;
        ASSERT_NO_FATAL_FAILURE(restart_beside_an_idle_stranger(ctx, stranger));
        auto seeded = block_on(state->db.write([](sql::Connection& conn) {
            return conn.exec("INSERT OR IGNORE INTO Student (id, username, firstName, lastName, isPublic, approved) "
                             "VALUES ('ada', 'ada', 'Ada', 'Lovelace', 0, 1)");
        }));
        ASSERT_TRUE(seeded) << seeded.error().full();
        const std::string token = state->issue_session_token("ada");
        // The proof, then a page load with no token on the same connection.
        auto page = patient_socket(ctx, 16 * 1024, std::chrono::seconds(5));
        if (!c.method.empty()) {
            Headers headers{{"content-type", "application/json"}};
            if (!c.header.empty()) {
                const std::string line = fmt::format(fmt::runtime(c.header), token);
                const auto colon = line.find(": ");
                headers.emplace_back(line.substr(0, colon), line.substr(colon + 2));
            }
            ASSERT_LT(exchange(*page, c.method, c.target, headers, std::string(c.body)).status, 500u);
        }
        asio::write(*page, asio::buffer(std::string_view("GET /cbt-assets/big.bin HTTP/1.1\r\nHost: x\r\n\r\n")));
        ASSERT_NO_FATAL_FAILURE(read_response_head(*page));
        std::this_thread::sleep_for(std::chrono::milliseconds(100) * test::slowdown);  // the stranger's reply taken

        EXPECT_EQ(status_on_new_connection(endpoint(), "/v2/health"), 200u);
        EXPECT_EQ(still_open(*stranger), !c.hall);
        EXPECT_EQ(still_open(*page), c.hall);
    }
}

// Whether the peer has not ended or reset the connection, read without taking any of what
// waits on it.
bool established(tcp::socket& socket) {
    tcp_info info{};
    socklen_t size = sizeof info;
    return ::getsockopt(socket.native_handle(), IPPROTO_TCP, TCP_INFO, &info, &size) == 0 &&
           info.tcpi_state == TCP_ESTABLISHED;
}

// A stranger who signed in as one student, from one address or from four, holds page loads
// it keeps moving and opens more: at the cap it loses what it adds and no more, as the same
// stranger without the sign-in does. The hall keeps a signed-in student's idle connection, a
// page load not yet signed in, a small body coming late and the page loads of a router where
// two students signed in. Here each student's standing is 2 and an address's few 1.
TEST_F(ServerLimitsTest, OneUsernameBuysNoMoreThanItsStandingAtTheCap) {
    std::smatch found;
    const std::string page = index_html();
    if (!std::regex_search(page, found, std::regex(R"(/assets/[A-Za-z0-9_.-]+\.js)")))
        GTEST_SKIP() << "a build without the student app has no script to load";
    const std::string load = "GET " + found.str() + " HTTP/1.1\r\nHost: x\r\n\r\n";
    struct Case {
        std::string_view what;
        std::vector<std::string> addresses;  // the stranger's
        std::size_t loads;                   // it holds on each
        bool signed_in;
    };
    const std::vector<std::string> one{"127.0.0.10"}, four{"127.0.0.10", "127.0.0.11", "127.0.0.12", "127.0.0.13"};
    const Case cases[] = {
        {"one address, no sign-in", one, 8, false},
        {"one address, signed in", one, 8, true},
        {"four addresses, no sign-in", four, 5, false},
        {"four addresses, signed in", four, 5, true},
    };
    constexpr std::size_t added = 3;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        host.stop();
        constexpr std::size_t hall = 5;  // the honest connections below
        ASSERT_NO_FATAL_FAILURE(start({.max_connections = hall + c.addresses.size() * c.loads,
                                       .anonymous_replies_per_address = 1,
                                       .hall_replies_per_student = 2,
                                       .reply_stall_timeout = std::chrono::seconds(60)}));
        asio::io_context ctx;
        // A proof on a connection of its own, kept in `kept` if given, else ended.
        const auto sign_in = [&](std::string_view from, const std::string& student,
                                 std::vector<std::unique_ptr<tcp::socket>>* kept = nullptr) {
            auto proof = patient_socket(ctx, 64 * 1024, std::chrono::seconds(5), from);
            ASSERT_EQ(exchange(*proof, "GET", "/v2/health",
                               {{"authorization", "Bearer " + state->issue_session_token(student)}})
                          .status,
                      200u);
            if (kept) kept->push_back(std::move(proof));
        };
        const auto page_load = [&](std::string_view from) {
            auto socket = patient_socket(ctx, 16 * 1024, std::chrono::seconds(5), from);
            asio::write(*socket, asio::buffer(load));
            read_response_head(*socket);
            return socket;
        };
        std::vector<std::unique_ptr<tcp::socket>> honest;
        // A signed-in student's idle keep-alive connection.
        ASSERT_NO_FATAL_FAILURE(sign_in("127.0.0.5", "ada", &honest));
        // A student not yet signed in loading the page.
        honest.push_back(page_load("127.0.0.6"));
        // A small body coming a moment after its head.
        honest.push_back(patient_socket(ctx, 64 * 1024, std::chrono::seconds(5), "127.0.0.7"));
        asio::write(*honest.back(), asio::buffer(post_head("/somewhere", 10, {})));
        // A router where two students signed in, and two more loading the page.
        ASSERT_NO_FATAL_FAILURE(sign_in("127.0.0.8", "bob"));
        ASSERT_NO_FATAL_FAILURE(sign_in("127.0.0.8", "cy"));
        for (int i = 0; i < 2; ++i) honest.push_back(page_load("127.0.0.8"));
        ASSERT_EQ(honest.size(), hall);

        std::vector<std::unique_ptr<tcp::socket>> stranger;
        for (const std::string& from : c.addresses) {
            if (c.signed_in) {
                ASSERT_NO_FATAL_FAILURE(sign_in(from, "mallory"));
            }
            for (std::size_t i = 0; i < c.loads; ++i) stranger.push_back(page_load(from));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100) * test::slowdown);  // the replies taken
        const auto stranger_lost = [&] {
            return std::ranges::count_if(stranger, [](const auto& s) { return !established(*s); });
        };
        ASSERT_EQ(stranger_lost(), 0);
        for (std::size_t i = 0; i < added; ++i) stranger.push_back(page_load(c.addresses.front()));

        EXPECT_TRUE(test::eventually([&] { return stranger_lost() >= static_cast<std::ptrdiff_t>(added); }));
        std::this_thread::sleep_for(std::chrono::milliseconds(100) * test::slowdown);
        EXPECT_EQ(stranger_lost(), static_cast<std::ptrdiff_t>(added));
        for (std::size_t i = 0; i < honest.size(); ++i) EXPECT_TRUE(established(*honest[i])) << "honest " << i;
    }
}

// A reply all with the kernel but not yet taken by its slow peer stands as moving, not idle:
// at the cap a stranger's idle connection makes room, and the reply arrives whole. Once its
// peer has taken nothing of it for the stall timeout, it is the one closed for room, and
// what the kernel held of it goes (a reset).
TEST_F(ServerLimitsTest, AReplysTailInTheKernelStandsAsItsReply) {
    constexpr std::size_t size = 150 * 1024;  // all of it fits in what the kernel holds
    struct Case {
        std::string_view what;
        std::chrono::milliseconds stall;
        bool whole;
    };
    const Case cases[] = {
        {"moving", std::chrono::seconds(60), true},
        {"stalled", std::chrono::milliseconds(300) * test::slowdown, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        host.stop();
        ASSERT_NO_FATAL_FAILURE(start({.max_connections = 2, .reply_stall_timeout = c.stall}));
        write_media("exam.bin", size);
        const std::string token = state->issue_session_token("ada");
        asio::io_context ctx;
        auto slow = patient_socket(ctx, 4 * 1024, std::chrono::seconds(5));
        asio::write(*slow, asio::buffer("GET /cbt-assets/exam.bin HTTP/1.1\r\nHost: x\r\nCookie: cbt_token=" + token +
                                        "\r\n\r\n"));
        // Written whole into the kernel, then a stranger's keep-alive connection, younger.
        std::this_thread::sleep_for(std::chrono::milliseconds(200) * test::slowdown);
        auto stranger = patient_socket(ctx, 64 * 1024, std::chrono::seconds(5), "127.0.0.3");
        ASSERT_EQ(exchange(*stranger, "GET", "/v2/health").status, 200);
        // The stranger's reply taken, and a stalled reply's stall timeout past.
        std::this_thread::sleep_for(std::chrono::milliseconds(100) * test::slowdown);
        if (!c.whole) std::this_thread::sleep_for(c.stall * 3);

        EXPECT_EQ(status_on_new_connection(endpoint(), "/v2/health"), 200u);
        EXPECT_EQ(still_open(*stranger), !c.whole);
        boost::system::error_code ec;
        std::string got;
        char chunk[4096];
        while (!ec && got.size() < size + 1000) {
            got.append(chunk, slow->read_some(asio::buffer(chunk), ec));
            const auto end = got.find("\r\n\r\n");
            if (end != std::string::npos && got.size() - end - 4 == size) break;
        }
        if (c.whole) {
            EXPECT_FALSE(ec) << ec.message();
            ASSERT_NE(got.find("\r\n\r\n"), std::string::npos);
            EXPECT_EQ(got.size() - got.find("\r\n\r\n") - 4, size);
        } else {
            EXPECT_EQ(ec, asio::error::connection_reset) << ec.message();
            EXPECT_LT(got.size(), size);
        }
    }
}

// A client that ends its side after its request, or asks for the connection to close, and
// then reads its large reply slowly, gets all of it and then the end: the reply's tail is
// given its pace, not cut at once nor after a moment.
TEST_F(ServerLimitsTest, AClientEndingItsConnectionGetsItsWholeReply) {
    ASSERT_NO_FATAL_FAILURE(start({}));
    constexpr std::size_t size = 400 * 1024;
    write_media("big.bin", size);
    for (const bool half_close : {true, false}) {
        SCOPED_TRACE(half_close ? "half-closed" : "connection: close");
        asio::io_context ctx;
        auto socket = patient_socket(ctx, 4 * 1024, std::chrono::seconds(5));
        asio::write(*socket, asio::buffer(std::string("GET /cbt-assets/big.bin HTTP/1.1\r\nHost: x\r\n") +
                                          (half_close ? "" : "Connection: close\r\n") + "\r\n"));
        if (half_close) socket->shutdown(tcp::socket::shutdown_send);
        // About 160 KiB a second: some 2.5 s in all.
        std::string got;
        std::vector<char> chunk(4 * 1024);
        boost::system::error_code ec;
        while (!ec) {
            got.append(chunk.data(), socket->read_some(asio::buffer(chunk), ec));
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        EXPECT_EQ(ec, asio::error::eof) << ec.message();
        ASSERT_NE(got.find("\r\n\r\n"), std::string::npos);
        EXPECT_EQ(got.size() - got.find("\r\n\r\n") - 4, size);
    }
}

// --- pieces without sockets ------------------------------------------------------------

// Which connection makes room at the cap: by rank first, then from the address that holds
// the most of that rank, then the one there longest. Nothing that the host is working on,
// no moving response to a token of this run and no live socket following a running session
// is closed; then the new connection is refused.
TEST(ServerAdmission, ShedsWhatEarnsLeast) {
    struct Held {
        std::string address;
        Standing standing;
    };
    struct Case {
        std::string_view what;
        std::vector<Held> held;  // in the order they came
        int closed;              // index into held; -1: the new connection is refused
        std::chrono::milliseconds fresh_grace{0};
        std::chrono::milliseconds first_ages{0};  // how long the first stands before the rest come
    };
    using enum Standing;
    const Case cases[] = {
        {"closing before fresh", {{"A", fresh}, {"A", closing}}, 1},
        {"fresh before a stalled response", {{"A", reply_stalled}, {"B", fresh}}, 1},
        {"a stalled response before a quiet live socket", {{"A", live_quiet}, {"B", reply_stalled}}, 1},
        {"a quiet live socket before idle", {{"A", idle}, {"B", live_quiet}}, 1},
        {"idle before a head", {{"A", head}, {"B", idle}}, 1},
        {"heads and stalled bodies by age", {{"A", stalled}, {"A", head}}, 0},
        {"a head before an anonymous response", {{"A", reply_anonymous}, {"B", head}}, 1},
        {"from the address with the most", {{"B", fresh}, {"A", fresh}, {"A", fresh}}, 1},
        {"the most of that rank, not of all", {{"B", idle}, {"B", idle}, {"B", fresh}, {"A", fresh}, {"A", fresh}}, 3},
        {"an anonymous response last", {{"A", reply_anonymous}, {"A", busy}}, 0},
        {"never the busy, a token's response or the following", {{"A", busy}, {"B", reply}, {"C", live_follow}}, -1},
        {"a connection just accepted is not yet taken for one that sends nothing", {{"A", live_quiet}, {"B", fresh}}, 0,
         std::chrono::seconds(10)},
        // One address's young silent connections do not shield another's old one (the young
        // ones must come within the grace, a slow build's too).
        {"a silent connection past its own grace, whoever holds the most", {{"B", fresh}, {"A", fresh}, {"A", fresh}}, 0,
         std::chrono::milliseconds(100) * test::slowdown, std::chrono::milliseconds(150) * test::slowdown},
        {"an address's anonymous responses past its few before idle",
         {{"A", idle}, {"B", reply_anonymous}, {"B", reply_anonymous}, {"B", reply_anonymous}, {"B", reply_anonymous},
          {"B", reply_anonymous}, {"B", reply_anonymous}, {"B", reply_anonymous}},
         1},
        {"an address's few anonymous responses after idle",
         {{"A", idle}, {"B", reply_anonymous}, {"B", reply_anonymous}, {"B", reply_anonymous}, {"B", reply_anonymous},
          {"B", reply_anonymous}, {"B", reply_anonymous}},
         0},
        // A hall behind one router loads its pages without a token, many at once: a stranger's
        // idle connections, more than those, go before them.
        {"an address's idle connections before fewer anonymous responses past another's few",
         {{"A", idle}, {"A", idle}, {"B", reply_anonymous}, {"B", reply_anonymous}, {"B", reply_anonymous},
          {"B", reply_anonymous}, {"B", reply_anonymous}, {"B", reply_anonymous}, {"B", reply_anonymous}},
         0},
    };
    for (const Case& c : cases) {
        asio::io_context io;
        auto admission = std::make_shared<Admission>(ServerLimits{.fresh_grace = c.fresh_grace}, c.held.size());
        std::vector<int> closed;
        std::vector<Admission::Place> places;
        for (std::size_t i = 0; i < c.held.size(); ++i) {
            auto place = admission->admit(c.held[i].address, -1, io.get_executor(), [&closed, i] { closed.push_back(int(i)); });
            ASSERT_TRUE(place) << c.what;
            place->set(c.held[i].standing);
            places.push_back(std::move(*place));
            std::this_thread::sleep_for(i == 0 ? std::max(c.first_ages, std::chrono::milliseconds(1))
                                               : std::chrono::milliseconds(1));
        }
        const auto fresh = admission->admit("Z", -1, io.get_executor(), [] {});
        io.poll();
        EXPECT_EQ(fresh.has_value(), c.closed >= 0) << c.what;
        EXPECT_EQ(closed, c.closed >= 0 ? std::vector<int>{c.closed} : std::vector<int>{}) << c.what;
        EXPECT_EQ(admission->connections(), c.held.size() - (c.closed >= 0 ? 1 : 0) + (fresh ? 1 : 0)) << c.what;
    }
}

// Connections of one address in one standing, for the tables below.
struct Held {
    std::string address;
    Standing standing;
    std::size_t count = 1;
};

std::size_t count_of(const std::vector<Held>& held) {
    std::size_t count = 0;
    for (const Held& h : held) count += h.count;
    return count;
}

// Admits `held` in order, each a moment after the last, in its standing; the index of one
// shed for room goes to `closed` once `io` runs.
std::vector<Admission::Place> admit_all(Admission& admission, asio::io_context& io, const std::vector<Held>& held,
                                        std::vector<int>& closed) {
    std::vector<Admission::Place> places;
    for (const Held& h : held)
        for (std::size_t k = 0; k < h.count; ++k) {
            const int i = static_cast<int>(places.size());
            auto place = admission.admit(h.address, -1, io.get_executor(), [&closed, i] { closed.push_back(i); });
            if (!place) {
                ADD_FAILURE() << "refused: " << h.address;
                return places;
            }
            place->set(h.standing);
            places.push_back(std::move(*place));
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    return places;
}

// An address that has proven a student is the hall's: at the cap its anonymous responses (its
// page loads before sign-in) go only after every closable connection of the addresses that
// have proven none. Each case runs without the proof (its control), with the address proven
// before its connections came or while they stood, and with its one student then moving to
// another address, alone (the hall is no longer vouched for) or beside another student still
// vouching for it. A student vouches for one address here.
TEST(ServerAdmission, TheHallsPageLoadsGoAfterEveryClosableConnectionOfTheRest) {
    struct Case {
        std::string_view what;
        std::vector<Held> held;  // in the order they came
        int control;             // index of the one closed without the proof
        int proven;              // with "H" proven
        std::vector<std::string> stranger_proofs = {};  // addresses one stranger's username signs in from, in turn
    };
    using enum Standing;
    const Held loads{"H", reply_anonymous, 12};  // 0 to 11
    const Case cases[] = {
        {"a stranger's idle connections, fewer than the loads past the hall's 6", {loads, {"S", idle, 3}}, 0, 12},
        {"unfinished heads spread over three addresses",
         {loads, {"S1", head, 2}, {"S2", head, 2}, {"S3", head, 2}}, 0, 12},
        {"bodies waiting", {loads, {"S", stalled, 2}}, 0, 12},
        {"a stranger's first 6 anonymous responses", {loads, {"S", reply_anonymous, 6}}, 0, 12},
        {"one idle connection on each of eight addresses",
         {loads, {"S1", idle}, {"S2", idle}, {"S3", idle}, {"S4", idle}, {"S5", idle}, {"S6", idle}, {"S7", idle},
          {"S8", idle}},
         0, 12},
        // One roster username signed in from each of its addresses vouches for the last only.
        {"a download on each of eight addresses, one username signed in from each",
         {loads, {"S1", reply_anonymous}, {"S2", reply_anonymous}, {"S3", reply_anonymous}, {"S4", reply_anonymous},
          {"S5", reply_anonymous}, {"S6", reply_anonymous}, {"S7", reply_anonymous}, {"S8", reply_anonymous}},
         0, 12, {"S1", "S2", "S3", "S4", "S5", "S6", "S7", "S8"}},
        {"the hall's own idle connection", {loads, {"H", idle}}, 0, 12},
        // A stranger's downloads past its few still make room, before and after.
        {"a stranger's moving downloads", {{"S", reply_anonymous, 8}, {"H", reply_anonymous, 2}}, 0, 0},
        // With nothing else closable the hall's loads still make room: the newcomer is not refused.
        {"nothing else closable", {{"H", reply_anonymous, 2}, {"S", busy}}, 0, 0},
    };
    enum class Proof { none, before, after, moved, kept };
    for (const Case& c : cases)
        for (const Proof proof : {Proof::none, Proof::before, Proof::after, Proof::moved, Proof::kept}) {
            SCOPED_TRACE(std::string(c.what) + ", proof " + std::to_string(static_cast<int>(proof)));
            asio::io_context io;
            auto admission = std::make_shared<Admission>(
                ServerLimits{.fresh_grace = {}, .proven_addresses_per_student = 1}, count_of(c.held));
            if (proof == Proof::before) admission->prove("H", "ada");
            std::vector<int> closed;
            const auto places = admit_all(*admission, io, c.held, closed);
            for (const std::string& address : c.stranger_proofs) admission->prove(address, "mallory");
            if (proof == Proof::kept) admission->prove("H", "grace");
            if (proof != Proof::none && proof != Proof::before) admission->prove("H", "ada");
            if (proof == Proof::moved || proof == Proof::kept) admission->prove("X", "ada");
            const bool hall = proof != Proof::none && proof != Proof::moved;
            EXPECT_EQ(admission->proven("H"), hall);
            const auto fresh = admission->admit("Z", -1, io.get_executor(), [] {});
            io.poll();
            EXPECT_TRUE(fresh.has_value());
            EXPECT_EQ(closed, std::vector<int>{hall ? c.proven : c.control});
        }
}

// The hall's standing is bounded for each student vouching for its address: that many of its
// anonymous responses go last, those past it rank as an address's that has proven none (its
// few, then the rest before idle connections), and of two addresses in the standing the one
// holding the most for each of its students goes first. Each case runs with no student
// vouching (its control), with its students' proofs before its connections came, and while
// they stood. Here each student's standing is 2 and an address's few 1.
TEST(ServerAdmission, TheHallsStandingIsBoundedForEachVouchingStudent) {
    struct Case {
        std::string_view what;
        std::vector<Held> held;  // in the order they came
        std::map<std::string, std::size_t> vouching;  // students vouching, by address
        int control;  // index of the one closed with none vouching
        int proven;   // with them
    };
    using enum Standing;
    const Held idle_stranger{"S", idle};
    const Case cases[] = {
        {"one student, loads within the standing", {{"H", reply_anonymous, 2}, idle_stranger}, {{"H", 1}}, 0, 2},
        {"one student, loads within the standing and the few", {{"H", reply_anonymous, 3}, idle_stranger}, {{"H", 1}}, 0, 3},
        {"one student, loads past the standing and the few", {{"H", reply_anonymous, 5}, idle_stranger}, {{"H", 1}}, 0, 0},
        {"two students, loads within the standing", {{"H", reply_anonymous, 4}, idle_stranger}, {{"H", 2}}, 0, 4},
        {"two students, loads past the standing and the few", {{"H", reply_anonymous, 7}, idle_stranger}, {{"H", 2}}, 0, 0},
        {"ten students, loads within the standing", {{"H", reply_anonymous, 20}, idle_stranger}, {{"H", 10}}, 0, 20},
        {"ten students, loads past the standing and the few", {{"H", reply_anonymous, 23}, idle_stranger}, {{"H", 10}}, 0, 0},
        // Past the standing an address's few still rank after an unfinished head.
        {"past the standing, its few after a head", {{"H", reply_anonymous, 3}, {"S", head}}, {{"H", 1}}, 0, 3},
        // One username's address holds 2 for its one student, the router 1.2 for each of ten.
        {"a stranger's address with one voucher against a router with many",
         {{"R", reply_anonymous, 12}, {"S", reply_anonymous, 2}, {"S", busy}}, {{"R", 10}, {"S", 1}}, 0, 12},
        // Four addresses of one username, each past its standing, beside a router within its own.
        {"one username on four addresses, each past its standing",
         {{"R", reply_anonymous, 4}, {"S1", reply_anonymous, 4}, {"S2", reply_anonymous, 4}, {"S3", reply_anonymous, 4},
          {"S4", reply_anonymous, 4}, {"R", idle}},
         {{"R", 2}, {"S1", 1}, {"S2", 1}, {"S3", 1}, {"S4", 1}}, 0, 4},
    };
    enum class Proof { none, before, after };
    for (const Case& c : cases)
        for (const Proof proof : {Proof::none, Proof::before, Proof::after}) {
            SCOPED_TRACE(std::string(c.what) + ", proof " + std::to_string(static_cast<int>(proof)));
            asio::io_context io;
            auto admission = std::make_shared<Admission>(
                ServerLimits{.fresh_grace = {}, .anonymous_replies_per_address = 1, .hall_replies_per_student = 2},
                count_of(c.held));
            const auto vouch = [&] {
                for (const auto& [address, students] : c.vouching)
                    for (std::size_t k = 0; k < students; ++k) admission->prove(address, address + std::to_string(k));
            };
            if (proof == Proof::before) vouch();
            std::vector<int> closed;
            const auto places = admit_all(*admission, io, c.held, closed);
            if (proof == Proof::after) vouch();
            const auto fresh = admission->admit("Z", -1, io.get_executor(), [] {});
            io.poll();
            EXPECT_TRUE(fresh.has_value());
            EXPECT_EQ(closed, std::vector<int>{proof == Proof::none ? c.control : c.proven});
        }
}

// A place keeps the table it is counted in: a live socket handed over by a listener that then
// ends still leaves it, and changes its standing in it, safely.
TEST(ServerAdmission, APlaceKeepsItsTableAlive) {
    asio::io_context io;
    auto admission = std::make_shared<Admission>(ServerLimits{}, 4);
    const std::weak_ptr<Admission> table = admission;
    auto place = admission->admit("A", -1, io.get_executor(), [] {});
    ASSERT_TRUE(place);
    admission.reset();
    ASSERT_FALSE(table.expired());
    place->set(Standing::live_follow);
    EXPECT_EQ(table.lock()->connections(), 1u);
    place.reset();
    EXPECT_TRUE(table.expired());
}

// One address keeps a few unfinished heads: one more closes the one at it longest; another
// address's are apart, and a connection that leaves frees its place.
TEST(ServerAdmission, OneAddressKeepsFewUnfinishedHeads) {
    asio::io_context io;
    auto admission = std::make_shared<Admission>(ServerLimits{.heads_per_address = 2}, 100);
    std::vector<int> closed;
    std::vector<Admission::Place> places;
    for (int i = 0; i < 3; ++i) {
        places.push_back(*admission->admit(i == 2 ? "B" : "A", -1, io.get_executor(), [&closed, i] { closed.push_back(i); }));
        places.back().set(Standing::head);
    }
    places[1].set(Standing::busy);  // its head came whole
    auto late = *admission->admit("A", -1, io.get_executor(), [&closed] { closed.push_back(4); });
    late.set(Standing::head);
    io.poll();
    EXPECT_EQ(closed, std::vector<int>{});
    auto later = *admission->admit("A", -1, io.get_executor(), [&closed] { closed.push_back(5); });
    later.set(Standing::head);
    io.restart();
    io.poll();
    EXPECT_EQ(closed, std::vector<int>{0});
}

// One address keeps as few connections that sent nothing as unfinished heads: one more
// closes its oldest silent one at once, whatever its age. One whose bytes wait unread in the
// kernel has sent them and stays; another address's are apart.
TEST(ServerAdmission, OneAddressKeepsFewSilentConnections) {
    // Within their grace, connections are still on their way to their first bytes: a hall
    // behind one router opens many at once.
    for (const auto grace : {std::chrono::milliseconds(0), std::chrono::milliseconds(10'000)}) {
        SCOPED_TRACE(grace.count());
        const bool past_grace = grace.count() == 0;
        asio::io_context io;
        auto admission =
            std::make_shared<Admission>(ServerLimits{.fresh_grace = grace, .heads_per_address = 2}, 100);
        int pair[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
        ASSERT_EQ(::write(pair[1], "GET", 3), 3);  // a request the host has not read yet
        std::vector<int> closed;
        std::vector<Admission::Place> places;
        const auto admit = [&](const char* address, int fd) {
            const int i = static_cast<int>(places.size());
            places.push_back(*admission->admit(address, fd, io.get_executor(), [&closed, i] { closed.push_back(i); }));
            io.restart();
            io.poll();
        };
        admit("A", pair[0]);
        admit("A", -1);
        admit("B", -1);
        EXPECT_EQ(closed, std::vector<int>{});
        admit("A", -1);
        EXPECT_EQ(closed, past_grace ? std::vector<int>{1} : std::vector<int>{})
            << "its oldest silent one, not the one with bytes waiting";
        admit("A", -1);
        EXPECT_EQ(closed, past_grace ? (std::vector<int>{1, 3}) : std::vector<int>{});
        ::close(pair[0]);
        ::close(pair[1]);
    }
}

// A request's cookie: its Cookie headers' pairs in order, the first well-formed one of that
// name; one that is not well-formed is passed over, never an error.
TEST(ServerHttp, Cookie) {
    struct Case {
        std::vector<std::string> cookies;  // one Cookie header each
        std::optional<std::string_view> value;
    };
    const Case cases[] = {
        {{"cbt_token=abc"}, "abc"},
        {{"theme=dark; cbt_token=abc; lang=en"}, "abc"},
        {{"theme=dark;cbt_token=abc"}, "abc"},
        {{"  cbt_token=abc\t"}, "abc"},
        {{"cbt_token=\"abc\""}, "abc"},
        {{"cbt_token="}, ""},
        {{"theme=dark", "cbt_token=abc"}, "abc"},
        {{"cbt_token=a b; cbt_token=abc"}, "abc"},
        {{"cbt_token=a,b"}, std::nullopt},
        {{"cbt_token=\"abc"}, std::nullopt},
        {{"cbt_token=a\\b"}, std::nullopt},
        {{"cbt_token"}, std::nullopt},
        {{"CBT_TOKEN=abc"}, std::nullopt},
        {{"xcbt_token=abc; cbt_token_x=abc"}, std::nullopt},
        {{"cbt_token =abc"}, std::nullopt},
        {{";;=;"}, std::nullopt},
        {{}, std::nullopt},
    };
    for (const Case& c : cases) {
        HttpRequest r;
        r.headers.emplace_back("x-cookie", "cbt_token=decoy");
        for (const auto& cookie : c.cookies) r.headers.emplace_back("Cookie", cookie);
        EXPECT_EQ(r.cookie("cbt_token"), c.value) << (c.cookies.empty() ? "" : c.cookies.back());
    }
}

TEST(ServerRouter, TargetPath) {
    struct Case {
        std::string_view target, path;
    };
    for (const Case c : {Case{"/a/b?x=1", "/a/b"}, Case{"/a#frag", "/a"}, Case{"", "/"}, Case{"?q", "/"},
                         Case{"http://host:4001/v2/health?x", "/v2/health"}, Case{"http://host", "/"},
                         Case{"//assets/x.js", "//assets/x.js"}}) {
        EXPECT_EQ(target_path(c.target), c.path) << c.target;
    }
}

TEST(ServerRouter, LiveUpgradeRefusals) {
    const Headers valid = {{"Connection", "keep-alive, Upgrade"},
                           {"Upgrade", "WebSocket"},
                           {"Sec-WebSocket-Version", "13"},
                           {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}};
    auto without = [&](std::string_view name, std::optional<std::string> replacement = std::nullopt) {
        HttpRequest r{.method = "GET", .target = "/v2/live", .path = "/v2/live", .headers = {}, .body = {}};
        for (const auto& [k, v] : valid) {
            if (k != name) r.headers.emplace_back(k, v);
            else if (replacement) r.headers.emplace_back(k, *replacement);
        }
        return r;
    };
    EXPECT_FALSE(live_upgrade_refusal(without("")));
    struct Case {
        HttpRequest request;
        unsigned status;
    };
    HttpRequest head = without("");
    head.method = "HEAD";
    const Case cases[] = {
        {head, 405},
        {without("Connection"), 400},
        {without("Connection", "keep-alive"), 400},
        {without("Upgrade", "h2c"), 400},
        {without("Sec-WebSocket-Version", "8"), 400},
        {without("Sec-WebSocket-Key"), 400},
    };
    for (const Case& c : cases) {
        const auto refusal = live_upgrade_refusal(c.request);
        ASSERT_TRUE(refusal);
        EXPECT_EQ(refusal->status, c.status);
    }
}

TEST(ServerStudentApp, ContentTypes) {
    struct Case {
        std::string_view path, type;
    };
    for (const Case c : {Case{"index.html", "text/html"}, Case{"a/B.HTM", "text/html"}, Case{"x.js", "text/javascript"},
                         Case{"x.mjs", "application/javascript"}, Case{"s.css", "text/css"},
                         Case{"f.woff", "application/font-woff"}, Case{"f.woff2", "font/woff2"}, Case{"f.ttf", "font/ttf"},
                         Case{"p.JPG", "image/jpeg"}, Case{"p.jfif", "image/jpeg"}, Case{"i.svg", "image/svg+xml"},
                         Case{"i.ico", "image/x-icon"}, Case{"a.wav", "audio/wav"}, Case{"v.webm", "video/webm"},
                         Case{"d.pdf", "application/pdf"}, Case{"README", "application/octet-stream"},
                         Case{"dir.d/file", "application/octet-stream"}, Case{".hidden", "application/octet-stream"},
                         Case{"x.unknownext", "application/octet-stream"}, Case{"trailing.", "application/octet-stream"}}) {
        EXPECT_EQ(content_type_for(c.path), c.type) << c.path;
    }
}

TEST(ServerStudentApp, LookupAndFallback) {
    const StudentAsset set[] = {
        {"assets/app.js", std::nullopt, std::nullopt, {}, "script"},
        {"assets/font.woff2", std::nullopt, std::nullopt, {}, "font"},
        {"index.html", std::nullopt, std::nullopt, {}, "<html>app</html>"},
    };
    struct Case {
        std::string_view path, type, body;
    };
    for (const Case c : {Case{"/", "text/html; charset=utf-8", "<html>app</html>"},
                         Case{"/index.html", "text/html", "<html>app</html>"},
                         Case{"/assets/app.js", "text/javascript", "script"},
                         Case{"//assets/app.js", "text/javascript", "script"},
                         Case{"/assets\\app.js", "text/javascript", "script"},
                         Case{"/assets/font.woff2", "font/woff2", "font"},
                         Case{"/ASSETS/app.js", "text/html; charset=utf-8", "<html>app</html>"},
                         Case{"/assets%2fapp.js", "text/html; charset=utf-8", "<html>app</html>"},
                         Case{"/assets", "text/html; charset=utf-8", "<html>app</html>"},
                         Case{"/login", "text/html; charset=utf-8", "<html>app</html>"}}) {
        const HttpResponse r = serve_from_assets(set, c.path);
        EXPECT_EQ(r.status, 200) << c.path;
        EXPECT_EQ(r.header("content-type"), c.type) << c.path;
        EXPECT_EQ(r.content(), c.body) << c.path;
    }
    // Built without index.html: the placeholder page.
    const HttpResponse placeholder = serve_from_assets(std::span(set, 2), "/");
    EXPECT_EQ(placeholder.status, 200);
    EXPECT_EQ(placeholder.header("content-type"), "text/html; charset=utf-8");
    EXPECT_NE(placeholder.content().find("<title>Brindlewax Exam</title>"), std::string::npos);
    EXPECT_NE(placeholder.content().find("Brindlewax Exam Server"), std::string::npos);
}

// Budget tests: each named request opens a share of an address and grows it, logging what it got.
struct BudgetScript {
    asio::io_context io;
    asio::strand<asio::io_context::executor_type> strand = asio::make_strand(io);
    std::shared_ptr<RequestBudget> budget;
    std::map<std::string, RequestBudget::Share> held;
    std::vector<std::string> log;

    BudgetScript(std::size_t capacity, std::size_t per_address)
        : budget(std::make_shared<RequestBudget>(capacity, per_address)) {}

    void take(std::string name, std::string address, std::size_t bytes, std::chrono::milliseconds wait) {
        asio::co_spawn(strand, [=, this]() -> asio::awaitable<void> {
            auto share = budget->open(address);
            auto op = budget->grow(share, bytes, wait);
            const bool got = co_await std::move(op);
            log.push_back(name + (got ? " got " + std::to_string(share.bytes()) : " gave up"));
            if (got) held.emplace(name, std::move(share));
        }, asio::detached);
    }
    // A share taken before asks for more after `after`.
    void grow_after(std::string name, std::size_t bytes, std::chrono::milliseconds after,
                    std::chrono::milliseconds wait) {
        asio::co_spawn(strand, [=, this]() -> asio::awaitable<void> {
            asio::steady_timer timer(strand, after);
            co_await timer.async_wait(asio::use_awaitable);
            RequestBudget::Share& share = held.at(name);
            auto op = budget->grow(share, bytes, wait);
            const bool got = co_await std::move(op);
            log.push_back(name + (got ? " grew to " + std::to_string(share.bytes()) : " gave up growing"));
        }, asio::detached);
    }
    void release_after(std::string name, std::chrono::milliseconds after) {
        asio::co_spawn(strand, [=, this]() -> asio::awaitable<void> {
            asio::steady_timer timer(strand, after);
            co_await timer.async_wait(asio::use_awaitable);
            log.push_back("released " + name);
            held.erase(name);
        }, asio::detached);
    }
};

// A share grows at once when it fits; otherwise it waits for a share to come back, and
// gives up after its wait. A request past the whole budget asks for the whole budget.
TEST(ServerRequestBudget, WaitsForRoomOrGivesUp) {
    using namespace std::chrono_literals;
    BudgetScript s(100, 100);
    s.take("a", "A", 60, 0ms);
    s.take("b", "A", 1000, 5000ms);  // the whole budget
    s.take("c", "A", 50, 50ms);
    s.release_after("a", 200ms);
    s.io.run_for(3s * test::slowdown);
    EXPECT_EQ(s.log, (std::vector<std::string>{"a got 60", "c gave up", "released a", "b got 100"}));
    s.held.clear();
    EXPECT_EQ(s.budget->in_use(), 0u);
}

// Returned bytes go to a payer's waiters in the order they came, as far as they fit: one
// that does not fit keeps waiting for a later release, and holds back those behind it.
TEST(ServerRequestBudget, AReleaseLetsInTheWaitersThatFitInOrder) {
    using namespace std::chrono_literals;
    BudgetScript s(100, 100);
    for (auto [name, bytes] : {std::pair{"a", 60}, {"b", 35}, {"big", 50}, {"small", 20}}) s.take(name, "A", bytes, 2000ms);
    s.take("other", "B", 10, 2000ms);
    s.release_after("b", 100ms);  // room for small, behind big; B's waiter gets in
    s.release_after("a", 200ms);
    s.io.run_for(3s * test::slowdown);
    EXPECT_EQ(s.log, (std::vector<std::string>{"a got 60", "b got 35", "released b", "other got 10", "released a",
                                               "big got 50", "small got 20"}));
    s.held.clear();
    EXPECT_EQ(s.budget->in_use(), 0u);
}

// What came with a head is counted only when its payer has room for it, or its pass, and the
// budget is not yet full: the whole then passes its capacity by that one charge at most.
TEST(ServerRequestBudget, AChargeKeepsToThePayersShare) {
    struct Case {
        std::string_view what;
        std::size_t held_a, held_b;  // charged before, to A and to B
        std::size_t charge;          // then to A
        bool counted;
    };
    const Case cases[] = {
        {"within the payer's cap", 10, 0, 30, true},
        {"past the cap: the payer's pass", 30, 0, 20, true},
        {"past the cap with the pass taken", 60, 0, 5, false},
        {"the budget full", 0, 100, 1, false},
        {"the budget nearly full: passed by one charge", 0, 90, 30, true},
    };
    for (const Case& c : cases) {
        auto budget = std::make_shared<RequestBudget>(100, 40);
        auto a = budget->open("A"), b = budget->open("B"), more = budget->open("A");
        ASSERT_TRUE(budget->charge(a, c.held_a)) << c.what;  // past the cap, it takes A's pass
        ASSERT_TRUE(budget->charge(b, c.held_b)) << c.what;
        const std::size_t before = budget->in_use();
        EXPECT_EQ(budget->charge(more, c.charge), c.counted) << c.what;
        EXPECT_EQ(budget->in_use(), before + (c.counted ? c.charge : 0)) << c.what;
        EXPECT_EQ(more.bytes(), c.counted ? c.charge : 0u) << c.what;
    }
}

// An address past its cap waits while another address finds room; one share of an address at
// a time may pass the cap, and when it goes the next waiter of that address fits again.
TEST(ServerRequestBudget, AnAddressKeepsToItsShare) {
    using namespace std::chrono_literals;
    BudgetScript s(100, 40);
    s.take("a1", "A", 30, 0ms);
    s.take("a2", "A", 30, 0ms);     // past A's cap: the one pass
    s.take("a3", "A", 10, 50ms);    // A is past its cap and its pass is taken
    s.take("b1", "B", 40, 0ms);
    s.take("a4", "A", 10, 2000ms);
    s.release_after("a2", 200ms);
    s.io.run_for(3s * test::slowdown);
    EXPECT_EQ(s.log, (std::vector<std::string>{"a1 got 30", "a2 got 30", "b1 got 40", "a3 gave up", "released a2",
                                               "a4 got 10"}));
    EXPECT_EQ(s.budget->in_use("A"), 40u);
    EXPECT_EQ(s.budget->in_use("B"), 40u);
    s.held.clear();
    EXPECT_EQ(s.budget->in_use(), 0u);
    EXPECT_EQ(s.budget->in_use("A"), 0u);
}

// An address at its cap is passed over whole, however many of its requests wait, except
// for the share holding its pass; room that comes back goes to another address's waiter or
// to that share, and the address's own waiters get in once one of its shares is released.
TEST(ServerRequestBudget, AnAddressAtItsCapIsPassedOverButForItsPass) {
    using namespace std::chrono_literals;
    BudgetScript s(100, 40);
    s.take("a1", "A", 30, 0ms);
    s.take("a2", "A", 30, 0ms);  // A's pass
    s.take("b1", "B", 40, 0ms);  // the budget is full
    for (const char* name : {"a3", "a4", "a5", "a6"}) s.take(name, "A", 5, 2000ms);
    s.take("c1", "C", 10, 2000ms);
    s.grow_after("a2", 10, 50ms, 2000ms);
    s.release_after("b1", 200ms);  // 40 back: the pass's 10 (A waits longest), then C's
    s.release_after("a2", 400ms);  // the pass back too: A's waiters in order, the last past the cap waits
    s.release_after("a1", 600ms);
    s.io.run_for(3s * test::slowdown);
    EXPECT_EQ(s.log, (std::vector<std::string>{"a1 got 30", "a2 got 30", "b1 got 40", "released b1", "a2 grew to 40",
                                               "c1 got 10", "released a2", "a3 got 5", "a4 got 5", "a5 got 5",
                                               "released a1", "a6 got 5"}));
    s.held.clear();
    EXPECT_EQ(s.budget->in_use(), 0u);
}

// Past half the budget, one share past its payer's cap at a time grows on, budget-wide: two
// half-grown passes that could each fill the rest would otherwise wait on each other.
TEST(ServerRequestBudget, PastHalfTheBudgetOnePassAtATimeGrows) {
    using namespace std::chrono_literals;
    BudgetScript s(100, 20);
    s.take("a", "A", 30, 0ms);  // A's pass, the budget under half full
    s.take("b", "B", 30, 0ms);  // B's pass takes it past half: B's runs on
    s.grow_after("a", 30, 10ms, 2000ms);
    s.grow_after("b", 30, 20ms, 2000ms);
    s.release_after("b", 100ms);
    s.io.run_for(3s * test::slowdown);
    EXPECT_EQ(s.log, (std::vector<std::string>{"a got 30", "b got 30", "b grew to 60", "released b", "a grew to 60"}));
    s.held.clear();
    EXPECT_EQ(s.budget->in_use(), 0u);
}

// A share grows piece by piece as bytes arrive and comes back whole.
TEST(ServerRequestBudget, ASharesGrowthComesBackWhole) {
    auto budget = std::make_shared<RequestBudget>(100, 50);
    {
        auto share = budget->open("A");
        for (int i = 0; i < 4; ++i) EXPECT_TRUE(budget->try_grow(share, 10));
        EXPECT_EQ(share.bytes(), 40u);
        EXPECT_TRUE(budget->try_grow(share, 20));   // past the cap: its address's pass
        auto other = budget->open("A");
        EXPECT_FALSE(budget->try_grow(other, 1));  // the pass is taken
        EXPECT_EQ(budget->in_use("A"), 60u);
    }
    EXPECT_EQ(budget->in_use(), 0u);
    auto again = budget->open("A");
    EXPECT_TRUE(budget->try_grow(again, 50));
}

// Every response of an embedded file sends the program's own bytes, never a copy of them.
TEST(ServerStudentApp, EmbeddedFilesAreServedFromTheirOneCopy) {
    const StudentAsset* index = student_asset("index.html");
    if (index == nullptr) GTEST_SKIP() << "built without the student application";
    HttpRequest request;
    request.method = "GET";
    request.path = "/";
    const HttpResponse r = serve_student_app(request);
    EXPECT_EQ(r.content().data(), index->data.data());
    EXPECT_TRUE(r.body.empty());
}

TEST(ServerStudentApp, EmbeddedSetsAreSortedAndComplete) {
    const auto assets = embedded_student_assets();
    ASSERT_FALSE(assets.empty());
    EXPECT_TRUE(std::is_sorted(assets.begin(), assets.end(),
                               [](const StudentAsset& a, const StudentAsset& b) { return a.path < b.path; }));
    EXPECT_NE(student_asset("index.html"), nullptr);

    const std::string page(find_server_page().content());
    for (std::string_view part : {"<title>Find exam server</title>", "Finding the exam server…",
                                  "Scanning your network. This works on a correctly-joined LAN.", "4001", "\"192.168.0.\", "
                                  "\"192.168.1.\", \"192.168.43.\", \"10.0.0.\", \"172.20.10.\"",
                                  "/v2/health", "600",
                                  "No server found. Ask the invigilator for the IP/QR shown on the server screen."}) {
        EXPECT_NE(page.find(part), std::string::npos) << part;
    }
}

// --- the server task ---------------------------------------------------------------------

class ServerTaskTest : public ::testing::Test {
protected:
    void SetUp() override {
        sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64);
        sink->set_pattern("%n|%l|%v");
        log::sinks()->add_sink(sink);
        auto db = open_db(dir.file("exam.db"), 1);
        ASSERT_TRUE(db) << db.error().full();
        state = std::make_shared<HostState>(*db, dir.path() / "cbt-assets", 0);
    }
    void TearDown() override { log::sinks()->remove_sink(sink); }

    bool logged(std::string_view prefix) const {
        for (const auto& line : sink->last_formatted())
            if (line.starts_with(prefix)) return true;
        return false;
    }

    test::TempDir dir;
    std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink;
    SharedState state;
};

TEST_F(ServerTaskTest, HeldPortStopsTheTask) {
    asio::io_context io;
    tcp::acceptor holder(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    const tcp::endpoint taken = holder.local_endpoint();
    auto task = run_host_server(taken, state);
    asio::co_spawn(io, std::move(task), asio::detached);
    io.run();  // returns once the task has ended

    EXPECT_TRUE(logged("quorvex_core|error|host server stopped: Address already in use"));
    EXPECT_FALSE(logged("quorvex_core::server|info|host server listening on http://"));
}

TEST_F(ServerTaskTest, LogsTheAddressItWasGiven) {
    asio::io_context io;
    auto task = run_host_server(tcp::endpoint(asio::ip::address_v4::loopback(), 0), state);
    asio::co_spawn(io, std::move(task), asio::detached);
    std::thread worker([&io] { io.run(); });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!logged("quorvex_core::server|info|") && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    io.stop();
    worker.join();
    EXPECT_TRUE(logged("quorvex_core::server|info|host server listening on http://127.0.0.1:0"));
    EXPECT_FALSE(logged("quorvex_core|error|host server stopped"));
}

}  // namespace
}  // namespace quorvex
