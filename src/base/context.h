// Cancellation handles: a Context is cancelled by its cancel function, by its
// deadline, or by its parent; callbacks registered with onCancel run at once, so
// a blocked request or wait can be aborted immediately.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "base/error.h"

namespace velmora::base {

using SteadyClock = std::chrono::steady_clock;

class Context;

// Unregisters its callback when destroyed (or reset), so a callback never runs
// after the waiter that set it is gone: when the callback is running on another
// thread at that moment, destruction waits for it to finish.
class CancelRegistration {
public:
    CancelRegistration() = default;
    CancelRegistration(CancelRegistration&&) noexcept;
    CancelRegistration& operator=(CancelRegistration&&) noexcept;
    CancelRegistration(const CancelRegistration&) = delete;
    CancelRegistration& operator=(const CancelRegistration&) = delete;
    ~CancelRegistration();
    void reset();

private:
    friend class Context;
    std::shared_ptr<struct ContextState> ctx_;
    uint64_t id_ = 0;
};

// Cancels its context; copies share the one context. Calling it more than once
// is harmless.
class CancelFunc {
public:
    CancelFunc() = default;
    void operator()() const;
    explicit operator bool() const { return static_cast<bool>(state_); }

private:
    friend class Context;
    std::shared_ptr<struct ContextState> state_;
};

class Context {
public:
    // A context that is never cancelled; a default-made Context is the same.
    static Context background();
    Context();

    // A child cancelled by its cancel function or by this context.
    std::pair<Context, CancelFunc> withCancel() const;
    // A child that is also cancelled (with ErrDeadlineExceeded) at the deadline,
    // or at the parent's deadline when that is earlier.
    // A child whose own cancel function applies only until commit() is called
    // on it; the parent and deadlines always apply. Lets a caller cut a request
    // short while it waits, but not once its answer is being read.
    std::pair<Context, CancelFunc> withCancelUntilCommit() const;
    // Switches off the own cancel function of the nearest withCancelUntilCommit
    // context among this one and its ancestors (nothing when there is none);
    // false when a context on the way is already done.
    bool commit() const;
    // Whether that context has been committed (false when there is none).
    bool committed() const;
    std::pair<Context, CancelFunc> withDeadline(SteadyClock::time_point deadline) const;
    std::pair<Context, CancelFunc> withTimeout(SteadyClock::duration timeout) const;

    bool done() const;
    // ErrCanceled or ErrDeadlineExceeded once done; empty before.
    std::optional<Error> err() const;
    std::optional<SteadyClock::time_point> deadline() const;

    // Runs fn once when the context is cancelled: at once (on this thread) when it
    // already is, else on the cancelling thread (for a deadline, the process's
    // scheduler), outside the context's lock. fn must not block.
    [[nodiscard]] CancelRegistration onCancel(std::function<void()> fn) const;

    // Blocks until the context is done or timeout passes; true when done.
    bool waitFor(SteadyClock::duration timeout) const;
    // Blocks until the context is done.
    void wait() const;

private:
    explicit Context(std::shared_ptr<ContextState> s) : state_(std::move(s)) {}
    std::shared_ptr<ContextState> state_;
};

// Sleeps for d unless ctx ends first; false when it did.
bool sleepFor(const Context& ctx, SteadyClock::duration d);

}  // namespace velmora::base
