/*
 * Exercises the Context tree. Children made with withCancel, withTimeout, withDeadline or
 * withCancelUntilCommit end when cancelled, when their own or an inherited deadline passes, or
 * when an ancestor ends, never upwards. err() keeps the first reason, ErrCanceled or
 * ErrDeadlineExceeded, and a later deadline does not replace it. onCancel registrations run once
 * each, may use the context from inside, and their destruction waits for a callback running on
 * another thread. The last tests race cancels across threads and check that deadlines hold while
 * processScheduler is busy.
 */
#include "base/context.h"
#include "base/scheduler.h"
#include "base/signal.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

using namespace velmora::base;
using namespace std::chrono_literals;

namespace {

// True only when the context has ended with an error of the same identity as want; an unended
// context has no err(), giving false.
bool isErr(const Context& ctx, const Error& want) {
    auto err = ctx.err();
    return err && err->same(want);
}

}  // namespace

// Both the background context and a default-constructed one; a callback registered on either must
// not run.
TEST(Context, BackgroundNeverEnds) {
    for (const Context& ctx : {Context::background(), Context()}) {
        EXPECT_FALSE(ctx.done());
        EXPECT_FALSE(ctx.err());
        EXPECT_FALSE(ctx.deadline());
        EXPECT_FALSE(ctx.waitFor(1ms));
        bool called = false;
        auto reg = ctx.onCancel([&] { called = true; });
        EXPECT_FALSE(called);
    }
}

TEST(Context, CancelReachesEveryDescendantOnlyDownwards) {
    auto [parent, cancelParent] = Context::background().withCancel();
    auto [child, cancelChild] = parent.withCancel();
    auto [grandchild, cancelGrandchild] = child.withTimeout(1h);
    auto [sibling, cancelSibling] = parent.withCancel();

    cancelChild();
    EXPECT_TRUE(isErr(child, ErrCanceled));
    EXPECT_TRUE(isErr(grandchild, ErrCanceled));
    EXPECT_FALSE(parent.done());
    EXPECT_FALSE(sibling.done());

    cancelParent();
    cancelParent();  // harmless
    EXPECT_TRUE(isErr(parent, ErrCanceled));
    EXPECT_TRUE(isErr(sibling, ErrCanceled));
    // waitFor returns true when the context has ended, here at once with a zero wait.
    EXPECT_TRUE(parent.waitFor(0ms));

    // A child of an ended context starts ended, with the parent's reason.
    auto [late, cancelLate] = parent.withCancel();
    EXPECT_TRUE(isErr(late, ErrCanceled));
}

TEST(Context, ChildEndsAtParentsEarlierDeadline) {
    auto [parent, cancelParent] = Context::background().withTimeout(5ms);
    auto [child, cancelChild] = parent.withTimeout(1h);
    auto [plain, cancelPlain] = parent.withCancel();
    // A child's deadline is the earlier of its own and its parent's: the 1 h timeout is capped to
    // the parent's 5 ms, and a plain withCancel child inherits it.
    EXPECT_EQ(child.deadline(), parent.deadline());
    EXPECT_EQ(plain.deadline(), parent.deadline());

    // wait() blocks without a limit; it returns here only because the inherited 5 ms deadline
    // passes, so the reason is the deadline, not a cancel.
    child.wait();
    EXPECT_TRUE(isErr(child, ErrDeadlineExceeded));
    EXPECT_TRUE(isErr(parent, ErrDeadlineExceeded));
    plain.wait();
    EXPECT_TRUE(isErr(plain, ErrDeadlineExceeded));
}

TEST(Context, OwnDeadline) {
    auto [parent, cancelParent] = Context::background().withTimeout(1h);
    auto [child, cancelChild] = parent.withTimeout(2ms);
    // The own 2 ms deadline is earlier than the parent's 1 h, so it is kept and ends only the
    // child.
    EXPECT_LT(*child.deadline(), *parent.deadline());
    EXPECT_TRUE(child.waitFor(10s));
    EXPECT_TRUE(isErr(child, ErrDeadlineExceeded));
    EXPECT_FALSE(parent.done());

    // Already past: ended at once, no waiting.
    auto [past, cancelPast] = parent.withDeadline(SteadyClock::now() - 1s);
    EXPECT_TRUE(isErr(past, ErrDeadlineExceeded));

    // Cancelled before its deadline: the reason stays "cancelled".
    auto [early, cancelEarly] = parent.withTimeout(3ms);
    cancelEarly();
    EXPECT_TRUE(isErr(early, ErrCanceled));
    // Sleeping 10 ms on background carries the test past the 3 ms deadline, which must not
    // overwrite the earlier cancel reason.
    EXPECT_TRUE(sleepFor(Context::background(), 10ms));
    EXPECT_TRUE(isErr(early, ErrCanceled));
}

TEST(Context, HugeTimeoutDoesNotOverflow) {
    // now plus the maximum duration cannot be represented, yet the context must still read as not
    // ended.
    auto [ctx, cancel] = Context::background().withTimeout(SteadyClock::duration::max());
    EXPECT_FALSE(ctx.done());
    // A minimum, negative wait on an unended context returns false at once.
    EXPECT_FALSE(ctx.waitFor(SteadyClock::duration::min()));
    std::thread t([&, cancel = cancel] {
        std::this_thread::sleep_for(2ms);
        cancel();
    });
    // The maximum wait must still end when the other thread cancels after about 2 ms.
    EXPECT_TRUE(ctx.waitFor(SteadyClock::duration::max()));
    t.join();
}

TEST(Context, WaitWakesOnCancelFromAnotherThread) {
    auto [ctx, cancel] = Context::background().withCancel();
    std::thread t([cancel = cancel] {
        std::this_thread::sleep_for(2ms);
        cancel();
    });
    // sleepFor returns false when the context ends first, here after about 2 ms of a 10 s sleep.
    EXPECT_FALSE(sleepFor(ctx, 10s));
    t.join();
    EXPECT_TRUE(isErr(ctx, ErrCanceled));
}

TEST(Context, OnCancel) {
    auto [ctx, cancel] = Context::background().withCancel();
    int first = 0, dropped = 0, nested = 0;
    // The callback holds its own copy of the context and registers again from inside; since the
    // context has ended by then, the nested callback runs at once, giving nested == 1.
    auto reg = ctx.onCancel([&, ctx = ctx] {
        ++first;
        // Runs outside the context's lock: the context can be used from here.
        EXPECT_TRUE(ctx.done());
        auto again = ctx.onCancel([&] { ++nested; });
    });
    auto gone = ctx.onCancel([&] { ++dropped; });
    // Resetting a registration before the cancel drops its callback.
    gone.reset();
    // After the move this handle is empty, and destroying the one it moved into unregisters the
    // callback, so neither callback counted by dropped runs.
    CancelRegistration moved = ctx.onCancel([&] { ++dropped; });
    { CancelRegistration sink = std::move(moved); }

    cancel();
    // A second cancel runs no callback again, so first stays 1.
    cancel();
    EXPECT_EQ(first, 1);
    EXPECT_EQ(nested, 1);
    EXPECT_EQ(dropped, 0);

    // On an ended context the callback runs at once, on this thread.
    std::thread::id ranOn;
    auto late = ctx.onCancel([&] { ranOn = std::this_thread::get_id(); });
    EXPECT_EQ(ranOn, std::this_thread::get_id());
}

TEST(Context, RegistrationResetInsideItsOwnCallback) {
    auto [ctx, cancel] = Context::background().withCancel();
    CancelRegistration reg;
    int calls = 0;
    // reg is assigned the registration whose own callback resets reg; cancel runs it on this
    // thread.
    reg = ctx.onCancel([&] {
        ++calls;
        reg.reset();  // same thread: must not wait for itself
    });
    cancel();
    EXPECT_EQ(calls, 1);
}

TEST(Context, DestroyingRegistrationWaitsForRunningCallback) {
    auto [ctx, cancel] = Context::background().withCancel();
    std::atomic<bool> entered{false}, finished{false};
    auto reg = std::make_unique<CancelRegistration>(ctx.onCancel([&] {
        entered = true;
        std::this_thread::sleep_for(20ms);
        finished = true;
    }));
    std::thread t([cancel = cancel] { cancel(); });
    while (!entered) std::this_thread::yield();
    // Destroying the registration while its callback sleeps on thread t must block until it
    // returns, so finished is already true here.
    reg.reset();
    EXPECT_TRUE(finished);
    t.join();
}

TEST(Context, ConcurrentCancelRunsEachCallbackOnce) {
    auto [root, cancelRoot] = Context::background().withCancel();
    // ctx can end by its own cancel, its 1 ms deadline or the root's cancel; all three race here.
    auto [ctx, cancel] = root.withTimeout(1ms);
    std::atomic<int> calls{0};
    std::vector<CancelRegistration> regs;
    for (int i = 0; i < 20; ++i) regs.push_back(ctx.onCancel([&] { ++calls; }));

    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([&, i, cancel = cancel, cancelRoot = cancelRoot] {
            if (i % 2 == 0) cancel();
            else cancelRoot();
        });
    }
    // Registering while others cancel: each runs exactly once either way.
    for (int i = 0; i < 20; ++i) regs.push_back(ctx.onCancel([&] { ++calls; }));
    for (auto& t : threads) t.join();
    // Ensures ctx has ended before counting, since registrations may have come before any cancel
    // took effect.
    ctx.wait();
    // 20 callbacks registered before the race and 20 during it, each run exactly once: 40.
    EXPECT_EQ(calls.load(), 40);
}

TEST(Context, ManyShortLivedChildren) {
    auto [parent, cancelParent] = Context::background().withCancel();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, parent = parent] {
            for (int i = 0; i < 200; ++i) {
                // Every third child starts with a zero timeout and every second is cancelled; the
                // rest are destroyed with their 1 h deadline pending, all from four threads on one
                // parent.
                auto [child, cancelChild] = parent.withTimeout(i % 3 == 0 ? 0ms : 1h);
                if (i % 2 == 0) cancelChild();
            }
        });
    }
    for (auto& t : threads) t.join();
    cancelParent();
    EXPECT_TRUE(parent.done());
}

namespace velmora::base {
namespace {

TEST(Context, CommitSwitchesOffOnlyTheOwnCancel) {
    {
        auto [parent, cancelParent] = Context::background().withCancel();
        // commit() switches off this context's own cut; once committed, only an ancestor can end
        // it.
        auto [ctx, cut] = parent.withCancelUntilCommit();
        EXPECT_TRUE(ctx.commit());
        cut();
        EXPECT_FALSE(ctx.done());  // committed: the cut no longer applies
        cancelParent();
        EXPECT_TRUE(ctx.done());  // the parent still does
    }
    {
        auto [ctx, cut] = Context::background().withCancelUntilCommit();
        cut();
        EXPECT_TRUE(ctx.done());
        EXPECT_FALSE(ctx.commit());  // too late
    }
    {
        // Committed through a child made below it (a wrapper's own handle).
        auto [guarded, cut] = Context::background().withCancelUntilCommit();
        auto [child, cancelChild] = guarded.withTimeout(std::chrono::hours(1));
        // commit on a child made below the guarded context switches off guarded's cut, so neither
        // ends.
        EXPECT_TRUE(child.commit());
        cut();
        EXPECT_FALSE(guarded.done());
        EXPECT_FALSE(child.done());
    }
    {
        auto [ctx, cancel] = Context::background().withCancel();
        EXPECT_TRUE(ctx.commit());  // a plain child takes no commit
        cancel();
        EXPECT_TRUE(ctx.done());
    }
}

}  // namespace
}  // namespace velmora::base

namespace velmora::base {
namespace {

using namespace std::chrono_literals;

// A deadline holds for checks and waits even while the scheduler that runs
// deadline callbacks is busy: nothing waits on a timer thread to see it.
TEST(Context, DeadlineHoldsWhileTheSchedulerIsBusy) {
    std::promise<void> entered, release;
    auto released = release.get_future().share();
    // This task holds processScheduler until release is set, so no deadline callback can run
    // meanwhile.
    auto busy = processScheduler().after(0s, [&, released] {
        entered.set_value();
        released.wait();
    });
    entered.get_future().wait();
    // The 5 ms deadline must be seen by waitFor, done and err without waiting for the scheduler.
    auto [ctx, cancel] = Context::background().withTimeout(5ms);
    auto t0 = SteadyClock::now();
    EXPECT_TRUE(ctx.waitFor(10s));
    EXPECT_LT(SteadyClock::now() - t0, 5s);
    EXPECT_TRUE(ctx.done());
    EXPECT_TRUE(isErr(ctx, ErrDeadlineExceeded));
    // A child of an ended context starts ended, so wait returns at once and waitFirst reports the
    // context, not the signal that is never set.
    auto [child, cancelChild] = ctx.withCancel();
    child.wait();
    OneSlotSignal never;
    EXPECT_EQ(waitFirst(child, {&never}).kind, WaitOutcome::Kind::Context);
    // The callback comes once the scheduler is free again.
    std::atomic<bool> called{false};
    // This callback cannot run while the scheduler is held; releasing and cancelling the busy task
    // lets it come, polled for up to about 1 s.
    auto reg = ctx.onCancel([&] { called = true; });
    release.set_value();
    busy.cancel();
    for (int i = 0; i < 1000 && !called; ++i) std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(called.load());
}

}  // namespace
}  // namespace velmora::base
