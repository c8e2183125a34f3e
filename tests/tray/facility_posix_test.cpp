// The headless facility of the native build: it quits on SIGINT or SIGTERM as on
// Quit, running the exit callback once, and gives the signals back afterwards.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <future>

#include "tray/facility.h"

namespace velmora::tray {
namespace {

using namespace std::chrono_literals;

struct Running {
    std::shared_ptr<Facility> f = newFacility();
    std::atomic<int> exits{0};
    std::promise<void> ready;
    std::future<base::Result<void>> loop;

    void start() {
        auto readyFuture = ready.get_future();
        loop = std::async(std::launch::async, [this] {
            return f->Run([this] { ready.set_value(); }, [this] { ++exits; });
        });
        ASSERT_EQ(readyFuture.wait_for(10s), std::future_status::ready);
    }
    void ended() {
        ASSERT_EQ(loop.wait_for(10s), std::future_status::ready);
        EXPECT_TRUE(loop.get().has_value());
    }
};

void (*handlerOf(int sig))(int) {
    struct sigaction sa {};
    sigaction(sig, nullptr, &sa);
    return sa.sa_handler;
}

TEST(FacilityPosix, SignalQuitsOnceAndIsGivenBack) {
    for (int sig : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(sig);
        auto before = handlerOf(sig);
        auto beforeInt = handlerOf(SIGINT);
        auto beforeTerm = handlerOf(SIGTERM);
        Running r;
        r.start();
        ASSERT_NE(handlerOf(sig), before);
        ASSERT_EQ(::kill(::getpid(), sig), 0);
        r.ended();
        EXPECT_EQ(r.exits.load(), 1);
        r.f->Quit();
        EXPECT_EQ(r.exits.load(), 1);
        EXPECT_EQ(handlerOf(SIGINT), beforeInt);
        EXPECT_EQ(handlerOf(SIGTERM), beforeTerm);
    }
}

TEST(FacilityPosix, QuitFromOtherThreadsRunsExitOnce) {
    Running r;
    r.start();
    auto a = std::async(std::launch::async, [&] { r.f->Quit(); });
    auto b = std::async(std::launch::async, [&] { r.f->Quit(); });
    a.get();
    b.get();
    r.ended();
    EXPECT_EQ(r.exits.load(), 1);
}

TEST(FacilityPosix, QuitBeforeRun) {
    auto f = newFacility();
    int exits = 0;
    f->Quit();
    auto r = f->Run([] { ADD_FAILURE() << "no ready callback after a quit"; }, [&] { ++exits; });
    EXPECT_TRUE(r.has_value());
    EXPECT_EQ(exits, 1);
}

TEST(FacilityPosix, ClicksEndWithTheLoop) {
    Running r;
    MenuItem* item = r.f->AddItem("Salir", "");
    r.start();
    auto waiter = std::async(std::launch::async, [&] { return item->Clicked().wait(); });
    r.f->Quit();
    ASSERT_EQ(waiter.wait_for(10s), std::future_status::ready);
    EXPECT_FALSE(waiter.get());
    r.ended();
}

}  // namespace
}  // namespace velmora::tray
