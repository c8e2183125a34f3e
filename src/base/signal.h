// Waiting primitives: a one-slot signal, a closing broadcast signal, and a wait
// for the first of several signals, a context and a timeout.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <vector>

#include "base/context.h"

namespace velmora::base {

// Something waitFirst can wait on. tryConsume() takes the event when it is there
// (a one-slot signal empties its slot; a closed signal stays closed).
class Waitable {
public:
    virtual ~Waitable() = default;
    virtual bool tryConsume() = 0;
    // Runs fn whenever the waitable may have become ready. fn runs under the
    // waitable's lock: it must not block nor call back into the waitable.
    virtual uint64_t subscribe(std::function<void()> fn) = 0;
    // Once this returns, fn is not running and never runs again.
    virtual void unsubscribe(uint64_t id) = 0;
};

// A slot that holds at most one pending notice. In post and wait a context that
// has already ended wins: nothing is posted or taken then.
class OneSlotSignal : public Waitable {
public:
    // Posts when the slot is free; drops the notice when it is full. True when posted.
    bool tryPost();
    // Waits for a free slot, then posts. False when ctx ended first (nothing posted).
    bool post(const Context& ctx);
    // Takes the pending notice, if any.
    bool take();
    // Waits for a notice and takes it. False when ctx ended first.
    bool wait(const Context& ctx);
    bool pending() const;

    bool tryConsume() override { return take(); }
    uint64_t subscribe(std::function<void()> fn) override;
    void unsubscribe(uint64_t id) override;

private:
    void notifyLocked(std::unique_lock<std::mutex>& lk);
    mutable std::mutex mu_;
    std::condition_variable cv_;
    bool full_ = false;
    uint64_t nextId_ = 1;
    std::vector<std::pair<uint64_t, std::function<void()>>> subs_;
};

// Closed once; every present and future waiter wakes.
class ClosingSignal : public Waitable {
public:
    // True for the call that closed it.
    bool close();
    bool closed() const;
    // Waits until closed or ctx ends; true when closed.
    bool wait(const Context& ctx);

    bool tryConsume() override { return closed(); }
    uint64_t subscribe(std::function<void()> fn) override;
    void unsubscribe(uint64_t id) override;

private:
    mutable std::mutex mu_;
    std::condition_variable cv_;
    bool closed_ = false;
    uint64_t nextId_ = 1;
    std::vector<std::pair<uint64_t, std::function<void()>>> subs_;
};

// Two waitables waited on as one (either may be null): the first ready is
// consumed, the first given first. Both must outlive it.
class EitherSignal : public Waitable {
public:
    EitherSignal(Waitable* a, Waitable* b) : a_(a), b_(b) {}
    bool tryConsume() override;
    uint64_t subscribe(std::function<void()> fn) override;
    void unsubscribe(uint64_t id) override;

private:
    Waitable* a_;
    Waitable* b_;
    std::mutex mu_;
    uint64_t nextId_ = 1;
    // Our id, and the ids a_ and b_ gave.
    std::vector<std::pair<uint64_t, std::pair<uint64_t, uint64_t>>> subs_;
};

// Result of waitFirst: the index of the waitable that fired, or what ended the wait.
struct WaitOutcome {
    enum class Kind { Signal, Context, Timeout } kind;
    size_t index = 0;  // for Kind::Signal
};

// Waits for the first of: one of the waitables (consumed, lowest index first when
// several are ready), ctx ending, or timeout passing. A context that has ended wins
// over ready waitables, so nothing is consumed once ctx is done. Registrations and
// the timer are released on every way out.
WaitOutcome waitFirst(const Context& ctx, std::initializer_list<Waitable*> waitables,
                      std::optional<SteadyClock::duration> timeout = std::nullopt);

}  // namespace velmora::base
