/*
 * Wraps libmdnsd in a responder that advertises one service over IPv4 multicast. Impl owns the
 * daemon, a UDP socket bound to the mDNS port and a background thread whose run loop alternates
 * between sending what the daemon has queued and waiting for one incoming packet. Every daemon
 * call is made under Impl's mutex, because register_service, handle_packet and pending_packets use
 * the same daemon from other threads. Started without a socket, no thread runs, and packets go in
 * and out only through handle_packet and pending_packets. advertise_host fills in the fixed names
 * and returns an advert that keeps the responder alive.
 */
#include "mdns.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <span>
#include <mutex>
#include <thread>

#include "lib/log.hpp"

// libmdnsd's headers are C and name a struct member "class".
extern "C" {
// The macro renames the member only while these headers are read; the undef right after gives the
// keyword back to the rest of the file.
#define class dns_class
#include <libmdnsd/mdnsd.h>
#include <libmdnsd/sdtxt.h>
#undef class
}

namespace quorvex {

namespace {
// Time to live, in seconds, given to every record that register_service creates.
constexpr unsigned long record_ttl = 120;
constexpr std::uint16_t mdns_port = 5353;

// libmdnsd calls this without checking it is set, also for our own probes heard back
// through the multicast loop. The advertisement stays as it is; the names are fixed.
void on_conflict(char* name, int type, void*) {
    log::get("quorvex_core::mdns")->debug("mDNS conflict reported for {} (type {})", name, type);
}
}  // namespace

struct MdnsResponder::Impl {
    std::mutex mutex;  // libmdnsd is not thread-safe; the thread and registration share it
    mdns_daemon_t* daemon = nullptr;
    // Stays -1 when started without a socket; the destructor closes it only if it was opened.
    int socket = -1;
    std::atomic<bool> stop{false};
    std::thread thread;

    // Order matters: setting stop and joining the thread end run before the socket it polls and
    // the daemon it uses are released.
    ~Impl() {
        stop = true;
        if (thread.joinable()) thread.join();
        if (socket >= 0) close(socket);
        if (daemon != nullptr) mdnsd_free(daemon);
    }

    struct Outgoing {
        std::vector<std::uint8_t> packet;
        sockaddr_in to{};
    };

    // Everything the daemon wants to send now, each with where it goes: the group for
    // ordinary answers, the asker itself for a query that did not come from port 5353.
    std::vector<Outgoing> drain() {
        std::vector<Outgoing> out;
        for (;;) {
            // Each round fills a fresh zeroed message; the loop ends once mdnsd_out reports
            // nothing more to send.
            auto m = std::make_unique<message>();
            std::memset(m.get(), 0, sizeof(message));
            in_addr ip{};
            unsigned short port = 0;  // network order
            if (mdnsd_out(daemon, m.get(), &ip, &port) <= 0) break;
            const unsigned char* bytes = message_packet(m.get());
            // The packet bytes are copied out before the message is freed; ip and port are already
            // in network order, so they go into the address unchanged.
            Outgoing o{{bytes, bytes + message_packet_len(m.get())}, {}};
            o.to.sin_family = AF_INET;
            o.to.sin_addr = ip;
            o.to.sin_port = port;
            out.push_back(std::move(o));
        }
        return out;
    }

    // For callers that send the packets themselves and need no destinations.
    std::vector<std::vector<std::uint8_t>> drain_packets() {
        std::vector<std::vector<std::uint8_t>> out;
        for (auto& o : drain()) out.push_back(std::move(o.packet));
        return out;
    }

    void run() {
        std::vector<std::uint8_t> buf(MAX_PACKET_LEN);
        std::deque<std::vector<std::uint8_t>> recent;  // last packets sent
        while (!stop) {
            int wait_ms = 1000;
            {
                std::lock_guard lock(mutex);
                for (auto& o : drain()) {
                    sendto(socket, o.packet.data(), o.packet.size(), 0, reinterpret_cast<sockaddr*>(&o.to), sizeof o.to);
                    // Only the last 16 packets sent are kept for the loop-back check, oldest
                    // dropped first.
                    if (recent.size() == 16) recent.pop_front();
                    recent.push_back(std::move(o.packet));
                }
                // mdnsd_sleep gives the time until the daemon next has work; clamping to 10 ms to
                // 1 s means stop is checked at least once a second.
                if (timeval* tv = mdnsd_sleep(daemon))
                    wait_ms = std::clamp<int>(static_cast<int>(tv->tv_sec * 1000 + tv->tv_usec / 1000), 10, 1000);
            }
            pollfd pfd{socket, POLLIN, 0};
            // On a timeout or poll error the loop goes back to the top, where queued output is
            // sent and stop is checked again.
            if (poll(&pfd, 1, wait_ms) <= 0) continue;
            sockaddr_in from{};
            socklen_t len = sizeof from;
            const ssize_t n = recvfrom(socket, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
            if (n <= 0) continue;
            // Our own packets come back through the multicast loop; libmdnsd would take
            // our probes for a rival's and drop the records.
            const std::span<const std::uint8_t> got(buf.data(), static_cast<std::size_t>(n));
            // A packet counts as our own only if it came from port 5353 and matches one of the
            // recent packets byte for byte.
            if (ntohs(from.sin_port) == mdns_port &&
                std::ranges::any_of(recent, [&](const auto& sent) { return std::ranges::equal(sent, got); }))
                continue;
            // The parser trusts the header's counts; leave nothing of an older packet behind.
            std::fill(buf.begin() + n, buf.end(), 0);
            auto m = std::make_unique<message>();
            std::memset(m.get(), 0, sizeof(message));
            // Packets that do not parse are dropped; the lock is held only around mdnsd_in, so
            // parsing never blocks registration.
            if (message_parse(m.get(), buf.data()) != 0) continue;
            std::lock_guard lock(mutex);
            mdnsd_in(daemon, m.get(), from.sin_addr, ntohs(from.sin_port));
        }
    }
};

MdnsResponder::MdnsResponder(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
MdnsResponder::~MdnsResponder() = default;

// With with_socket false there is no socket and no thread. On any failure the partly built Impl is
// destroyed, closing an opened socket and freeing the daemon.
Result<std::shared_ptr<MdnsResponder>> MdnsResponder::start(bool with_socket) {
    auto impl = std::make_unique<Impl>();
    impl->daemon = mdnsd_new(QCLASS_IN, 1000);
    if (impl->daemon == nullptr) return fail("mdnsd_new failed");
    if (with_socket) {
        const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (s < 0) return fail(std::strerror(errno));
        impl->socket = s;
        const int on = 1;
        // Address and port reuse let the socket bind port 5353 alongside other mDNS programs on
        // the host; failures of these two options are ignored.
        setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        setsockopt(s, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_port = htons(mdns_port);
        local.sin_addr.s_addr = htonl(INADDR_ANY);
        if (bind(s, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) return fail(std::strerror(errno));
        ip_mreq group{};
        inet_pton(AF_INET, "224.0.0.251", &group.imr_multiaddr);
        group.imr_interface.s_addr = htonl(INADDR_ANY);
        if (setsockopt(s, IPPROTO_IP, IP_ADD_MEMBERSHIP, &group, sizeof group) != 0) return fail(std::strerror(errno));
        const unsigned char ttl = 255;
        setsockopt(s, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl);
        // The thread takes a raw pointer; Impl belongs to the responder, and its destructor joins
        // the thread before its members go away.
        Impl* raw = impl.get();
        impl->thread = std::thread([raw] { raw->run(); });
    }
    return std::shared_ptr<MdnsResponder>(new MdnsResponder(std::move(impl)));
}

// Everything is validated before the lock is taken, so a bad service leaves the daemon untouched.
// Names must end in a dot, be shorter than 255 bytes and contain no empty label.
Result<void> MdnsResponder::register_service(const MdnsService& service) {
    in_addr ip{};
    if (inet_pton(AF_INET, service.ip.c_str(), &ip) != 1) return fail("invalid address: " + service.ip);
    const auto valid_name = [](const std::string& name) {
        return !name.empty() && name.back() == '.' && name.size() < 255 && name.find("..") == std::string::npos;
    };
    const std::string full = service.full_name();
    if (service.instance.empty() || !valid_name(service.type) || !valid_name(service.host) || !valid_name(full))
        return fail("invalid service name");

    std::lock_guard lock(impl_->mutex);
    mdns_daemon_t* d = impl_->daemon;
    mdnsd_set_address(d, ip);

    // Mutable copies: host.data() gives the non-const pointer that mdnsd_set_srv takes.
    std::string type = service.type, host = service.host;
    // Shared PTR records point from the discovery name to the type and from the type to the
    // instance; the SRV, A and TXT records are unique, and on_conflict is their conflict callback.
    mdns_record_t* r = mdnsd_shared(d, DISCO_NAME, QTYPE_PTR, record_ttl);
    mdnsd_set_host(d, r, type.c_str());
    r = mdnsd_shared(d, type.c_str(), QTYPE_PTR, record_ttl);
    mdnsd_set_host(d, r, full.c_str());
    r = mdnsd_unique(d, full.c_str(), QTYPE_SRV, record_ttl, on_conflict, nullptr);
    mdnsd_set_srv(d, r, 0, 0, service.port, host.data());
    r = mdnsd_unique(d, host.c_str(), QTYPE_A, record_ttl, on_conflict, nullptr);
    mdnsd_set_ip(d, r, ip);

    // The TXT pairs go into a temporary table, sd2txt encodes them into a buffer, and both are
    // freed once the record holds its data.
    xht_t* h = xht_new(11);
    for (const auto& [k, v] : service.txt)
        xht_store(h, k.c_str(), static_cast<int>(k.size()), const_cast<char*>(v.c_str()), static_cast<int>(v.size()));
    int len = 0;
    unsigned char* packet = sd2txt(h, &len);
    xht_free(h);
    r = mdnsd_unique(d, full.c_str(), QTYPE_TXT, record_ttl, on_conflict, nullptr);
    mdnsd_set_raw(d, r, reinterpret_cast<char*>(packet), static_cast<unsigned short>(len));
    free(packet);
    return ok();
}

std::vector<std::vector<std::uint8_t>> MdnsResponder::handle_packet(const std::vector<std::uint8_t>& packet) {
    auto m = std::make_unique<message>();
    std::memset(m.get(), 0, sizeof(message));
    std::vector<std::uint8_t> copy = packet;
    copy.resize(MAX_PACKET_LEN);
    if (message_parse(m.get(), copy.data()) != 0) return {};
    std::lock_guard lock(impl_->mutex);
    in_addr from{};
    inet_pton(AF_INET, "127.0.0.1", &from);
    mdnsd_in(impl_->daemon, m.get(), from, mdns_port);
    return impl_->drain_packets();
}

// Collects whatever the daemon has queued without feeding it a packet.
std::vector<std::vector<std::uint8_t>> MdnsResponder::pending_packets() {
    std::lock_guard lock(impl_->mutex);
    return impl_->drain_packets();
}

// Every failure is logged as a warning and returns nullopt, so the host carries on without mDNS.
std::optional<MdnsAdvert> advertise_host(const std::string& ip, std::uint16_t port) {
    const auto warn = [](const char* step) {
        auto logger = log::get("quorvex_core");
        if (logger->should_log(spdlog::level::warn))
            logger->warn("mDNS advertise failed (students should use IP/QR): {}", step);
        return std::nullopt;
    };
    auto responder = MdnsResponder::start();
    if (!responder) return warn("start mdns daemon");

    MdnsService service;
    service.instance = mdns_instance_name;
    service.type = mdns_service_type;
    service.host = std::string(mdns_host_label) + ".local.";
    service.ip = ip;
    service.port = port;
    service.txt = {{"path", "/"}, {"v", "2"}};
    in_addr parsed{};
    // The address is checked here so that a bad ip is reported as its own step, before
    // registration.
    if (inet_pton(AF_INET, ip.c_str(), &parsed) != 1) return warn("build service info");
    const std::string full = service.full_name();

    if (auto r = (*responder)->register_service(service); !r) return warn("register mdns service");

    auto logger = log::get("quorvex_core::mdns");
    if (logger->should_log(spdlog::level::info))
        logger->info("mDNS advertising {} as {}:{} ({})", service.instance, service.host, port, ip);
    // The advert holds the full service name, the host name without its trailing dot, and the
    // responder, which must stay alive for the advertisement to continue.
    return MdnsAdvert{full, std::string(mdns_host_label) + ".local", std::move(*responder)};
}

}  // namespace quorvex
