// Cooperative running: the same choices give the same order, time jumps only
// when every thread waits, a lock held by a waiting thread passes the turn,
// and a killed group's threads never run again.
#include "base/coop.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "base/worker.h"

namespace velmora::base {
namespace {

using namespace std::chrono_literals;

const auto kStart = SteadyClock::time_point{} + 1000h;

// Three sequences each appending its letter at 1 s, 2 s and 3 s; the order
// of the letters within one second is the runtime's choice.
std::string interleaving(uint64_t seed) {
    std::mt19937_64 rng(seed);
    coop::Runtime rt([&](size_t n) { return static_cast<size_t>(rng() % n); }, kStart,
                     std::chrono::system_clock::time_point{});
    rt.enter("main");
    std::string out;
    Mutex mu;
    {
        std::vector<std::unique_ptr<Worker>> ws;
        for (char c : std::string("abc")) {
            ws.push_back(std::make_unique<Worker>(std::string(1, c)));
            ws.back()->post([&, c] {
                for (int i = 1; i <= 3; ++i) {
                    Mutex m;
                    std::condition_variable cv;
                    MutexLock lk(m);
                    (void)systemClock()->waitUntil(lk.native(), cv, kStart + std::chrono::seconds(i),
                                                   [] { return false; });
                    MutexLock g(mu);
                    out += c;
                    out += std::to_string(i);
                }
            });
        }
        rt.sleepUntil(kStart + 10s);
        EXPECT_EQ(systemClock()->now(), kStart + 10s);
        for (auto& w : ws) w->stop();
    }
    return out;
}

TEST(Coop, TheSameSeedGivesTheSameOrderAndTimeOnlyJumps) {
    const auto once = interleaving(7);
    EXPECT_EQ(once, interleaving(7));
    EXPECT_EQ(once.size(), 18u);
    // Every second's three letters come before the next second's.
    for (size_t i = 0; i < once.size(); i += 2) EXPECT_EQ(once[i + 1] - '0', static_cast<int>(i / 6) + 1) << once;
    bool differs = false;
    for (uint64_t s = 1; s < 20 && !differs; ++s) differs = interleaving(s) != once;
    EXPECT_TRUE(differs) << "the seed never changed the order";
}

TEST(Coop, ALockHeldAcrossAWaitPassesTheTurnAndAKilledGroupNeverRuns) {
    // Outlives the killed thread parked in it.
    static auto& rt = *new coop::Runtime([](size_t) { return size_t{0}; }, kStart, std::chrono::system_clock::time_point{});
    rt.enter("main");
    Mutex shared;
    std::string out;
    auto holder = std::make_unique<Worker>("holder");
    auto taker = std::make_unique<Worker>("taker");
    holder->post([&] {
        MutexLock lk(shared);
        Mutex m;
        std::condition_variable cv;
        MutexLock w(m);
        (void)systemClock()->waitUntil(w.native(), cv, kStart + 5s, [] { return false; });
        out += "h";
    });
    rt.sleepUntil(kStart + 1s);
    taker->post([&] {
        MutexLock lk(shared);
        out += "t";
    });
    rt.sleepUntil(kStart + 2s);
    EXPECT_EQ(out, "");  // the taker waits for the lock, time goes on
    rt.sleepUntil(kStart + 6s);
    EXPECT_EQ(out, "ht");
    holder->stop();
    taker->stop();

    // A killed group: its thread waits for ever, and nothing it would do
    // later happens.
    const int g = rt.newGroup();
    rt.setGroup(g);
    static auto* doomed = new Worker("doomed");  // left to the dead thread
    doomed->post([&] {
        Mutex m;
        std::condition_variable cv;
        MutexLock lk(m);
        (void)systemClock()->waitUntil(lk.native(), cv, kStart + 8s, [] { return false; });
        out += "x";
    });
    rt.setGroup(0);
    rt.sleepUntil(kStart + 7s);
    rt.kill(g);
    rt.sleepUntil(kStart + 20s);
    EXPECT_EQ(out, "ht");
    rt.leave();
}

}  // namespace
}  // namespace velmora::base
