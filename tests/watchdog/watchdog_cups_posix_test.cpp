// The watchdog over the real CUPS backend, in the private CUPS server of the
// printing tests: a job of ours waits in a stopped queue, is deleted and printed
// once more, and reaches the socket printer once when the queue starts again.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <random>
#include <thread>

#include "api/client.h"
#include "printing/testenv.h"
#include "watchdog/fakes.h"
#include "watchdog/watchdog.h"

namespace velmora::watchdog {
namespace {

using namespace std::chrono_literals;
using namespace testing;

std::string randomJobID() {
    std::random_device rd;
    char buf[16];
    std::snprintf(buf, sizeof buf, "%08x", static_cast<unsigned>(rd()));
    return std::string(buf) + "-4d2e-9a1c-cups";
}

std::vector<QueueJob> ours(printing::Inspector& inspector, const std::string& queue, const std::string& document) {
    std::vector<QueueJob> out;
    auto jobs = inspector.QueueJobs(queue);
    EXPECT_TRUE(jobs) << jobs.error().message();
    if (!jobs) return out;
    for (const auto& j : *jobs) {
        if (j.Document == document) out.push_back(j);
    }
    return out;
}

TEST(WatchdogOverCups, StuckJobInAStoppedQueueIsDeletedAndPrintedOnceMore) {
    auto env = testenv::PrinterEnv::fromEnvironment();
    if (!env) GTEST_SKIP() << "no printing test environment (scripts/testenv; CTest starts it)";
    const std::string queue = "Cocina";
    ASSERT_TRUE(env->setQueueEnabled(queue, false));
    struct Restart {
        const testenv::PrinterEnv& env;
        bool armed = true;
        ~Restart() {
            if (armed) env.setQueueEnabled("Cocina", true);
        }
    } restart{*env};

    auto backend = printing::systemBackend();
    auto* inspector = dynamic_cast<printing::Inspector*>(backend.get());
    ASSERT_NE(inspector, nullptr);
    // The real clock, moved on by the test instead of waiting.
    auto timing = std::make_shared<AheadClock>();
    std::atomic<int64_t>& ahead = timing->ahead;
    auto sink = std::make_shared<MemSink>();
    auto wd = New(backend, memLogger(sink), timing);
    ChangeFlag changed;
    changed.watch(*wd);

    const std::string id = randomJobID();
    const std::string doc = api::DocumentName(id);
    const std::string data = std::string("\x1b@\x1b!\x10", 5) + "Mesa 7 " + id + "\n" + std::string("\0\x1b" "d\x03", 4) +
                             std::string("\x1dV\x00", 3);
    const size_t from = env->outputSize(queue);

    wd->Track(id, queue, data);
    ASSERT_TRUE(printing::PrintAs(*backend, queue, doc, data));
    auto first = ours(*inspector, queue, doc);
    ASSERT_EQ(first.size(), 1u);
    EXPECT_TRUE(IsStuck(first[0], timing->wallNow())) << "status " << first[0].Status;

    ahead = 6;
    wd->Tick();
    EXPECT_EQ(sink->lines(), std::vector<std::string>{"vigilante: \"" + doc + "\" estaba trabado en \"Cocina\", se "
                                                      "borró y se reimprime"});
    auto second = ours(*inspector, queue, doc);
    ASSERT_EQ(second.size(), 1u);
    EXPECT_NE(second[0].ID, first[0].ID);

    // The reprint waits in the stopped queue too: it is left there and reported.
    ahead = 11;
    wd->Tick();
    EXPECT_EQ(sink->lines().size(), 1u);
    ASSERT_EQ(wd->Health().size(), 1u);
    EXPECT_EQ(wd->Health()[0].State, "stuck");
    EXPECT_FALSE(wd->Health()[0].Since.empty());
    EXPECT_TRUE(changed.take());
    EXPECT_EQ(ours(*inspector, queue, doc).size(), 1u);

    ASSERT_TRUE(env->setQueueEnabled(queue, true));
    restart.armed = false;
    EXPECT_EQ(env->waitOutput(queue, from, data.size()), data);
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!ours(*inspector, queue, doc).empty() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(ours(*inspector, queue, doc).empty());
    // Nothing of the deleted job follows.
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(env->output(queue).substr(from), data);

    ahead = 16;
    wd->Tick();
    EXPECT_EQ(wd->Health()[0].State, "ok");
    EXPECT_TRUE(changed.take());
}

}  // namespace
}  // namespace velmora::watchdog
