#include "base/scheduler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/worker.h"
#include "testutil.h"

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

// Whether the scheduler's thread, and the worker's when it has one, wait on
// the clock again: the work of the time before has ended and the next runs
// are on the grid. A run still under way when the clock moves on ends later,
// so its next run moves on with it.
bool settled(const SimClock& clock, const Worker* worker = nullptr) {
    return clock.awaitWaiters(worker != nullptr && worker->hasThread() ? 2 : 1);
}

TEST(Scheduler, OnceAndEveryFollowTheClock) {
    auto clock = std::make_shared<SimClock>();
    Scheduler s(clock);
    Runs once(*clock), ticks(*clock);
    auto a = s.after(7s, [&] { once.mark(); });
    auto b = s.every(5s, [&] { ticks.mark(); });
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(settled(*clock));
        clock->advance(5s);
        ASSERT_TRUE(eventually([&] { return ticks.count() == size_t(i + 1); }));
    }
    EXPECT_EQ(ticks.get(), (Times{5s, 10s, 15s}));
    EXPECT_EQ(once.get(), (Times{10s}));  // due at 7 s, seen when the clock got past it
    // Three ticks fell due in one step of the clock (20, 25 and 30 s): the
    // late one runs, the others are dropped, and the next is on the grid.
    ASSERT_TRUE(settled(*clock));
    clock->advance(19s);
    ASSERT_TRUE(eventually([&] { return ticks.count() == 4; }));
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(ticks.get(), (Times{5s, 10s, 15s, 34s}));
    ASSERT_TRUE(settled(*clock));
    clock->advance(1s);
    ASSERT_TRUE(eventually([&] { return ticks.count() == 5; }));
    EXPECT_EQ(ticks.get(), (Times{5s, 10s, 15s, 34s, 35s}));
    EXPECT_EQ(once.count(), 1u);
}

TEST(Scheduler, ALongRunRunsNextAtTheFirstTickAfterItEnds) {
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
    // The ticks of 10 s and 15 s are dropped; nothing runs at once.
    ASSERT_TRUE(eventually([&] { return ticks.count() == 1; }));
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(ticks.count(), 1u);
    ASSERT_TRUE(settled(*clock));
    clock->advance(3s);
    ASSERT_TRUE(eventually([&] { return ticks.count() == 2; }));
    EXPECT_EQ(ticks.get(), (Times{5s, 20s}));
}

// Stopping a timer is a flag: cancel returns while the run goes on, and no run
// starts after it.
TEST(Scheduler, CancelNeverWaitsForTheRunningWorkAndEndsIt) {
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
    EXPECT_EQ(cancelled.wait_for(5s), std::future_status::ready) << "waited for the work";
    EXPECT_FALSE(finished.load());
    release.set_value();
    ASSERT_TRUE(eventually([&] { return finished.load(); }));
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
    ASSERT_TRUE(settled(*clock));
    clock->advance(1s);
    ASSERT_TRUE(eventually([&] { return runs.load() == 2; }));
}

using testutil::Gate;

// Every way a cancel can meet its work, for work on the scheduler's thread and
// work it posts to a worker. A cancel returns at once, or once the run under
// way has ended (never waiting for a gap between runs), and no run starts
// after it returned.
TEST(Scheduler, CancelReturnsAtOnceAndNothingRunsAfterIt) {
    enum class When { Idle, Running, Overrunning, FromInside, SequenceBusy };
    struct Row {
        const char* name;
        bool periodic;
        When when;
        int runs;  // runs in all, cancel included
    };
    const std::vector<Row> rows = {
        {"one-shot, not yet due", false, When::Idle, 0},
        {"one-shot, running", false, When::Running, 1},
        {"one-shot, outlasting a period of the clock", false, When::Overrunning, 1},
        {"one-shot, cancelled from inside", false, When::FromInside, 1},
        {"one-shot, due while its sequence is busy", false, When::SequenceBusy, 0},
        {"periodic, not yet due", true, When::Idle, 0},
        {"periodic, running", true, When::Running, 1},
        {"periodic, every run outlasting its period", true, When::Overrunning, 1},
        {"periodic, cancelled from inside", true, When::FromInside, 1},
        {"periodic, due while its sequence is busy", true, When::SequenceBusy, 0},
    };
    for (const bool onWorker : {false, true}) {
        for (const auto& row : rows) {
            SCOPED_TRACE(std::string(onWorker ? "on a worker: " : "on the scheduler: ") + row.name);
            auto clock = std::make_shared<SimClock>();
            Scheduler s(clock);
            Worker w("prueba");
            std::atomic<int> runs{0};
            Gate inRun, busy;
            std::mutex hmu;
            Scheduler::Handle h;
            auto work = [&] {
                const int n = ++runs;
                // Each run ends after the next tick is due: the timer never
                // finds a gap between runs.
                if (row.when == When::Overrunning) clock->advance(1600ms);
                if ((row.when == When::Running || row.when == When::Overrunning) && n == 1) inRun.pass();
                if (row.when == When::FromInside) {
                    std::lock_guard lk(hmu);
                    h.cancel();
                }
            };
            {
                std::lock_guard lk(hmu);
                if (onWorker) {
                    h = row.periodic ? s.every(1s, w, work) : s.after(1s, w, work);
                } else {
                    h = row.periodic ? s.every(1s, work) : s.after(1s, work);
                }
            }
            Scheduler::Handle blocker;
            // A failed row lets its work go before the handles wait for it.
            struct Release {
                Gate& a;
                Gate& b;
                ~Release() {
                    a.release();
                    b.release();
                }
            } release{inRun, busy};
            if (row.when == When::SequenceBusy) {
                // The sequence is busy when the work falls due.
                if (onWorker) {
                    ASSERT_TRUE(w.post([&] { busy.pass(); }));
                } else {
                    blocker = s.after(500ms, [&] { busy.pass(); });
                }
                clock->advance(onWorker ? 0s : 500ms);
                ASSERT_TRUE(busy.awaitReached());
            }
            auto cancel = [&] {
                return std::async(std::launch::async, [&] {
                    std::lock_guard lk(hmu);
                    h.cancel();
                });
            };
            switch (row.when) {
            case When::Idle: {
                auto done = cancel();
                ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
                break;
            }
            case When::Running:
            case When::Overrunning: {
                clock->advance(1s);
                ASSERT_TRUE(inRun.awaitReached());
                auto done = cancel();
                EXPECT_EQ(done.wait_for(5s), std::future_status::ready) << "waited for the run under way";
                inRun.release();
                break;
            }
            case When::FromInside:
                clock->advance(1s);
                ASSERT_TRUE(eventually([&] { return runs.load() == 1; }));
                break;
            case When::SequenceBusy: {
                clock->advance(1s);
                // Handed to the busy sequence by now, or about to be.
                std::this_thread::sleep_for(20ms);
                auto done = cancel();
                EXPECT_EQ(done.wait_for(5s), std::future_status::ready) << "waited for the busy sequence";
                busy.release();
                break;
            }
            }
            EXPECT_FALSE(h);
            for (int i = 0; i < 5; ++i) {
                clock->advance(1s);
                std::this_thread::sleep_for(5ms);
            }
            w.post([] {});
            w.stop();
            EXPECT_EQ(runs.load(), row.runs);
        }
    }
}

// A scheduler that stops drops its timers; a run already on a worker goes on,
// a cancel does not wait for it, and no run starts after.
TEST(Scheduler, AfterStopACancelNeitherWaitsNorLetsAnotherRunStart) {
    auto clock = std::make_shared<SimClock>();
    Scheduler s(clock);
    Worker w("prueba");
    Gate gate;
    std::atomic<int> runs{0};
    auto h = s.every(1s, w, [&] {
        ++runs;
        gate.pass();
    });
    clock->advance(1s);
    ASSERT_TRUE(gate.awaitReached());
    s.stop();
    auto done = std::async(std::launch::async, [&] { h.cancel(); });
    EXPECT_EQ(done.wait_for(5s), std::future_status::ready) << "waited for the run on the worker";
    gate.release();
    w.stop();
    clock->advance(5s);
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(runs.load(), 1);
}

// The timer only posts to the worker: while a run waits there (behind other
// work, or in a slow spooler call), the ticks post nothing more, and the next
// run comes at the first tick after the slow one ended.
TEST(Scheduler, WorkOnAWorkerIsCoalescedAndAnOverrunDelaysOnlyItsNextRun) {
    auto clock = std::make_shared<SimClock>();
    Scheduler s(clock);
    Worker w("prueba", clock);
    Runs passes(*clock), others(*clock);
    Gate slow;
    std::atomic<int> n{0};
    auto h = s.every(5s, w, [&] {
        passes.mark();
        if (++n == 1) slow.pass();
    });
    // Other timers go on while the pass is held up.
    auto o = s.every(1s, [&] { others.mark(); });
    clock->advance(5s);
    ASSERT_TRUE(slow.awaitReached());
    ASSERT_TRUE(eventually([&] { return others.count() == 1; }));
    for (int i = 0; i < 12; ++i) {  // 6 s to 17 s: the ticks of 10 s and 15 s find the pass running
        ASSERT_TRUE(clock->awaitWaiters(1));
        clock->advance(1s);
        ASSERT_TRUE(eventually([&] { return others.count() == size_t(2 + i); }));
    }
    slow.release();
    ASSERT_TRUE(settled(*clock, &w));
    EXPECT_EQ(passes.count(), 1u) << "a dropped tick ran late";
    clock->advance(3s);
    ASSERT_TRUE(eventually([&] { return passes.count() == 2; }));
    EXPECT_EQ(passes.get(), (Times{5s, 20s}));
}

// wanted is asked at every tick; only a yes posts a run.
TEST(Scheduler, WantedDecidesWhichTicksPost) {
    auto clock = std::make_shared<SimClock>();
    Scheduler s(clock);
    Worker w("prueba", clock);
    Runs runs(*clock);
    std::atomic<int> asked{0};
    auto h = s.every(
        1s, w, [&] { runs.mark(); }, "prueba", [&] { return ++asked % 2 == 0; });
    for (int i = 1; i <= 4; ++i) {
        ASSERT_TRUE(settled(*clock, &w));
        clock->advance(1s);
        ASSERT_TRUE(eventually([&] { return asked.load() == i && runs.count() == size_t(i / 2); }));
    }
    EXPECT_EQ(runs.get(), (Times{2s, 4s}));
}

// What throws is logged with what the work was doing, once per piece of work,
// and the timers go on.
TEST(Scheduler, WorkThatThrowsIsLoggedOnce) {
    struct Sink : LogSink {
        std::mutex mu;
        std::vector<std::string> lines;
        void write(std::string_view e) override {
            std::lock_guard lk(mu);
            lines.emplace_back(e.substr(e.find(' ', e.find(' ') + 1) + 1));  // without the date
        }
        std::vector<std::string> get() {
            std::lock_guard lk(mu);
            return lines;
        }
    };
    auto sink = std::make_shared<Sink>();
    auto clock = std::make_shared<SimClock>();
    Scheduler s(clock, std::make_shared<Logger>(std::vector<std::shared_ptr<LogSink>>{sink}));
    Worker w("prueba", clock);
    std::atomic<int> here{0}, there{0}, asked{0};
    auto a = s.every(1s, [&] {
        ++here;
        throw std::runtime_error("índice fuera de rango");
    }, "la limpieza");
    auto b = s.every(
        1s, w,
        [&] {
            ++there;
            throw 7;
        },
        "la revisión de las colas");
    auto c = s.every(
        1s, w, [] {}, "la decisión",
        [&]() -> bool {
            ++asked;
            throw std::logic_error("sin datos");
        });
    for (int i = 1; i <= 3; ++i) {
        ASSERT_TRUE(settled(*clock, &w));
        clock->advance(1s);
        ASSERT_TRUE(eventually([&] { return here.load() == i && there.load() == i && asked.load() == i; }));
    }
    std::this_thread::sleep_for(20ms);
    auto lines = sink->get();
    std::sort(lines.begin(), lines.end());
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "error interno: la decisión: sin datos\n",
                         "error interno: la limpieza: índice fuera de rango\n",
                         "error interno: la revisión de las colas: excepción desconocida\n",
                     }));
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
