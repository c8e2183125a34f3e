#include "base/clock.h"

#include <gtest/gtest.h>

#include <thread>

namespace velmora::base {
namespace {

using namespace std::chrono_literals;

// A wait on the simulated clock ends when the test moves the clock past its
// deadline, early when its context is cancelled, and a wall jump moves
// neither the monotonic time nor a pending wait.
TEST(SimClockTest, WaitsFollowTheSimulatedTime) {
    SimClock clock;
    auto t0 = clock.now();
    auto w0 = clock.wallNow();

    bool slept = false;
    std::thread sleeper([&] { slept = clock.sleepFor(Context::background(), 30s); });
    ASSERT_TRUE(clock.awaitWaiters(1));
    clock.jumpWall(-2h);
    clock.advance(29s);
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(clock.waiters(), 1u);  // still 1 s to go
    clock.advance(1s);
    sleeper.join();
    EXPECT_TRUE(slept);
    EXPECT_EQ(clock.now() - t0, 30s);
    EXPECT_EQ(clock.wallNow() - w0, 30s - 2h);

    auto [ctx, cancel] = Context::background().withCancel();
    std::thread cut([&, c = ctx] { slept = clock.sleepFor(c, 1h); });
    ASSERT_TRUE(clock.awaitWaiters(1));
    cancel();
    cut.join();
    EXPECT_FALSE(slept);
}

TEST(SystemClockTest, SleepEndsOnCancelOrDeadline) {
    const auto& clock = systemClock();
    auto [ctx, cancel] = Context::background().withCancel();
    cancel();
    EXPECT_FALSE(clock->sleepFor(ctx, 1h));
    auto t0 = SteadyClock::now();
    EXPECT_TRUE(clock->sleepFor(Context::background(), 20ms));
    EXPECT_GE(SteadyClock::now() - t0, 20ms);
}

}  // namespace
}  // namespace velmora::base
