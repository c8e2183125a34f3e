#include "base/scheduler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

namespace velmora::base {
namespace {

using namespace std::chrono_literals;

// Waits up to five seconds of real time for pred.
template <class P>
bool eventually(P pred) {
    for (int i = 0; i < 5000; ++i) {
        if (pred()) return true;
        std::this_thread::sleep_for(1ms);
    }
    return pred();
}

// When each run happened, in simulated time since the start.
struct Runs {
    explicit Runs(const SimClock& c) : clock(c), t0(c.now()) {}
    void mark() {
        std::lock_guard lk(mu);
        at.push_back(clock.now() - t0);
    }
    std::vector<SteadyClock::duration> get() {
        std::lock_guard lk(mu);
        return at;
    }
    size_t count() { return get().size(); }
    const SimClock& clock;
    SteadyClock::time_point t0;
    std::mutex mu;
    std::vector<SteadyClock::duration> at;
};

using Times = std::vector<SteadyClock::duration>;

TEST(Scheduler, OnceAndEveryFollowTheClock) {
    auto clock = std::make_shared<SimClock>();
    Scheduler s(clock);
    Runs once(*clock), ticks(*clock);
    auto a = s.after(7s, [&] { once.mark(); });
    auto b = s.every(5s, [&] { ticks.mark(); });
    for (int i = 0; i < 3; ++i) {
        clock->advance(5s);
        ASSERT_TRUE(eventually([&] { return ticks.count() == size_t(i + 1); }));
    }
    EXPECT_EQ(ticks.get(), (Times{5s, 10s, 15s}));
    EXPECT_EQ(once.get(), (Times{10s}));  // due at 7 s, seen when the clock got past it
    // Three ticks fell due in one step of the clock (20, 25 and 30 s): the
    // late one runs, then one more at once, the third is dropped.
    clock->advance(19s);
    ASSERT_TRUE(eventually([&] { return ticks.count() == 5; }));
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(ticks.get(), (Times{5s, 10s, 15s, 34s, 34s}));
    EXPECT_EQ(once.count(), 1u);
}

TEST(Scheduler, ALongRunFiresOnePendingTickAtOnceAndStaysOnTheGrid) {
    auto clock = std::make_shared<SimClock>();
    Scheduler s(clock);
    Runs ticks(*clock);
    bool first = true;
    auto h = s.every(5s, [&] {
        ticks.mark();
        if (first) clock->advance(12s);  // the run that began at 5 s ends at 17 s
        first = false;
    });
    clock->advance(5s);
    // The tick of 10 s is dropped, that of 15 s fires at once (at 17 s).
    ASSERT_TRUE(eventually([&] { return ticks.count() == 2; }));
    clock->advance(3s);
    ASSERT_TRUE(eventually([&] { return ticks.count() == 3; }));
    EXPECT_EQ(ticks.get(), (Times{5s, 17s, 20s}));
}

TEST(Scheduler, CancelWaitsForTheRunningWorkAndEndsIt) {
    auto clock = std::make_shared<SimClock>();
    Scheduler s(clock);
    std::promise<void> entered, release;
    auto released = release.get_future().share();
    std::atomic<int> runs{0};
    std::atomic<bool> finished{false};
    auto h = s.every(1s, [&, released] {
        if (++runs == 1) {
            entered.set_value();
            released.wait();
            finished = true;
        }
    });
    clock->advance(1s);
    entered.get_future().wait();
    auto cancelled = std::async(std::launch::async, [&] { h.cancel(); });
    EXPECT_EQ(cancelled.wait_for(50ms), std::future_status::timeout) << "returned while the work ran";
    release.set_value();
    cancelled.get();
    EXPECT_TRUE(finished.load());
    clock->advance(10s);
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(runs.load(), 1);
    EXPECT_FALSE(h);
}

TEST(Scheduler, CancelFromInsideTheWorkDoesNotWaitForItself) {
    auto clock = std::make_shared<SimClock>();
    Scheduler s(clock);
    std::atomic<int> runs{0};
    Scheduler::Handle h;
    std::mutex hmu;
    {
        std::lock_guard lk(hmu);
        h = s.every(1s, [&] {
            ++runs;
            std::lock_guard g(hmu);
            h.cancel();
        });
    }
    // Other work still runs afterwards: the thread is not stuck.
    std::atomic<bool> other{false};
    auto o = s.after(3s, [&] { other = true; });
    clock->advance(1s);
    ASSERT_TRUE(eventually([&] { return runs.load() == 1; }));
    clock->advance(5s);
    ASSERT_TRUE(eventually([&] { return other.load(); }));
    EXPECT_EQ(runs.load(), 1);

    // A one-shot that destroys its own handle (the last owner of its state).
    auto box = std::make_shared<Scheduler::Handle>();
    std::atomic<bool> ran{false};
    {
        std::lock_guard lk(hmu);
        *box = s.after(1s, [&, box]() mutable {
            std::lock_guard g(hmu);
            *box = Scheduler::Handle();
            ran = true;
        });
    }
    clock->advance(1s);
    ASSERT_TRUE(eventually([&] { return ran.load(); }));
}

TEST(Scheduler, StopDropsPendingWorkAndRefusesNewWork) {
    auto clock = std::make_shared<SimClock>();
    Scheduler s(clock);
    std::atomic<int> runs{0};
    auto a = s.after(1s, [&] { ++runs; });
    s.stop();
    clock->advance(5s);
    auto b = s.after(0s, [&] { ++runs; });
    EXPECT_FALSE(b);
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(runs.load(), 0);
    a.cancel();  // after stop: harmless
    s.stop();
}

TEST(Scheduler, AFarOffDelayIsNeverNotThePast) {
    auto clock = std::make_shared<SimClock>();
    Scheduler s(clock);
    std::atomic<int> runs{0};
    auto a = s.after(SteadyClock::duration::max(), [&] { ++runs; });
    auto b = s.every(SteadyClock::duration::max(), [&] { ++runs; });
    clock->advance(24h * 365);
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(runs.load(), 0);
}

TEST(Scheduler, ThrowingWorkLeavesTheOthersRunning) {
    auto clock = std::make_shared<SimClock>();
    Scheduler s(clock);
    std::atomic<int> runs{0};
    auto a = s.every(1s, [&] {
        ++runs;
        throw std::runtime_error("x");
    });
    clock->advance(1s);
    ASSERT_TRUE(eventually([&] { return runs.load() == 1; }));
    clock->advance(1s);
    ASSERT_TRUE(eventually([&] { return runs.load() == 2; }));
}

// The real clock: an idle scheduler sleeps (no wake-ups to count here, but the
// work comes on time and not before).
TEST(Scheduler, RealClockRunsWorkOnTime) {
    Scheduler s;
    auto t0 = SteadyClock::now();
    std::promise<SteadyClock::time_point> when;
    auto h = s.after(30ms, [&] { when.set_value(SteadyClock::now()); });
    auto f = when.get_future();
    ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
    EXPECT_GE(f.get() - t0, 30ms);
}

}  // namespace
}  // namespace velmora::base
