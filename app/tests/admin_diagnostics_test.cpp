// The health sweep and the firewall repair through the dispatcher, with the host served on
// every address so the probe at the detected LAN address reaches it; and the health probe
// against small local servers.
#include <utility>  // before Asio, see runtime.hpp

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "admin/diagnostics.hpp"
#include "dispatch_harness.hpp"
#include "fake_program.hpp"
#include "firewall.hpp"
#include "network.hpp"
#include "served_host.hpp"
#include "server/server.hpp"

namespace quorvex::app {
namespace {

using admin::CheckStatus;
using admin::DiagnosticCheck;
using ordered = nlohmann::ordered_json;
using tcp = asio::ip::tcp;

// Expected detail texts for a failed Database check and a failed LAN reachability check. They pair
// with the actions restore_backup and fix_firewall, and several tests compare against them.
const std::string restore_detail = "Database problem \u2014 restore from the latest backup (one click).";
const std::string unreachable_detail =
    "Students likely can't reach you \u2014 a firewall is probably blocking the port (we can re-add the rule).";

// A database file with one table whose page is overwritten in the middle, made before the
// host's schema is added so the host still opens it.
void write_corrupt_database(const std::string& path) {
    // These are filled inside the block below, so the connection has gone out of scope before the
    // file is reopened for raw byte writes.
    std::int64_t page_size = 0;
    std::int64_t root = 0;
    {
        auto conn = sql::Connection::open(path);
        ASSERT_TRUE(conn) << conn.error().full();
        // The recursive CTE counts 1 to 12, so twelve rows are inserted. Each holds a
        // 240-character hex string of zero bytes, which gives the table's root page real row
        // content to damage.
        auto made = conn->exec(
            "CREATE TABLE filler(id INTEGER PRIMARY KEY, body TEXT NOT NULL);"
            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 12)"
            " INSERT INTO filler(body) SELECT hex(zeroblob(120)) FROM n;");
        ASSERT_TRUE(made) << made.error().full();
        // This query yields one row: the database page size, and the page number where the filler
        // table's tree starts.
        auto stmt = conn->prepare(
            "SELECT (SELECT page_size FROM pragma_page_size()), rootpage FROM sqlite_schema WHERE name = 'filler'");
        ASSERT_TRUE(stmt) << stmt.error().full();
        // A step that errors or yields no row becomes a failed assertion through value_or(false).
        ASSERT_TRUE(stmt->step().value_or(false));
        page_size = sqlite3_column_int64(stmt->handle(), 0);
        root = sqlite3_column_int64(stmt->handle(), 1);
    }
    // Page 1 holds sqlite_schema, so a root above 1 means the overwrite hits only the filler
    // table's page and the schema stays readable.
    ASSERT_GT(root, 1);
    std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
    // Page numbers start at 1, so page root begins at (root - 1) * page_size. With page_size 4096
    // and root 2, writing starts at 4096 + 1024 = 5120 and runs 2048 bytes to 7168, staying inside
    // that page.
    file.seekp((root - 1) * page_size + page_size / 4);
    const std::string garbage(static_cast<std::size_t>(page_size / 2), '\xA5');
    file.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
    // good() fails if either the seek or the write did not take.
    ASSERT_TRUE(file.good());
}

// Options for SweepHarness; the defaults give a served host on a sound database.
struct Setup {
    bool served = true;  // else nobody listens on the host's port
    bool corruptDb = false;
};

// A harness whose running host has its own port: served on every address, or left closed.
class SweepHarness : public test::Harness {
public:
    // The listener binds port 0 on every IPv4 address, so the system picks a free port and the
    // probe at the LAN address can reach it.
    explicit SweepHarness(Setup setup = {}) {
        tcp::acceptor acceptor(*io_);
        const auto ec = open_host_listener(acceptor, {asio::ip::address_v4::any(), 0});
        if (ec) {
            ADD_FAILURE() << ec.message();
            return;
        }
        port = acceptor.local_endpoint().port();
        // When not served, the port number is kept for the host but nothing listens on it, so the
        // reachability probe goes unanswered.
        if (!setup.served) acceptor.close();

        const std::string path = dir.file("exam.db");
        if (setup.corruptDb) {
            write_corrupt_database(path);
            // An ASSERT inside write_corrupt_database only returns from that helper, so the
            // constructor checks HasFatalFailure itself. On failure, state stays null and each
            // test's ASSERT_TRUE(h.state) stops it.
            if (::testing::Test::HasFatalFailure()) return;
        }
        auto db = open_db(path, 2);
        if (!db) {
            ADD_FAILURE() << db.error().full();
            return;
        }
        // The host state gets the database, an assets directory under the temp dir and the port.
        // Storing it as the running host and unlocking the shell lets the dispatcher accept the
        // diagnostics commands.
        state = std::make_shared<HostState>(std::move(*db), dir.path() / "cbt-assets", port);
        RunningHost host;
        host.state = state;
        shell->store_host(std::move(host));
        shell->unlocked = true;

        // Only a served harness moves the acceptor into the serving coroutine and runs the context
        // on a worker thread.
        if (setup.served) {
            asio::co_spawn(*io_, serve_host_listener(std::move(acceptor), state), asio::detached);
            worker_ = std::thread([io = io_.get()] { io->run(); });
        }
    }

    // A harness that never served has no worker, so there is no running context to stop or hand
    // on.
    ~SweepHarness() {
        if (!worker_.joinable()) return;
        io_->stop();
        worker_.join();
        io_ = quorvex::test::keep_runtime_alive(std::move(io_));
    }

    // The answer's text; a failed command fails the test.
    std::string text(const std::string& name) {
        // This sends the command through the dispatcher; a failed answer records a test failure
        // and yields an empty string.
        const auto a = answer(name);
        EXPECT_TRUE(a.has_value()) << name << ": " << a.error().message();
        return a ? a->text() : std::string();
    }

    quorvex::test::TempDir dir;
    std::shared_ptr<HostState> state;
    std::uint16_t port = 0;

private:
    std::unique_ptr<asio::io_context> io_ = std::make_unique<asio::io_context>();
    std::thread worker_;
};

// The ordered JSON keeps name, status, detail and action in that order, so a dump can be compared
// with the command's text byte for byte. The action stays null when no fix is offered.
ordered check_json(std::string name, std::string status, std::string detail, ordered action = nullptr) {
    return {{"name", name}, {"status", status}, {"detail", detail}, {"action", action}};
}

// What the Network check says about this computer, as the sweep sees it.
ordered network_json(const LanInfo& lan) {
    // The expectation is built from the same LanInfo the sweep would see on this machine, so the
    // test holds whether one network or several are active.
    if (lan.multipleNetworks)
        return check_json("Network", "warn",
                          "Multiple networks active \u2014 share the Wi-Fi IP and make sure students are on \"" +
                              lan.name + "\".");
    return check_json("Network", "pass", "Single network \"" + lan.name + "\" (" + lan.ip + ").");
}

// The whole answer is compared as a string, so check order, key order and escaping all have to
// match.
TEST(AdminDiagnosticsSweep, ReportsFiveChecksInOrderWhenAllIsWell) {
    SweepHarness h;
    ASSERT_TRUE(h.state);
    h.shell->mdns_active = true;
    h.shell->set_mdns_hostname("exam-hall.local");

    const std::string answer = h.text("diagnostics_sweep");
    // network_diagnostics is asked about the same port after the sweep, to build the expected
    // Network check and recommended URL.
    const LanInfo lan = network_diagnostics(h.port);
    const std::string port = std::to_string(h.port);
    const ordered expected = {
        {"checks", ordered::array({
                       check_json("Server", "pass", "Running on port " + port + "."),
                       check_json("LAN reachability", "pass",
                                  "Host answers at http://" + lan.ip + ":" + port + "/v2/health."),
                       network_json(lan),
                       check_json("mDNS", "pass", "Hostname shortcut advertising."),
                       check_json("Database", "pass", "Integrity check passed."),
                   })},
        {"recommendedUrl", "http://" + lan.ip + ":" + port},
        {"localHostname", "exam-hall.local"},
    };
    EXPECT_EQ(answer, expected.dump());
}

TEST(AdminDiagnosticsSweep, UnansweredProbeOffersTheFirewallFix) {
    // With nothing listening, Server still passes from the stored host state. Only LAN
    // reachability fails, and it offers fix_firewall.
    SweepHarness h({.served = false});
    ASSERT_TRUE(h.state);
    const auto report = ordered::parse(h.text("diagnostics_sweep"));
    ASSERT_EQ(report["checks"].size(), 5u);
    EXPECT_EQ(report["checks"][0], check_json("Server", "pass", "Running on port " + std::to_string(h.port) + "."));
    EXPECT_EQ(report["checks"][1], check_json("LAN reachability", "fail", unreachable_detail, "fix_firewall"));
    EXPECT_EQ(report["checks"][4], check_json("Database", "pass", "Integrity check passed."));
}

// All four combinations are covered: the mDNS check follows only mdns_active, and localHostname
// follows only the stored hostname, null when none.
TEST(AdminDiagnosticsSweep, MdnsCheckAndHostnameFollowTheShell) {
    const struct {
        bool active;
        std::optional<std::string> hostname;
        ordered check;
    } cases[] = {
        {true, "hall.local", check_json("mDNS", "pass", "Hostname shortcut advertising.")},
        {true, std::nullopt, check_json("mDNS", "pass", "Hostname shortcut advertising.")},
        {false, std::nullopt, check_json("mDNS", "warn", "Hostname shortcut off \u2014 students should use the IP/QR.")},
        {false, "hall.local", check_json("mDNS", "warn", "Hostname shortcut off \u2014 students should use the IP/QR.")},
    };
    // One harness is reused, and the shell's fields are changed between sweeps.
    SweepHarness h({.served = false});
    ASSERT_TRUE(h.state);
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.active << " " << c.hostname.value_or("(none)"));
        h.shell->mdns_active = c.active;
        h.shell->set_mdns_hostname(c.hostname);
        const auto report = ordered::parse(h.text("diagnostics_sweep"));
        EXPECT_EQ(report["checks"][3], c.check);
        EXPECT_EQ(report["localHostname"], c.hostname ? ordered(*c.hostname) : ordered(nullptr));
    }
}

TEST(AdminDiagnosticsSweep, CorruptDatabaseOffersTheRestore) {
    // The corrupt database makes only the fifth check fail, and the sweep still reports all five
    // checks.
    SweepHarness h({.served = false, .corruptDb = true});
    ASSERT_TRUE(h.state);
    const auto report = ordered::parse(h.text("diagnostics_sweep"));
    ASSERT_EQ(report["checks"].size(), 5u);
    EXPECT_EQ(report["checks"][4], check_json("Database", "fail", restore_detail, "restore_backup"));
    EXPECT_EQ(report["checks"][0]["status"], "pass") << "the other checks still run";
}

// A bare Harness has no stored host, so both commands fail with host_not_started_text.
TEST(AdminDiagnostics, BothCommandsNeedARunningHost) {
    test::Harness h;
    h.shell->unlocked = true;
    for (const char* name : {"diagnostics_sweep", "fix_firewall"}) {
        const auto answer = h.answer(name);
        ASSERT_FALSE(answer.has_value()) << name;
        EXPECT_EQ(answer.error().message(), host_not_started_text) << name;
    }
}

// Each case puts a fake netsh script first on PATH. In the third case the script exits 1 only when
// its arguments contain "(program)", so the port rule succeeds, the program rule fails, and
// applied is false. A manual command is offered exactly when applied is false.
TEST(AdminDiagnosticsFirewall, ReportsWhatNetshDid) {
    const std::string refused = "Could not add firewall rules automatically \u2014 elevation may be required.";
    const struct {
        const char* label;
        std::string script;
        bool applied;
        bool portRule;
        bool programRule;
    } cases[] = {
        {"every rule added", "echo Ok.\n", true, true, true},
        {"elevation refused", "exit 1\n", false, false, false},
        {"only the program rule refused", "case \"$*\" in *'(program)'*) exit 1;; esac\n", false, true, false},
    };
    SweepHarness h({.served = false});
    ASSERT_TRUE(h.state);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        quorvex::test::TempDir bin;
        quorvex::test::write_script(bin.path() / "netsh", c.script);
        // PATH holds only the fake's directory for this iteration, and the ScopedEnv restores it
        // when the iteration ends.
        quorvex::test::ScopedEnv path("PATH", bin.path().string());
        const ordered expected = {
            {"applied", c.applied},
            {"manualCommand", c.applied ? ordered(nullptr) : ordered(firewall_manual_command(h.port))},
            {"message", c.applied ? "Firewall rules added (program + TCP/UDP)." : refused},
            {"portRule", c.portRule},
            {"programRule", c.programRule},
        };
        EXPECT_EQ(h.text("fix_firewall"), expected.dump());
    }
}

// build_checks is fed SweepFacts directly, with no host or network involved.
TEST(AdminDiagnosticsChecks, WarnsOfSeveralNetworksAndPassesOnlyAnExactOk) {
    admin::SweepFacts facts;
    facts.port = 4100;
    facts.lan.ip = "192.168.1.20";
    facts.lan.name = "School \"Lab\"";
    facts.lan.multipleNetworks = true;
    facts.integrity = "ok";
    const auto checks = admin::build_checks(facts);
    ASSERT_EQ(checks.size(), 5u);
    // The network name goes into the detail unescaped, inner quotes included.
    EXPECT_EQ(checks[2], (DiagnosticCheck{"Network", CheckStatus::warn,
                                          "Multiple networks active \u2014 share the Wi-Fi IP and make sure students "
                                          "are on \"School \"Lab\"\".",
                                          std::nullopt}));
    EXPECT_EQ(checks[4].status, CheckStatus::pass);

    // Only the exact string "ok" passes. A different case, a trailing newline, an empty result and
    // a real integrity report each fail and offer restore_backup.
    for (const std::string integrity : {"OK", "ok\n", "", "*** in database main ***\nPage 5: btree page has invalid type"}) {
        SCOPED_TRACE(integrity);
        facts.integrity = integrity;
        EXPECT_EQ(admin::build_checks(facts)[4],
                  (DiagnosticCheck{"Database", CheckStatus::fail, restore_detail, "restore_backup"}));
    }

    // A writer stopped by a failed sync outweighs a sound file: no backup mends the disk.
    facts.integrity = "ok";
    // The contexts are added innermost first. The detail leads with the outermost one capitalised
    // ("Saving stopped"), then lists the rest outer to inner in parentheses: "sync of the log:
    // disk I/O error: Input/output error". No action is offered.
    facts.writeHalt =
        Error("Input/output error").context("disk I/O error").context("sync of the log").context("saving stopped");
    EXPECT_EQ(admin::build_checks(facts)[4],
              (DiagnosticCheck{"Database", CheckStatus::fail,
                               "Saving stopped \u2014 the disk failed to store data (sync of the log: disk I/O error: "
                               "Input/output error). Check the disk, then restart the program.",
                               std::nullopt}));
}

// Answers every request on a loopback port with `reply`, read after the request's head.
class CannedServer {
public:
    // The server listens on a free loopback port, and its serving coroutine runs on a thread of
    // its own.
    explicit CannedServer(std::string reply) : reply_(std::move(reply)) {
        acceptor_.open(tcp::v4());
        acceptor_.bind({asio::ip::address_v4::loopback(), 0});
        acceptor_.listen();
        asio::co_spawn(io_, serve(), asio::detached);
        thread_ = std::thread([this] { io_.run(); });
    }
    // Stopping the context abandons the pending accept, so the join returns.
    ~CannedServer() {
        io_.stop();
        thread_.join();
    }

    // The URL is built with the same helper the sweep uses, from the port the system chose.
    std::string url() const { return admin::health_probe_url("127.0.0.1", acceptor_.local_endpoint().port()); }

private:
    // Connections are handled one at a time: read up to the blank line that ends the request head,
    // write the canned reply, then let the socket go at the end of the loop iteration.
    asio::awaitable<void> serve() {
        for (;;) {
            auto socket = co_await acceptor_.async_accept(asio::use_awaitable);
            asio::streambuf head;
            co_await asio::async_read_until(socket, head, "\r\n\r\n", asio::use_awaitable);
            co_await asio::async_write(socket, asio::buffer(reply_), asio::use_awaitable);
        }
    }

    std::string reply_;
    asio::io_context io_;
    // The acceptor is declared after io_, so it is constructed after the context it uses and
    // destroyed before it.
    tcp::acceptor acceptor_{io_};
    std::thread thread_;
};

// Content-Length 2 matches the body "hi", and the extra headers go between the status line and the
// fixed ones.
std::string reply_with(const std::string& status_line, const std::string& extra_headers = "") {
    return "HTTP/1.1 " + status_line + "\r\n" + extra_headers + "Content-Length: 2\r\nConnection: close\r\n\r\nhi";
}

// Only a 2xx status counts as healthy. A redirect is not followed, even to a healthy server.
TEST(AdminDiagnosticsProbe, TrueOnlyForASuccessAnswer) {
    CannedServer healthy(reply_with("200 OK"));
    const struct {
        const char* label;
        std::string reply;
        bool answers;
    } cases[] = {
        {"200", reply_with("200 OK"), true},
        {"204", "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n", true},
        {"299", reply_with("299 Odd"), true},
        {"302 to a healthy host is not followed", reply_with("302 Found", "Location: " + healthy.url() + "\r\n"),
         false},
        {"404", reply_with("404 Not Found"), false},
        {"500", reply_with("500 Internal Server Error"), false},
        {"not HTTP", "SSH-2.0-OpenSSH_9.2\r\n", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        CannedServer server(c.reply);
        EXPECT_EQ(admin::probe_health(server.url()), c.answers);
    }
    // Loopback port 1 stands for a proxy that does not exist, so a probe that honoured http_proxy
    // would fail here.
    quorvex::test::ScopedEnv proxy("http_proxy", "http://127.0.0.1:1");  // a proxy that is not there
    EXPECT_TRUE(admin::probe_health(healthy.url())) << "the probe never goes through a proxy";
}

TEST(AdminDiagnosticsProbe, FalseWhenNothingAnswers) {
    asio::io_context io;
    // Connections land in the listen backlog but are never accepted or answered, so the probe has
    // to give up on its own.
    tcp::acceptor silent(io, {asio::ip::address_v4::loopback(), 0});  // takes connections, never replies
    EXPECT_FALSE(admin::probe_health(admin::health_probe_url("127.0.0.1", silent.local_endpoint().port())));

    std::uint16_t closed_port = 0;
    {
        // The acceptor closes when this block ends, leaving its port with no listener for the
        // second probe.
        tcp::acceptor closed(io, {asio::ip::address_v4::loopback(), 0});
        closed_port = closed.local_endpoint().port();
    }
    EXPECT_FALSE(admin::probe_health(admin::health_probe_url("127.0.0.1", closed_port)));
}

}  // namespace
}  // namespace quorvex::app
