// The dialogs' processes waited for by the headless facility's poll: the
// answer comes on the loop's thread, and a quit ends the dialogs still open.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <future>
#include <thread>

#include "base/scheduler.h"
#include "standin.h"
#include "tray/dialogs.h"
#include "tray/facility.h"
#include "tray/tray.h"
#include "tray_fakes.h"

namespace velmora::tray {
namespace {

using namespace std::chrono_literals;
using testing::StandIn;

void withDisplay() {
    testutil::setEnv("DISPLAY", ":velmora-test");
    testutil::unsetEnv("WAYLAND_DISPLAY");
}

// Something a callback hands to the test thread.
template <typename T>
struct Got {
    std::promise<T> p;
    std::future<T> f = p.get_future();
    std::atomic<int> calls{0};
    void set(T v) {
        if (++calls == 1) p.set_value(std::move(v));
    }
    T get() { return f.wait_for(10s) == std::future_status::ready ? f.get() : T{}; }
};

TEST(DialogLoop, AnswersComeOnTheLoopThread) {
    StandIn z("zenity");
    withDisplay();
    auto f = newFacility();
    std::promise<std::thread::id> ready;
    auto loop = std::async(std::launch::async, [&] {
        return f->Run([&] { ready.set_value(std::this_thread::get_id()); }, [] {});
    });
    auto readyF = ready.get_future();
    ASSERT_EQ(readyF.wait_for(10s), std::future_status::ready);
    const std::thread::id loopThread = readyF.get();
    systemDialogs d(f);

    struct Case {
        const char* name;
        std::string out;
        int exit;
        std::string text;
        bool ok;
    } cases[] = {
        {"typed", "abc-123\n", 0, "abc-123", true},
        {"cancelled", "", 1, "", false},
        {"only blanks", "  \n", 0, "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        z.answer(c.out, c.exit);
        Got<std::pair<std::thread::id, std::pair<std::string, bool>>> got;
        d.Prompt("Vincular esta PC", "Escribí el código", "", [&](std::string text, bool ok) {
            got.set({std::this_thread::get_id(), {std::move(text), ok}});
        });
        auto [where, answer] = got.get();
        EXPECT_EQ(where, loopThread);
        EXPECT_EQ(answer, std::make_pair(c.text, c.ok));
    }
    z.answer("", 0);
    Got<bool> yes;
    d.Confirm("Desvincular esta PC", "¿Seguimos?", [&](bool y) { yes.set(y); });
    EXPECT_TRUE(yes.get());

    f->Quit();
    ASSERT_EQ(loop.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(loop.get().has_value());
    // Once the loop has ended a dialog is answered at once, as not shown.
    bool answered = false;
    d.Confirm("t", "m", [&](bool y) { answered = !y; });
    EXPECT_TRUE(answered);
}

// A quit while a question, the pairing prompt and a notice are open: Run
// returns soon, every dialog's process is gone, and each waiting caller gets
// its false or cancel once.
TEST(DialogLoop, QuitClosesTheDialogsStillOpen) {
    StandIn z("zenity");
    withDisplay();
    z.hold(60);
    auto sink = std::make_shared<testing::MemorySink>();
    Options o;
    o.Logger = std::make_shared<base::Logger>(std::vector<std::shared_ptr<base::LogSink>>{sink});
    std::promise<std::shared_ptr<Tray>> ready;
    o.OnReady = [&](std::shared_ptr<Tray> t) { ready.set_value(std::move(t)); };
    Deps deps;
    deps.facility = newFacility();
    auto loop = std::async(std::launch::async, [&] { return run(o, deps); });
    auto readyF = ready.get_future();
    ASSERT_EQ(readyF.wait_for(10s), std::future_status::ready);
    auto tray = readyF.get();

    Got<bool> asked;
    Got<std::pair<std::string, bool>> code;
    tray->AskAsync("Hay una versión nueva", "¿Actualizar ahora?", [&](bool yes) { asked.set(yes); });
    tray->AskPairingCodeAsync([&](std::string c, bool ok) { code.set({std::move(c), ok}); });
    tray->Info("Prueba enviada", "Se mandó un ticket de prueba.");
    for (int i = 0; i < 1000 && z.pids().size() < 3; ++i) std::this_thread::sleep_for(10ms);
    const auto pids = z.pids();
    ASSERT_EQ(pids.size(), 3u);

    const auto quitAt = std::chrono::steady_clock::now();
    tray->Quit();
    ASSERT_EQ(loop.wait_for(10s), std::future_status::ready);
    EXPECT_LT(std::chrono::steady_clock::now() - quitAt, 5s);
    EXPECT_TRUE(loop.get().has_value());
    EXPECT_EQ(asked.get(), false);
    EXPECT_EQ(code.get(), std::make_pair(std::string(), false));
    EXPECT_EQ(asked.calls.load(), 1);
    EXPECT_EQ(code.calls.load(), 1);
    for (long pid : pids) {
        errno = 0;
        EXPECT_EQ(::kill(static_cast<pid_t>(pid), 0), -1) << pid << " is still there";
        EXPECT_EQ(errno, ESRCH);
    }
}

bool gone(long pid) {
    errno = 0;
    return ::kill(static_cast<pid_t>(pid), 0) == -1 && errno == ESRCH;
}

// The agent's end closes the dialogs on its deadline: on the loop's thread (a
// session's end) at once, the loop going on; from another thread it leaves
// them to the loop's end; after the loop there is nothing left. Either way no
// dialog opens afterwards and each caller hears once.
TEST(DialogLoop, TheAgentsEndClosesTheDialogsByItsDeadline) {
    enum class Where { loopThread, otherThread, afterTheLoop };
    const struct {
        const char* name;
        Where where;
    } cases[] = {
        {"on the loop's thread", Where::loopThread},
        {"from another thread", Where::otherThread},
        {"after the loop ended", Where::afterTheLoop},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StandIn z("zenity");
        withDisplay();
        z.hold(60);
        auto f = newFacility();
        std::promise<std::thread::id> ready;
        auto loop = std::async(std::launch::async, [&] {
            return f->Run([&] { ready.set_value(std::this_thread::get_id()); }, [] {});
        });
        auto readyF = ready.get_future();
        ASSERT_EQ(readyF.wait_for(10s), std::future_status::ready);
        const std::thread::id loopThread = readyF.get();
        systemDialogs d(f);
        Got<bool> asked;
        Got<std::pair<std::string, bool>> code;
        d.Confirm("Desvincular esta PC", "¿Seguimos?", [&](bool y) { asked.set(y); });
        d.Prompt("Vincular esta PC", "Escribí el código", "", [&](std::string t, bool ok) { code.set({t, ok}); });
        for (int i = 0; i < 1000 && z.pids().size() < 2; ++i) std::this_thread::sleep_for(10ms);
        const auto pids = z.pids();
        ASSERT_EQ(pids.size(), 2u);

        const auto deadline = base::SteadyClock::now() + 3s;
        if (c.where == Where::loopThread) {
            Got<bool> ended;
            f->post([&] { ended.set(f->EndDialogs(deadline)); });
            EXPECT_TRUE(ended.get());
            EXPECT_LT(base::SteadyClock::now(), deadline);
            for (long pid : pids) EXPECT_TRUE(gone(pid)) << pid;
            // The loop goes on.
            Got<std::thread::id> where;
            f->post([&] { where.set(std::this_thread::get_id()); });
            EXPECT_EQ(where.get(), loopThread);
        } else if (c.where == Where::otherThread) {
            EXPECT_TRUE(f->EndDialogs(deadline));
            for (long pid : pids) EXPECT_FALSE(gone(pid)) << pid << ": the loop's to end";
        } else {
            f->Quit();
            ASSERT_EQ(loop.wait_for(10s), std::future_status::ready);
            EXPECT_TRUE(f->EndDialogs(deadline));
        }
        // No dialog opens after the end began.
        Got<bool> later;
        d.Confirm("t", "m", [&](bool y) { later.set(!y); });
        EXPECT_TRUE(later.get());
        EXPECT_EQ(z.pids().size(), 2u);

        f->Quit();
        ASSERT_EQ(loop.wait_for(10s), std::future_status::ready);
        EXPECT_LT(base::SteadyClock::now(), deadline);
        for (long pid : pids) EXPECT_TRUE(gone(pid)) << pid;
        EXPECT_EQ(asked.get(), false);
        EXPECT_EQ(code.get(), std::make_pair(std::string(), false));
        EXPECT_EQ(asked.calls.load(), 1);
        EXPECT_EQ(code.calls.load(), 1);
    }
}

// The loop is a sequence like any worker: a timer posts to it and runs there,
// and a cancelled one never does.
TEST(DialogLoop, TimersPostToTheLoop) {
    auto f = newFacility();
    std::promise<std::thread::id> ready;
    auto loop = std::async(std::launch::async, [&] {
        return f->Run([&] { ready.set_value(std::this_thread::get_id()); }, [] {});
    });
    auto readyF = ready.get_future();
    ASSERT_EQ(readyF.wait_for(10s), std::future_status::ready);
    const std::thread::id loopThread = readyF.get();
    base::Scheduler timers;
    Got<std::thread::id> once;
    std::atomic<int> ticks{0};
    Got<std::thread::id> tenth;
    std::atomic<bool> cancelledRan{false};
    auto a = timers.after(20ms, *f, [&] { once.set(std::this_thread::get_id()); }, "una vez");
    auto b = timers.every(5ms, *f, [&] {
        if (++ticks == 10) tenth.set(std::this_thread::get_id());
    });
    auto c = timers.after(50ms, *f, [&] { cancelledRan = true; });
    c.cancel();
    EXPECT_EQ(once.get(), loopThread);
    EXPECT_EQ(tenth.get(), loopThread);
    b.cancel();
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(cancelledRan.load());
    f->Quit();
    ASSERT_EQ(loop.wait_for(10s), std::future_status::ready);
}

}  // namespace
}  // namespace velmora::tray
