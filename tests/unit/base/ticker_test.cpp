#include <gtest/gtest.h>

#include <thread>

#include "base/ticker.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(Ticker, FirstTickComesOnePeriodAfterStart) {
    auto start = Clock::now();
    base::Ticker t(100ms);
    auto tick = t.C().recv();
    ASSERT_TRUE(tick);
    EXPECT_GE(Clock::now() - start, 100ms);
    EXPECT_GE(*tick - start, 100ms);
}

TEST(Ticker, AtMostOneTickWaitsWhileTheOwnerIsBusy) {
    base::Ticker t(2ms);
    // Busy for many periods: ticks fall due, but only one may wait.
    std::this_thread::sleep_for(60ms);
    EXPECT_EQ(t.C().pending(), 1u);
    auto first = t.C().recv();
    ASSERT_TRUE(first);
    // The next tick is a fresh one, not a backlog: it falls due after the one we took.
    auto second = t.C().recv();
    ASSERT_TRUE(second);
    EXPECT_GT(*second, *first);
}

TEST(Ticker, StopEndsTheTicks) {
    base::Ticker t(1ms);
    ASSERT_TRUE(t.C().recv());
    t.stop();
    (void)t.C().tryRecv();
    EXPECT_FALSE(t.C().tryRecv());
}
