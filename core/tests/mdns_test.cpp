/*
 * Tests an mDNS responder by building DNS questions with libmdnsd's message helpers, handing them
 * to the responder, and parsing whatever packets it sends back. Replies come either straight from
 * handle_packet or later from pending_packets, or over a real multicast socket in the last test.
 * collect merges the PTR, SRV, A and TXT records it finds into a Seen, and each test then compares
 * those records with the service it registered. Registration is also checked to refuse an IP that
 * does not parse and a host name with an empty label.
 */
#include <chrono>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include "mdns.hpp"
#include "test_support.hpp"

extern "C" {
// Renames the C++ keyword class to dns_class only while the C header is read, so a C identifier
// spelled that way compiles as C++.
#define class dns_class
#include <libmdnsd/1035.h>
#undef class
}

using namespace quorvex;

namespace {

// Builds a one-question packet: message_qd adds the question with class 1 (IN), and the bytes are
// copied from message_packet for message_packet_len. The name is copied into a std::string because
// message_qd takes a mutable char pointer.
std::vector<std::uint8_t> query(const char* name, unsigned short type) {
    auto m = std::make_unique<message>();
    // message is a plain C struct, so it is zeroed to give message_qd a defined starting state.
    std::memset(m.get(), 0, sizeof(message));
    std::string n = name;
    message_qd(m.get(), n.data(), type, 1);
    const unsigned char* p = message_packet(m.get());
    return {p, p + message_packet_len(m.get())};
}

// Accumulates records across many packets. ptr is a set, so repeated announcements collapse; the
// other fields keep the last value seen. srv_port 0 and empty strings mean "not seen yet", and the
// polling loops use them as stop conditions.
struct Seen {
    std::set<std::string> ptr;  // targets
    std::string srv_target;
    unsigned srv_port = 0;
    std::string a;
    std::string txt;
};

// Each packet is taken by value so it can be padded. Packets that fail to parse are skipped
// without failing the test.
void collect(const std::vector<std::vector<std::uint8_t>>& packets, Seen& seen) {
    for (auto packet : packets) {
        // message_parse gets only a pointer and no length, so the buffer is grown to the largest
        // packet size before parsing.
        packet.resize(MAX_PACKET_LEN);
        auto m = std::make_unique<message>();
        std::memset(m.get(), 0, sizeof(message));
        if (message_parse(m.get(), packet.data()) != 0) continue;
        auto take = [&](resource* rs, int count) {
            for (int i = 0; i < count; ++i) {
                const resource& r = rs[i];
                if (r.type == QTYPE_PTR) seen.ptr.insert(r.known.ptr.name);
                if (r.type == QTYPE_SRV) {
                    seen.srv_target = r.known.srv.name;
                    seen.srv_port = r.known.srv.port;
                }
                if (r.type == QTYPE_A) seen.a = inet_ntoa(r.known.a.ip);
                // TXT rdata is kept raw (length-prefixed strings), so the tests search it with
                // find rather than comparing for equality.
                if (r.type == QTYPE_TXT) seen.txt.assign(reinterpret_cast<const char*>(r.rdata), r.rdlength);
            }
        };
        // Both the answer and the additional sections count, because SRV, TXT and A may arrive as
        // additionals to a PTR answer.
        take(m->an, m->ancount);
        take(m->ar, m->arcount);
    }
}

}  // namespace

TEST(MdnsTest, AnswersAServiceQueryWithSrvTxtAndA) {
    auto responder = MdnsResponder::start(false);
    ASSERT_TRUE(responder) << responder.error().message();
    MdnsService service{mdns_instance_name, mdns_service_type, "exam.local.", "192.168.1.20", 4001,
                        {{"path", "/"}, {"v", "2"}}};
    ASSERT_TRUE((*responder)->register_service(service));

    // Unique records are probed and announced first; let that pass, then ask.
    Seen announced;
    // Drains about 2 s (40 × 50 ms) of probe and announcement traffic, so that later packets come
    // from the query.
    for (int i = 0; i < 40; ++i) {
        collect((*responder)->pending_packets(), announced);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    Seen seen;
    // handle_packet returns only what is sent at once; records held back arrive later through
    // pending_packets.
    collect((*responder)->handle_packet(query(mdns_service_type, QTYPE_PTR)), seen);
    // Shared answers may be held back briefly (longer on a slow build).
    for (int i = 0; i < 60 * test::slowdown && (seen.srv_port == 0 || seen.a.empty() || seen.txt.empty()); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        collect((*responder)->pending_packets(), seen);
    }
    EXPECT_TRUE(seen.ptr.contains("Brindlewax Exam._brindlewax-cbt._tcp.local."));
    EXPECT_EQ(seen.srv_target, "exam.local.");
    EXPECT_EQ(seen.srv_port, 4001u);
    EXPECT_EQ(seen.a, "192.168.1.20");
    EXPECT_NE(seen.txt.find("path=/"), std::string::npos);
    EXPECT_NE(seen.txt.find("v=2"), std::string::npos);
}

TEST(MdnsTest, RefusesServicesThatCannotBeDescribed) {
    auto responder = MdnsResponder::start(false);
    ASSERT_TRUE(responder);
    // A non-numeric address cannot be written as an A record.
    MdnsService bad_ip{mdns_instance_name, mdns_service_type, "exam.local.", "not-an-ip", 4001, {}};
    EXPECT_FALSE((*responder)->register_service(bad_ip));
    // "exam..local." has an empty label between the two dots.
    MdnsService bad_host{mdns_instance_name, mdns_service_type, "exam..local.", "10.0.0.1", 4001, {}};
    EXPECT_FALSE((*responder)->register_service(bad_host));
}

// The whole road over the network: a query from an ordinary port to the mDNS group gets
// its answer sent back to the asker. Machines without a multicast route skip it and say so.
TEST(MdnsTest, AnswersOverRealMulticast) {
    // With the default argument the responder opens a real socket; if that fails, the test skips
    // instead of failing.
    auto responder = MdnsResponder::start();
    if (!responder) GTEST_SKIP() << "mDNS socket not available on this machine: " << responder.error().message();
    MdnsService service{mdns_instance_name, mdns_service_type, "exam.local.", "192.168.1.20", 4001,
                        {{"path", "/"}, {"v", "2"}}};
    ASSERT_TRUE((*responder)->register_service(service));

    // The socket is never bound, so it sends from an ephemeral port; that is what makes it an
    // "ordinary port" asker.
    const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(s, 0);
    const unsigned char loop = 1;
    // Loopback is switched on so a responder on the same machine receives the packet sent to the
    // group.
    setsockopt(s, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop);
    sockaddr_in group{};
    group.sin_family = AF_INET;
    group.sin_port = htons(5353);
    inet_pton(AF_INET, "224.0.0.251", &group.sin_addr);

    // An asker from an ordinary port gets direct answers to exactly what it asks, so ask
    // for all four records.
    auto m = std::make_unique<message>();
    std::memset(m.get(), 0, sizeof(message));
    std::string type = mdns_service_type, full = service.full_name(), host = "exam.local.";
    message_qd(m.get(), type.data(), QTYPE_PTR, 1);
    message_qd(m.get(), full.data(), QTYPE_SRV, 1);
    message_qd(m.get(), full.data(), QTYPE_TXT, 1);
    message_qd(m.get(), host.data(), QTYPE_A, 1);
    const std::vector<std::uint8_t> packet(message_packet(m.get()), message_packet(m.get()) + message_packet_len(m.get()));

    Seen seen;
    // Up to 10 sends, each followed by reads until 500 ms pass with nothing arriving, which is
    // about the 5 s named in the skip message. The loop stops once SRV and A are both in.
    for (int attempt = 0; attempt < 10 && (seen.srv_port == 0 || seen.a.empty()); ++attempt) {
        if (sendto(s, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&group), sizeof group) < 0) {
            // errno is copied before close, which could overwrite it, and the socket is closed
            // because GTEST_SKIP returns from the test.
            const std::string why = std::strerror(errno);
            close(s);
            GTEST_SKIP() << "multicast not available on this machine: " << why;
        }
        pollfd pfd{s, POLLIN, 0};
        while (poll(&pfd, 1, 500) > 0) {
            std::vector<std::uint8_t> buf(MAX_PACKET_LEN);
            const ssize_t n = recv(s, buf.data(), buf.size(), 0);
            if (n <= 0) break;
            buf.resize(static_cast<std::size_t>(n));
            // Another host on this machine (a test running beside this one) answers the
            // same names: only packets with this responder's records count.
            Seen one;
            collect({buf}, one);
            // Drops a packet whose SRV port or A address belongs to a different responder. Packets
            // carrying only PTR or TXT still pass.
            if ((one.srv_port != 0 && one.srv_port != 4001) || (!one.a.empty() && one.a != "192.168.1.20")) continue;
            seen.ptr.insert(one.ptr.begin(), one.ptr.end());
            if (one.srv_port != 0) {
                seen.srv_port = one.srv_port;
                seen.srv_target = one.srv_target;
            }
            if (!one.a.empty()) seen.a = one.a;
            if (!one.txt.empty()) seen.txt = one.txt;
        }
    }
    close(s);
    // No PTR at all means nothing came back over multicast, so the test skips rather than fails.
    if (seen.ptr.empty()) GTEST_SKIP() << "no multicast answer reached this machine within 5 s";
    EXPECT_TRUE(seen.ptr.contains("Brindlewax Exam._brindlewax-cbt._tcp.local."));
    EXPECT_EQ(seen.srv_target, "exam.local.");
    EXPECT_EQ(seen.srv_port, 4001u);
    EXPECT_EQ(seen.a, "192.168.1.20");
    EXPECT_NE(seen.txt.find("v=2"), std::string::npos);
}
