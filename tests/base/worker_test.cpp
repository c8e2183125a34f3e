// The serial worker: order, one thread, what close and stop do with the tasks
// queued and the one running, and a stop limit on the simulated clock.
#include "base/worker.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <stdexcept>
#include <string>
#include <vector>

#include "testutil.h"

namespace velmora::base {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

using testutil::Gate;

// Notes its name when it is destroyed unrun.
struct Dropped {
    std::vector<std::string>* log;
    std::string name;
    bool ran = false;
    ~Dropped() {
        if (!ran) log->push_back("dropped " + name);
    }
};

TEST(Worker, RunsTasksInOrderOneAtATimeOnOneThread) {
    Worker w("menu");
    EXPECT_FALSE(w.onWorkerThread());
    std::mutex m;
    std::vector<int> order;
    std::vector<std::thread::id> threads;
    int inside = 0;
    int most = 0;
    auto done = std::make_shared<std::promise<void>>();
    auto allRan = done->get_future();
    for (int i = 0; i < 50; ++i) {
        ASSERT_TRUE(w.post([&, i, done] {
            {
                std::lock_guard lk(m);
                most = std::max(most, ++inside);
                order.push_back(i);
                threads.push_back(std::this_thread::get_id());
                EXPECT_TRUE(w.onWorkerThread());
            }
            std::this_thread::yield();
            std::lock_guard lk(m);
            --inside;
            if (i == 49) done->set_value();
        }));
    }
    ASSERT_EQ(allRan.wait_for(10s), std::future_status::ready);
    w.stop();
    ASSERT_EQ(order.size(), 50u);
    for (int i = 0; i < 50; ++i) EXPECT_EQ(order[static_cast<size_t>(i)], i);
    EXPECT_EQ(most, 1);
    for (auto id : threads) EXPECT_EQ(id, threads.front());
    EXPECT_NE(threads.front(), std::this_thread::get_id());
}

TEST(Worker, CloseDropsTheQueuedTasksAndLetsTheRunningOneEnd) {
    Worker w("menu");
    Gate gate;
    std::vector<std::string> log;  // the running task writes only after close returned
    std::promise<void> firstEnded;
    ASSERT_TRUE(w.post([&] {
        gate.pass();
        log.push_back("ran first");
        firstEnded.set_value();
    }));
    ASSERT_TRUE(gate.awaitReached());
    for (const char* name : {"second", "third"}) {
        auto d = std::make_shared<Dropped>(&log, name);
        ASSERT_TRUE(w.post([d] { d->ran = true; }));
    }
    w.close();
    EXPECT_THAT(log, ElementsAre("dropped second", "dropped third"));
    auto late = std::make_shared<Dropped>(&log, "late");
    EXPECT_FALSE(w.post([late] { late->ran = true; }));
    late.reset();
    EXPECT_THAT(log, ElementsAre("dropped second", "dropped third", "dropped late"));
    gate.release();
    ASSERT_EQ(firstEnded.get_future().wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(w.stop(SteadyClock::now() + 10s));
    EXPECT_THAT(log, ElementsAre("dropped second", "dropped third", "dropped late", "ran first"));
}

TEST(Worker, StopWaitsUntilItsDeadlineOnTheWorkersClock) {
    auto clock = std::make_shared<SimClock>();
    auto w = std::make_unique<Worker>("menu", clock);
    auto gate = std::make_shared<Gate>();  // the task outlives the test
    ASSERT_TRUE(w->post([gate] { gate->pass(); }));
    ASSERT_TRUE(gate->awaitReached());
    auto stopped = std::async(std::launch::async, [&] { return w->stop(clock->now() + 5s); });
    ASSERT_TRUE(clock->awaitWaiters(1));
    clock->advance(4999ms);
    EXPECT_EQ(stopped.wait_for(20ms), std::future_status::timeout);
    clock->advance(1ms);
    ASSERT_EQ(stopped.wait_for(10s), std::future_status::ready);
    EXPECT_FALSE(stopped.get()) << "the task still runs";
    // Left running, the task may outlive the worker it came from.
    w.reset();
    gate->release();
}

TEST(Worker, StopWithoutTasksAndATaskThatDropsItsWorker) {
    {
        Worker idle("menu");
        EXPECT_TRUE(idle.stop(SteadyClock::now()));
        EXPECT_FALSE(idle.post([] {}));
    }
    auto w = std::make_shared<Worker>("menu");
    auto done = std::make_shared<std::promise<void>>();
    auto ended = done->get_future();
    auto holder = std::make_shared<std::shared_ptr<Worker>>(w);
    w.reset();
    // The task holds the worker's last owner and lets go of it on the worker.
    ASSERT_TRUE((*holder)->post([holder, done] {
        holder->reset();
        done->set_value();
    }));
    ASSERT_EQ(ended.wait_for(10s), std::future_status::ready);
}

// A worker used now and then holds no thread in between: the thread ends
// after idleEnd without tasks and the next task starts another.
TEST(Worker, TheThreadEndsWhenIdleAndTheNextTaskStartsAnother) {
    auto clock = std::make_shared<SimClock>();
    Worker w("update", clock, WorkerOptions{.logger = nullptr, .idleEnd = 30s});
    EXPECT_FALSE(w.hasThread());
    std::promise<void> first;
    ASSERT_TRUE(w.post([&] { first.set_value(); }));
    ASSERT_EQ(first.get_future().wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(w.hasThread());
    ASSERT_TRUE(clock->awaitWaiters(1));
    clock->advance(29s);
    std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(w.hasThread()) << "ended before its idle time";
    clock->advance(1s);
    for (int i = 0; i < 5000 && w.hasThread(); ++i) std::this_thread::sleep_for(1ms);
    EXPECT_FALSE(w.hasThread());
    std::promise<bool> second;
    ASSERT_TRUE(w.post([&] { second.set_value(w.onWorkerThread()); }));
    auto onIt = second.get_future();
    ASSERT_EQ(onIt.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(onIt.get());
    w.stop();
    EXPECT_FALSE(w.hasThread());
}

// What a task throws is logged with what it was doing, and the next task runs.
TEST(Worker, ATaskThatThrowsIsLoggedAndTheWorkerGoesOn) {
    struct Sink : LogSink {
        std::mutex mu;
        std::vector<std::string> lines;
        void write(std::string_view e) override {
            std::lock_guard lk(mu);
            lines.emplace_back(e.substr(e.find(' ', e.find(' ') + 1) + 1));  // without the date
        }
    };
    auto sink = std::make_shared<Sink>();
    Worker w("menu", systemClock(),
             WorkerOptions{.logger = std::make_shared<Logger>(std::vector<std::shared_ptr<LogSink>>{sink})});
    std::promise<void> after;
    ASSERT_TRUE(w.post([] { throw std::runtime_error("sin papel"); }, "la prueba de impresión"));
    ASSERT_TRUE(w.post([] { throw 1; }));
    ASSERT_TRUE(w.post([&] { after.set_value(); }));
    ASSERT_EQ(after.get_future().wait_for(10s), std::future_status::ready);
    w.stop();
    EXPECT_THAT(sink->lines, ElementsAre("error interno: la prueba de impresión: sin papel\n",
                                         "error interno: una tarea de \"menu\": excepción desconocida\n"));
}

}  // namespace
}  // namespace velmora::base
