// A test of the cloud commands: the stand-in cloud, a console whose Shell holds a host over
// a fresh database and points at the stand-in, and the checks every such test shares.
// Every request must pass the stand-in's schema: a test fails when one was refused.
#pragma once

#include <utility>  // before Asio, see runtime.hpp

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cloud_standin.hpp"
#include "dispatch_harness.hpp"

namespace quorvex::app::test {

inline constexpr const char* admin_id = "admin@school.test";
inline constexpr const char* admin_password = "correct horse";

class CloudFixture : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(cloud.ok()) << cloud.error();
        ASSERT_TRUE(h.state);
        h.shell->unlocked = true;
    }

    // A request the test still holds at the stand-in is let go, or the harness would wait
    // for its command as it goes.
    void TearDown() override {
        if (cloud.ok()) {
            release();
            EXPECT_EQ(cloud.refused(), 0) << cloud.control("GET", "/__control/refused").dump();
        }
    }

    void sign_in() {
        ASSERT_EQ(h.answer("cloud_login", {{"identifier", admin_id}, {"password", admin_password}}),
                  Answer(nlohmann::json(true)));
    }

    // The requests of one operation since the last reset, in order.
    std::vector<nlohmann::json> requests_of(const std::string& operation) {
        std::vector<nlohmann::json> out;
        for (const auto& r : cloud.requests())
            if (r.value("operationName", nlohmann::json()) == operation) out.push_back(r);
        return out;
    }

    // The error text of an answer that must be a failure.
    static std::string error_of(const Answer& answer) {
        EXPECT_FALSE(answer.has_value()) << (answer ? answer->text() : "");
        return answer ? std::string() : answer.error().message();
    }
    std::string error_of(const std::string& name, nlohmann::json args = nlohmann::json::object()) {
        return error_of(h.answer(name, std::move(args)));
    }

    void arm(nlohmann::json fault) { cloud.control("POST", "/__control/fault", fault); }

    // The operation's next request waits at the stand-in until release(), so the test knows
    // it is in flight for as long as it needs.
    void hold(const std::string& operation) { arm({{"operation", operation}, {"kind", "held"}}); }
    void release() { cloud.control("POST", "/__control/release"); }

    quorvex::test::CloudStandin cloud;
    HostedHarness h{2, cloud.endpoint()};
};

}  // namespace quorvex::app::test
