#include "base/clock.h"

#include <gtest/gtest.h>

#include <thread>

namespace velmora::base {
namespace {

using namespace std::chrono_literals;

// A wait on the simulated clock ends when the test moves the clock past its
// deadline, early when its stop is requested, and a wall jump moves
// neither the monotonic time nor a pending wait.
TEST(SimClockTest, WaitsFollowTheSimulatedTime) {
    SimClock clock;
    auto t0 = clock.now();
    auto w0 = clock.wallNow();

    bool slept = false;
    std::thread sleeper([&] { slept = clock.sleepFor({}, 30s); });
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

    std::stop_source cancel;
    std::thread cut([&, c = cancel.get_token()] { slept = clock.sleepFor(c, 1h); });
    ASSERT_TRUE(clock.awaitWaiters(1));
    cancel.request_stop();
    cut.join();
    EXPECT_FALSE(slept);
}

TEST(SystemClockTest, SleepEndsOnCancelOrDeadline) {
    const auto& clock = systemClock();
    std::stop_source cancel;
    cancel.request_stop();
    EXPECT_FALSE(clock->sleepFor(cancel.get_token(), 1h));
    EXPECT_FALSE(clock->sleepFor(cancel.get_token(), 0s));  // already stopped
    auto t0 = SteadyClock::now();
    EXPECT_TRUE(clock->sleepFor({}, 20ms));
    EXPECT_GE(SteadyClock::now() - t0, 20ms);
    EXPECT_TRUE(clock->sleepFor({}, 5ms));

    // A stop from another thread ends a long sleep at once.
    std::stop_source later;
    std::thread t([&later] {
        std::this_thread::sleep_for(20ms);
        later.request_stop();
    });
    t0 = SteadyClock::now();
    EXPECT_FALSE(clock->sleepFor(later.get_token(), 1h));
    EXPECT_LT(SteadyClock::now() - t0, 10s);
    t.join();
}

}  // namespace
}  // namespace velmora::base
