// The host's mDNS advertisement: a small responder on its own thread that answers
// multicast DNS queries for the exam service (PTR, SRV, TXT and the host's A record).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "lib/error.hpp"

namespace quorvex {

inline constexpr const char* mdns_service_type = "_brindlewax-cbt._tcp.local.";
inline constexpr const char* mdns_instance_name = "Brindlewax Exam";
inline constexpr const char* mdns_host_label = "exam";

struct MdnsService {
    std::string instance;  // "Brindlewax Exam"
    std::string type;      // "_brindlewax-cbt._tcp.local."
    std::string host;      // "exam.local."
    std::string ip;        // one IPv4 address
    std::uint16_t port = 0;
    std::vector<std::pair<std::string, std::string>> txt;

    std::string full_name() const { return instance + "." + type; }
};

class MdnsResponder {
public:
    // Without a socket the responder only answers what is fed to handle_packet (tests).
    static Result<std::shared_ptr<MdnsResponder>> start(bool with_socket = true);
    ~MdnsResponder();

    // Fails for an address that does not parse or names the responder refuses.
    Result<void> register_service(const MdnsService& service);

    // Feeds one received packet and returns the packets the responder would send now.
    std::vector<std::vector<std::uint8_t>> handle_packet(const std::vector<std::uint8_t>& packet);
    // The packets due now (announcements, probes, delayed answers), for a socket-less responder.
    std::vector<std::vector<std::uint8_t>> pending_packets();

    struct Impl;

private:
    explicit MdnsResponder(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

struct MdnsAdvert {
    std::string fullName;
    std::string hostName;  // "exam.local", no trailing dot
    std::shared_ptr<MdnsResponder> responder;
};

// Starts a responder and registers the exam service; logs and gives nothing on failure.
std::optional<MdnsAdvert> advertise_host(const std::string& ip, std::uint16_t port);

}  // namespace quorvex
