// The host start-up: port choice, the degraded steps and a start that cannot open its
// database.
#include <utility>  // before Asio, see runtime.hpp

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include "host.hpp"
#include "http_client.hpp"
#include "served_host.hpp"
#include "lib/log.hpp"
#include "lib/runtime.hpp"
#include "state.hpp"
#include "test_support.hpp"

namespace quorvex {
namespace {

using tcp = asio::ip::tcp;

// A listener on a free loopback-wide port, held for the life of the object.
struct HeldPort {
    explicit HeldPort(asio::io_context& io, std::uint16_t port = 0) : acceptor(io) {
        acceptor.open(tcp::v4());
        acceptor.bind({asio::ip::address_v4::any(), port});
        acceptor.listen();
    }
    std::uint16_t port() const { return acceptor.local_endpoint().port(); }
    tcp::acceptor acceptor;
};

// Ports p .. p+20 that are all free now. Looked for below the ephemeral range, where the
// client ends of other tests' connections (many, when tests run in parallel) never land.
std::uint16_t free_run(asio::io_context& io) {
    std::minstd_rand pick(static_cast<unsigned>(std::random_device{}()));
    for (int tries = 0; tries < 200; ++tries) {
        const auto p = static_cast<std::uint16_t>(20000 + pick() % 12000);
        bool all_free = true;
        for (std::uint16_t q = p; q <= p + 20 && all_free; ++q) {
            boost::system::error_code ec;
            tcp::acceptor probe(io);
            probe.open(tcp::v4(), ec);
            // As the host binds: connections still in TIME_WAIT (after a load run, say)
            // do not make a port taken.
            probe.set_option(tcp::acceptor::reuse_address(true), ec);
            probe.bind({asio::ip::address_v4::any(), q}, ec);
            all_free = !ec;
        }
        if (all_free) return p;
    }
    ADD_FAILURE() << "no run of 21 free ports found";
    return 0;
}

TEST(HostPort, ProbesTheConfiguredPortAndTheNext19) {
    asio::io_context io;
    const std::uint16_t base = free_run(io);
    ASSERT_NE(base, 0);
    EXPECT_EQ(choose_port(base), base);
    {
        HeldPort first(io, base);
        EXPECT_EQ(choose_port(base), base + 1);
    }
    {
        std::vector<std::unique_ptr<HeldPort>> held;
        for (std::uint16_t p = base; p < base + 20; ++p) held.push_back(std::make_unique<HeldPort>(io, p));
        EXPECT_EQ(choose_port(base), base) << "all 20 held: the configured port stays";
    }
    // Above 65515 there is no probe at all.
    HeldPort high(io);
    EXPECT_EQ(choose_port(65516), 65516);
    EXPECT_EQ(choose_port(65535), 65535);
}

TEST(HostPort, MediaFolderSitsBesideTheDatabase) {
    EXPECT_EQ(media_folder("/srv/hall/exam.db"), std::filesystem::path("/srv/hall/cbt-assets"));
    EXPECT_EQ(media_folder("exam.db"), std::filesystem::path("cbt-assets"));
}

class HostStartTest : public ::testing::Test {
protected:
    void SetUp() override {
        sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64);
        sink->set_pattern("%n|%l|%v");
        log::sinks()->add_sink(sink);
        for (int i = 0; i < 2; ++i) workers.emplace_back([io = io.get()] { io->run(); });
    }
    void TearDown() override {
        io->stop();
        for (auto& t : workers) t.join();
        io = test::keep_runtime_alive(std::move(io));
        log::sinks()->remove_sink(sink);
    }

    std::vector<std::string> lines() {
        auto out = sink->last_formatted();
        for (auto& l : out)
            while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.pop_back();
        return out;
    }
    bool logged(const std::string& line) {
        for (const auto& l : lines())
            if (l == line) return true;
        return false;
    }

    test::TempDir dir;
    std::unique_ptr<asio::io_context> io = std::make_unique<asio::io_context>();
    asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(*io);
    std::vector<std::thread> workers;
    std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink;
};

TEST_F(HostStartTest, HeldPortMovesEverythingToTheNextOne) {
    asio::io_context probe_io;
    const std::uint16_t base = free_run(probe_io);
    ASSERT_NE(base, 0);
    HeldPort held(probe_io, base);

    const std::string db_path = dir.file("hall/exam.db");
    std::filesystem::create_directories(dir.path() / "hall");
    auto op = start_host(db_path, 2, base, io->get_executor());
    auto started = block_on(std::move(op));
    ASSERT_TRUE(started) << started.error().full();

    const std::uint16_t chosen = base + 1;
    EXPECT_EQ(started->addr, tcp::endpoint(asio::ip::address_v4::any(), chosen));
    EXPECT_EQ(started->state->port, chosen);
    EXPECT_TRUE(started->lan.recommendedUrl.ends_with(":" + std::to_string(chosen)))
        << started->lan.recommendedUrl;
    EXPECT_TRUE(std::filesystem::is_directory(dir.path() / "hall" / "cbt-assets"));

    // The LAN server answers on the chosen port.
    std::optional<test::Reply> reply;
    for (const auto until = std::chrono::steady_clock::now() + test::wait_limit;
         !reply && std::chrono::steady_clock::now() < until;) {
        try {
            reply = test::fetch({asio::ip::address_v4::loopback(), chosen}, "GET", "/v2/health");
        } catch (const std::exception&) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200u);

    // Without netsh the rules cannot be added; the start only warns.
    EXPECT_TRUE(logged("quorvex_core|warning|firewall auto-config incomplete: Could not add firewall rules "
                       "automatically \u2014 elevation may be required."));
    // The advertisement either runs or says why not, and the start goes on.
    if (started->mdns) {
        EXPECT_EQ(started->mdns->hostName, "exam.local");
        EXPECT_EQ(started->mdns->fullName, "Brindlewax Exam._brindlewax-cbt._tcp.local.");
        EXPECT_TRUE(logged("quorvex_core::mdns|info|mDNS advertising Brindlewax Exam as exam.local.:" +
                           std::to_string(chosen) + " (" + started->lan.ip + ")"));
    } else {
        bool warned = false;
        for (const auto& l : lines())
            warned = warned || l.starts_with("quorvex_core|warning|mDNS advertise failed (students should use IP/QR): ");
        EXPECT_TRUE(warned);
    }
}

// Two hosts must not serve one database: a second start finds the first one's lock and
// fails at once, saying so, before it opens the database or goes on to the network steps.
TEST_F(HostStartTest, ASecondHostOnTheSameDatabaseIsRefused) {
    asio::io_context probe_io;
    const std::uint16_t base = free_run(probe_io);
    ASSERT_NE(base, 0);
    const std::string db_path = dir.file("exam.db");
    auto first = block_on(start_host(db_path, 2, base, io->get_executor()));
    ASSERT_TRUE(first) << first.error().full();

    auto second = block_on(start_host(db_path, 2, base, io->get_executor()));
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().full(), std::string(db_in_use_text) + " (lock held on " + db_path + ".lock)");
    const auto firewall_lines =
        std::ranges::count_if(lines(), [](const std::string& l) { return l.find("firewall") != std::string::npos; });
    EXPECT_EQ(firewall_lines, 1) << "the second start went no further than the lock";
}

TEST_F(HostStartTest, DatabaseThatCannotBeOpenedFailsBeforeAnythingElse) {
    // A regular file where the folder should be.
    const auto blocker = dir.path() / "not-a-folder";
    { std::ofstream(blocker) << "x"; }
    auto op = start_host((blocker / "exam.db").string(), 2, 4001, io->get_executor());
    auto started = block_on(std::move(op));
    ASSERT_FALSE(started);
    // The window shows only the outermost text: it names the file and the system's reason.
    const std::string shown = started.error().message();
    EXPECT_NE(shown.find("exam.db.lock"), std::string::npos) << shown;
    EXPECT_NE(shown.find("Not a directory"), std::string::npos) << shown;
    for (const auto& l : lines()) EXPECT_EQ(l.find("firewall"), std::string::npos) << l;
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "cbt-assets"));
}

}  // namespace
}  // namespace quorvex
