// What the attacks' files share: the state an attack's tasks and its witness report into,
// the attacking student's sign-in, and the attacks and witnesses kept in files of their own.
#pragma once

#include <utility>  // before Asio, see runtime.hpp

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "attacks.hpp"

namespace quorvex::load {

// What the attack's tasks share; they may run on two threads.
struct Ctx {
    const AttackTarget& target;
    Clock::time_point deadline;
    const std::atomic<bool>& stop;
    AttackOutcome& out;
    std::mutex mutex;
    std::atomic<bool> finished = false;  // the attack has returned; its witness stops

    bool over() const { return stop.load(std::memory_order_relaxed) || Clock::now() >= deadline; }
    Clock::duration left() const {
        return std::max<Clock::duration>(deadline - Clock::now(), std::chrono::seconds(1));
    }
    void count(const std::string& key, std::uint64_t n = 1) {
        std::lock_guard lock(mutex);
        out.statuses[key] += n;
    }
    void note(std::string line) {
        std::lock_guard lock(mutex);
        out.notes.push_back(std::move(line));
    }
    void signed_in(double ms) {
        std::lock_guard lock(mutex);
        out.signin_ms.push_back(ms);
    }
    // The attack proper starts now: the host's memory is taken as it stands.
    void begin() {
        out.rss_before_kib = sample_process(target.host_pid).rss_kib;
        out.started = Clock::now();
    }
};

inline std::string with_commas(std::uint64_t n) {
    std::string digits = std::to_string(n), out;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
        out += digits[i];
    }
    return out;
}

inline std::string status_of(const Exchange& e) {
    return e.response ? std::to_string(e.response->result_int()) : "no answer (" + e.error + ")";
}

// 127.0.0.2 onwards: machines other than the hall's router.
inline asio::ip::address other_address(int k) {
    return asio::ip::address_v4(0x7F000002u + static_cast<unsigned>(k));
}

struct Attacker {
    std::string token, session;
};

// The attacking student signs in and starts an exam (the hall's unless given) as any student would.
inline asio::awaitable<std::optional<Attacker>> sign_in_and_start(Ctx& c, HttpConn& conn, std::string exam = {}) {
    using Json = nlohmann::json;
    constexpr auto timeout = std::chrono::seconds(30);
    if (exam.empty()) exam = c.target.exam_id;
    Attacker a;
    auto identify = exchange(conn, c.target.host,
                             json_post("/v2/student/identify", Json{{"username", c.target.attacker}}.dump(), ""),
                             timeout);
    auto signed_in = co_await std::move(identify);
    if (!signed_in.response || signed_in.response->result_int() != 200) {
        c.note("attacker sign-in failed: " + status_of(signed_in));
        co_return std::nullopt;
    }
    a.token = Json::parse(signed_in.response->body(), nullptr, false).value("token", "");
    auto start = exchange(conn, c.target.host, json_post("/v2/exams/" + exam + "/start", "{}", a.token), timeout);
    auto started = co_await std::move(start);
    if (!started.response || started.response->result_int() != 200) {
        c.note("attacker exam start failed: " + status_of(started));
        co_return std::nullopt;
    }
    a.session = Json::parse(started.response->body(), nullptr, false).value("sessionId", "");
    co_return a;
}

// bursts.cpp

// Picture downloads opened all at once from the hall's address, each read to its end.
void burst_downloads(Ctx& c, asio::io_context& io);

// Witness::saves: signs the spare student in from 127.0.0.2 and starts her exam before the
// attack begins, then saves one answer every 100 ms on one keep-alive connection until the
// attack has returned. Her saves over the attack's first 10 s and over all of it are noted,
// and those 10 s become a phase, so the hall's saves in them are printed too.
std::thread saving_witness(Ctx& c);

}  // namespace quorvex::load
