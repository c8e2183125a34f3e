/*
 * Tests the signal types the way callers would use them, including from several threads.
 * OneSlotSignal holds at most one notice: tryPost fails when it is full, post blocks until there
 * is room or its context ends, and take or wait consume the notice. ClosingSignal is closed once
 * and then stays closed for every waiter. waitFirst waits on a list of waitables together with a
 * context and an optional timeout. Counted wraps the signals so each test can check that waitFirst
 * gave back every subscription it took. The timing relies on short sleeps of a few milliseconds.
 */
#include "base/signal.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

using namespace velmora::base;
using namespace std::chrono_literals;

namespace {

// The context is cancelled before it is returned, so any call given it sees an ended context from
// its first check.
Context cancelled() {
    auto [ctx, cancel] = Context::background().withCancel();
    cancel();
    return ctx;
}

// Forwards to a real waitable and counts live subscriptions, so a test sees
// whether waitFirst released them.
class Counted : public Waitable {
public:
    // Only a reference is kept, so the wrapped signal must outlive this; the tests declare the
    // signals before their Counted wrappers.
    explicit Counted(Waitable& inner) : inner_(inner) {}
    bool tryConsume() override { return inner_.tryConsume(); }
    uint64_t subscribe(std::function<void()> fn) override {
        ++live;
        return inner_.subscribe(std::move(fn));
    }
    void unsubscribe(uint64_t id) override {
        --live;
        inner_.unsubscribe(id);
    }
    // Subscribes minus unsubscribes, so zero after a wait means every subscription was given back.
    std::atomic<int> live{0};

private:
    Waitable& inner_;
};

}  // namespace

TEST(OneSlotSignal, SecondNoticeIsDropped) {
    OneSlotSignal s;
    EXPECT_FALSE(s.pending());
    EXPECT_FALSE(s.take());
    EXPECT_TRUE(s.tryPost());
    // The slot is already full, so the notice is not counted twice and one take empties it.
    EXPECT_FALSE(s.tryPost());
    EXPECT_TRUE(s.pending());
    EXPECT_TRUE(s.take());
    EXPECT_FALSE(s.take());
}

TEST(OneSlotSignal, PostWaitsForRoom) {
    OneSlotSignal s;
    ASSERT_TRUE(s.tryPost());
    std::atomic<bool> posted{false};
    // post blocks here because the slot is full; the 5ms sleep gives it time to block before take
    // makes room.
    std::thread t([&] { posted = s.post(Context::background()); });
    std::this_thread::sleep_for(5ms);
    EXPECT_FALSE(posted);  // the slot is still full
    EXPECT_TRUE(s.take());
    t.join();
    EXPECT_TRUE(posted);
    EXPECT_TRUE(s.take());
    EXPECT_FALSE(s.take());
}

TEST(OneSlotSignal, PostGivesUpWhenContextEnds) {
    OneSlotSignal s;
    ASSERT_TRUE(s.tryPost());

    auto [timed, cancelTimed] = Context::background().withTimeout(3ms);
    // The slot stays full for all 3ms, so post returns false when the timed context ends.
    EXPECT_FALSE(s.post(timed));

    auto [ctx, cancel] = Context::background().withCancel();
    std::thread t([cancel = cancel] {
        std::this_thread::sleep_for(2ms);
        cancel();
    });
    EXPECT_FALSE(s.post(ctx));
    t.join();

    EXPECT_TRUE(s.take());
    EXPECT_FALSE(s.take());  // neither gave-up post left a notice
    // An ended context wins even with room in the slot.
    EXPECT_FALSE(s.post(cancelled()));
    EXPECT_FALSE(s.pending());
}

TEST(OneSlotSignal, WaitTakesNotice) {
    OneSlotSignal s;
    std::thread t([&] {
        std::this_thread::sleep_for(2ms);
        s.tryPost();
    });
    // wait blocks until the other thread posts about 2ms later, and it consumes that notice.
    EXPECT_TRUE(s.wait(Context::background()));
    t.join();
    EXPECT_FALSE(s.pending());

    auto [timed, cancelTimed] = Context::background().withTimeout(2ms);
    EXPECT_FALSE(s.wait(timed));
    ASSERT_TRUE(s.tryPost());
    // With a notice pending, an ended context still makes wait return false, and the notice stays
    // pending.
    EXPECT_FALSE(s.wait(cancelled()));
    EXPECT_TRUE(s.pending());
}

TEST(ClosingSignal, WakesEveryWaiter) {
    ClosingSignal s;
    std::atomic<int> woken{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 3; ++i) {
        waiters.emplace_back([&] {
            if (s.wait(Context::background())) ++woken;
        });
    }
    std::this_thread::sleep_for(2ms);
    EXPECT_EQ(woken.load(), 0);
    // Only the first close reports a change; the second returns false.
    EXPECT_TRUE(s.close());
    EXPECT_FALSE(s.close());
    for (auto& t : waiters) t.join();
    EXPECT_EQ(woken.load(), 3);
    // Stays closed for later waiters.
    EXPECT_TRUE(s.closed());
    EXPECT_TRUE(s.wait(Context::background()));
}

TEST(ClosingSignal, WaitEndsWithContext) {
    ClosingSignal s;
    auto [timed, cancelTimed] = Context::background().withTimeout(2ms);
    EXPECT_FALSE(s.wait(timed));
    EXPECT_FALSE(s.wait(cancelled()));
    EXPECT_FALSE(s.closed());
}

TEST(WaitFirst, ReadyAtStart) {
    using Kind = WaitOutcome::Kind;
    struct Case {
        const char* name;
        // a and b post to the two one-slot signals beforehand, closed closes the closing signal,
        // and ctxDone gives an ended context; aAfter and bAfter are the expected pending states
        // afterwards.
        bool a, b, closed, ctxDone;
        std::optional<SteadyClock::duration> timeout;
        Kind kind;
        size_t index;
        bool aAfter, bAfter;
    };
    // If a and b are both ready, index 0 is taken and b keeps its notice, so only one signal is
    // consumed. A ready one-slot at index 1 wins over the closed signal at index 2. An ended
    // context reports Context and leaves a's notice in place.
    const Case cases[] = {
        {"second only", false, true, false, false, std::nullopt, Kind::Signal, 1, false, false},
        {"lowest index first", true, true, false, false, std::nullopt, Kind::Signal, 0, false, true},
        {"one-slot before closing", false, true, true, false, 0ms, Kind::Signal, 1, false, false},
        {"closed only", false, false, true, false, std::nullopt, Kind::Signal, 2, false, false},
        {"nothing, short timeout", false, false, false, false, 2ms, Kind::Timeout, 0, false, false},
        {"nothing, zero timeout", false, false, false, false, 0ms, Kind::Timeout, 0, false, false},
        {"ended context wins", true, false, true, true, 0ms, Kind::Context, 0, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OneSlotSignal a, b;
        ClosingSignal closing;
        if (c.a) a.tryPost();
        if (c.b) b.tryPost();
        if (c.closed) closing.close();
        Counted ca(a), cb(b), cc(closing);
        Context ctx = c.ctxDone ? cancelled() : Context::background();

        WaitOutcome got = waitFirst(ctx, {&ca, &cb, &cc}, c.timeout);
        EXPECT_EQ(got.kind, c.kind);
        // got.index is only checked for Signal outcomes.
        if (c.kind == Kind::Signal) {
            EXPECT_EQ(got.index, c.index);
        }
        EXPECT_EQ(a.pending(), c.aAfter);
        EXPECT_EQ(b.pending(), c.bAfter);
        EXPECT_EQ(closing.closed(), c.closed);  // closing is never consumed
        EXPECT_EQ(ca.live + cb.live + cc.live, 0);
    }
}

TEST(WaitFirst, WakesOnLaterEvents) {
    OneSlotSignal a, b;
    ClosingSignal quit;
    Counted ca(a), cb(b), cq(quit);

    std::thread poster([&] {
        std::this_thread::sleep_for(2ms);
        // b is posted about 2ms into the wait, so waitFirst usually has to be woken through its
        // subscription rather than finding b ready when it first checks.
        b.tryPost();
    });
    WaitOutcome got = waitFirst(Context::background(), {&ca, &cb, &cq});
    poster.join();
    EXPECT_EQ(got.kind, WaitOutcome::Kind::Signal);
    EXPECT_EQ(got.index, 1u);
    EXPECT_FALSE(b.pending());

    std::thread closer([&] {
        std::this_thread::sleep_for(2ms);
        quit.close();
    });
    // The 10s timeout is far longer than the 2ms before close, so the result is Signal index 2 and
    // not Timeout.
    got = waitFirst(Context::background(), {&ca, &cb, &cq}, 10s);
    closer.join();
    EXPECT_EQ(got.kind, WaitOutcome::Kind::Signal);
    EXPECT_EQ(got.index, 2u);

    auto [timed, cancelTimed] = Context::background().withTimeout(2ms);
    // The context ends after 2ms, well before the 10s timeout, so the outcome is Context.
    got = waitFirst(timed, {&ca, &cb}, 10s);
    EXPECT_EQ(got.kind, WaitOutcome::Kind::Context);

    EXPECT_EQ(ca.live + cb.live + cq.live, 0);
    // Nothing is left subscribed to run after the waits are gone.
    EXPECT_TRUE(a.tryPost());
}

TEST(WaitFirst, ManyWaitersOneNoticeEach) {
    OneSlotSignal s;
    ClosingSignal stop;
    std::atomic<int> got{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 4; ++i) {
        waiters.emplace_back([&] {
            while (waitFirst(Context::background(), {&s, &stop}).index == 0) ++got;
        });
    }
    int sent = 0;
    // post blocks while the slot is full, so the 200 sends keep pace with the waiters taking them.
    while (sent < 200) {
        if (s.post(Context::background())) ++sent;
    }
    while (s.pending()) std::this_thread::yield();
    stop.close();
    for (auto& t : waiters) t.join();
    EXPECT_EQ(got.load(), 200);
}
