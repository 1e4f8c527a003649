#include "write_share.hpp"

#include <gtest/gtest.h>

using namespace quorvex;
using namespace std::chrono_literals;

namespace {

// 1,000 bytes of burst, 10 bytes a second.
class WriteShareTest : public ::testing::Test {
protected:
    void SetUp() override {
        share.set_clock([this] { return now; });
    }

    WriteShare share{{.burstBytes = 1000, .bytesPerMinute = 600}};
    WriteShare::Clock::time_point now{};
};

TEST_F(WriteShareTest, ABurstThenTheRate) {
    EXPECT_TRUE(share.open("a"));
    share.charge("a", 700);
    EXPECT_TRUE(share.open("a"));   // 300 left
    share.charge("a", 500);         // one save may take it below empty
    EXPECT_FALSE(share.open("a"));  // -200
    EXPECT_TRUE(share.open("b"));   // every session has its own

    now += 20s;
    EXPECT_FALSE(share.open("a"));  // 0: nothing yet
    now += 1s;
    EXPECT_TRUE(share.open("a"));  // 10

    // A long rest refills to the burst, never past it.
    now += 1h;
    share.charge("a", 1000);
    EXPECT_FALSE(share.open("a"));
}

TEST_F(WriteShareTest, ASessionInDebtIsNotForgottenWhileOthersWrite) {
    share.charge("a", 2000);  // -1000
    now += 61s;               // -390, and time to drop full buckets
    share.charge("b", 1);
    EXPECT_FALSE(share.open("a"));
    now += 40s;  // +10
    EXPECT_TRUE(share.open("a"));
}

}  // namespace
