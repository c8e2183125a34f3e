#include "base/context.h"

#include "base/scheduler.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace velmora::base {

namespace {

using TimePoint = SteadyClock::time_point;
using Duration = SteadyClock::duration;

TimePoint addSaturated(TimePoint t, Duration d) {
    if (d > Duration::zero() && t > TimePoint::max() - d) return TimePoint::max();
    if (d < Duration::zero() && t < TimePoint::min() - d) return TimePoint::min();
    return t + d;
}

// Timed waits are cut into slices of at most an hour: a far-off time point handed
// to the library whole can overflow when it converts it to the system clock.
TimePoint sliceEnd(TimePoint until) {
    TimePoint cap = SteadyClock::now() + std::chrono::hours(1);
    return until < cap ? until : cap;
}

}  // namespace

struct ContextState {
    explicit ContextState(bool canCancel) : cancellable(canCancel) {}
    ~ContextState();
    ContextState(const ContextState&) = delete;
    ContextState& operator=(const ContextState&) = delete;

    // own: the context's own cancel function, which a commit switches off.
    void cancel(const Error& reason, bool own = false);
    void runCallbacks();
    void unregister(uint64_t id);
    void removeChild(uint64_t id);

    const bool cancellable;  // false only for the background context
    // Kept alive by the child: the parent's deadline or cancel must still reach it
    // when nobody else holds the parent.
    std::shared_ptr<ContextState> parent;
    uint64_t parentLink = 0;
    std::optional<TimePoint> deadline;  // fixed before the context is shared

    std::mutex mu;
    std::condition_variable cv;  // done, or a callback finished
    bool done = false;
    std::optional<Error> err;
    uint64_t nextId = 1;
    std::map<uint64_t, std::function<void()>> callbacks;
    std::map<uint64_t, std::weak_ptr<ContextState>> children;  // weak: children may go first
    uint64_t running = 0;  // callback running now, outside mu
    std::thread::id runningOn;
    Scheduler::Handle timer;  // the deadline, on the process's scheduler
    bool guarded = false;    // made by withCancelUntilCommit
    bool committed = false;  // its own cancel function no longer applies
};

namespace {

const std::shared_ptr<ContextState>& backgroundState() {
    // Never destroyed, so Context() stays usable during static destruction.
    static auto* s = new std::shared_ptr<ContextState>(std::make_shared<ContextState>(false));
    return *s;
}

// A moved-from Context behaves as the background one.
ContextState& stateOf(const std::shared_ptr<ContextState>& s) {
    return s ? *s : *backgroundState();
}

}  // namespace

ContextState::~ContextState() {
    // The timer goes with the state (its Handle member); when this runs on the
    // scheduler's thread, inside the deadline's own work, that does not wait.
    if (parent && parentLink != 0) parent->removeChild(parentLink);
}

void ContextState::cancel(const Error& reason, bool own) {
    std::vector<std::weak_ptr<ContextState>> kids;
    Scheduler::Handle armed;
    {
        std::lock_guard lk(mu);
        if (done || (own && committed)) return;
        done = true;
        err = reason;
        armed = std::move(timer);
        kids.reserve(children.size());
        for (auto& [id, child] : children) kids.push_back(std::move(child));
        children.clear();
    }
    cv.notify_all();
    armed.cancel();
    if (parent) parent->removeChild(parentLink);
    for (auto& weak : kids) {
        if (auto child = weak.lock()) child->cancel(reason);
    }
    runCallbacks();
}

void ContextState::runCallbacks() {
    std::unique_lock lk(mu);
    // No callback can be added once done, so this ends.
    while (!callbacks.empty()) {
        auto it = callbacks.begin();
        running = it->first;
        runningOn = std::this_thread::get_id();
        std::function<void()> fn = std::move(it->second);
        callbacks.erase(it);
        lk.unlock();
        try {
            fn();
        } catch (...) {
            // A throwing callback must not leave the rest unrun or a waiter hanging.
        }
        fn = nullptr;  // what it captured goes outside the lock too
        lk.lock();
        running = 0;
        cv.notify_all();
    }
}

void ContextState::unregister(uint64_t id) {
    std::function<void()> fn;  // destroyed after the lock is released
    std::unique_lock lk(mu);
    auto it = callbacks.find(id);
    if (it != callbacks.end()) {
        fn = std::move(it->second);
        callbacks.erase(it);
    } else if (running == id && runningOn != std::this_thread::get_id()) {
        cv.wait(lk, [&] { return running != id; });
    }
}

void ContextState::removeChild(uint64_t id) {
    std::lock_guard lk(mu);
    children.erase(id);
}

// --- CancelRegistration -------------------------------------------------------

CancelRegistration::CancelRegistration(CancelRegistration&& other) noexcept
    : ctx_(std::move(other.ctx_)), id_(std::exchange(other.id_, 0)) {}

CancelRegistration& CancelRegistration::operator=(CancelRegistration&& other) noexcept {
    if (this != &other) {
        reset();
        ctx_ = std::move(other.ctx_);
        id_ = std::exchange(other.id_, 0);
    }
    return *this;
}

CancelRegistration::~CancelRegistration() { reset(); }

void CancelRegistration::reset() {
    if (!ctx_) return;
    std::shared_ptr<ContextState> s = std::move(ctx_);
    uint64_t id = std::exchange(id_, 0);
    s->unregister(id);
}

// --- CancelFunc ---------------------------------------------------------------

void CancelFunc::operator()() const {
    // A callback may destroy this CancelFunc while the cancel runs.
    if (std::shared_ptr<ContextState> s = state_) s->cancel(ErrCanceled, true);
}

// --- Context ------------------------------------------------------------------

namespace {

std::pair<std::shared_ptr<ContextState>, bool> newChild(const std::shared_ptr<ContextState>& parentPtr,
                                                        std::optional<TimePoint> own) {
    ContextState& parent = stateOf(parentPtr);
    auto child = std::make_shared<ContextState>(true);
    child->deadline = parent.deadline;
    bool ownTimer = false;
    if (own && (!parent.deadline || *own < *parent.deadline)) {
        child->deadline = own;
        ownTimer = true;
    }
    if (parent.cancellable) {
        std::unique_lock lk(parent.mu);
        if (parent.done) {
            Error reason = *parent.err;
            lk.unlock();
            child->cancel(reason);
        } else {
            uint64_t id = parent.nextId++;
            parent.children.emplace(id, child);
            child->parent = parentPtr;
            child->parentLink = id;
        }
    }
    return {std::move(child), ownTimer};
}

}  // namespace

Context::Context() : state_(backgroundState()) {}

Context Context::background() { return Context(); }

std::pair<Context, CancelFunc> Context::withCancel() const {
    auto [child, ownTimer] = newChild(state_, std::nullopt);
    (void)ownTimer;
    CancelFunc cancel;
    cancel.state_ = child;
    return {Context(std::move(child)), std::move(cancel)};
}

std::pair<Context, CancelFunc> Context::withCancelUntilCommit() const {
    auto [child, ownTimer] = newChild(state_, std::nullopt);
    (void)ownTimer;
    child->guarded = true;
    CancelFunc cancel;
    cancel.state_ = child;
    return {Context(std::move(child)), std::move(cancel)};
}

bool Context::commit() const {
    // The nearest guarded context up the chain: a caller may have wrapped the
    // handle in children of its own before it reached the request.
    for (ContextState* s = &stateOf(state_); s != nullptr; s = s->parent.get()) {
        std::lock_guard lk(s->mu);
        if (s->done) return false;
        if (s->guarded) {
            s->committed = true;
            return true;
        }
    }
    return true;
}

bool Context::committed() const {
    for (ContextState* s = &stateOf(state_); s != nullptr; s = s->parent.get()) {
        std::lock_guard lk(s->mu);
        if (s->guarded) return s->committed;
    }
    return false;
}

std::pair<Context, CancelFunc> Context::withDeadline(SteadyClock::time_point deadline) const {
    auto [child, ownTimer] = newChild(state_, deadline);
    if (ownTimer) {
        if (SteadyClock::now() >= deadline) {
            child->cancel(ErrDeadlineExceeded);
        } else {
            std::lock_guard lk(child->mu);
            if (!child->done) {
                child->timer = processScheduler().at(deadline, [target = std::weak_ptr<ContextState>(child)] {
                    if (auto s = target.lock()) s->cancel(ErrDeadlineExceeded);
                });
            }
        }
    }
    CancelFunc cancel;
    cancel.state_ = child;
    return {Context(std::move(child)), std::move(cancel)};
}

std::pair<Context, CancelFunc> Context::withTimeout(SteadyClock::duration timeout) const {
    return withDeadline(addSaturated(SteadyClock::now(), timeout));
}

namespace {

// A deadline counts once it has passed, even before the scheduler has run its
// cancellation (it may be busy with other work): waits and checks never go past it.
bool pastDeadline(const ContextState& s) { return s.deadline && SteadyClock::now() >= *s.deadline; }

}  // namespace

bool Context::done() const {
    ContextState& s = stateOf(state_);
    std::lock_guard lk(s.mu);
    return s.done || pastDeadline(s);
}

std::optional<Error> Context::err() const {
    ContextState& s = stateOf(state_);
    std::lock_guard lk(s.mu);
    if (!s.done && pastDeadline(s)) return ErrDeadlineExceeded;
    return s.err;
}

std::optional<SteadyClock::time_point> Context::deadline() const { return stateOf(state_).deadline; }

CancelRegistration Context::onCancel(std::function<void()> fn) const {
    CancelRegistration reg;
    ContextState& s = stateOf(state_);
    if (!s.cancellable || !fn) return reg;
    {
        std::lock_guard lk(s.mu);
        if (!s.done) {
            reg.id_ = s.nextId++;
            s.callbacks.emplace(reg.id_, std::move(fn));
            reg.ctx_ = state_;
            return reg;
        }
    }
    fn();
    return reg;
}

bool Context::waitFor(SteadyClock::duration timeout) const {
    TimePoint until = addSaturated(SteadyClock::now(), timeout);
    ContextState& s = stateOf(state_);
    // The wait takes the deadline itself, so it needs no timer thread to end.
    if (s.deadline && *s.deadline < until) until = *s.deadline;
    std::unique_lock lk(s.mu);
    while (!s.done && !pastDeadline(s)) {
        if (SteadyClock::now() >= until) return false;
        s.cv.wait_until(lk, sliceEnd(until));
    }
    return true;
}

void Context::wait() const {
    ContextState& s = stateOf(state_);
    std::unique_lock lk(s.mu);
    while (!s.done && !pastDeadline(s)) {
        if (s.deadline) {
            s.cv.wait_until(lk, sliceEnd(*s.deadline));
        } else {
            s.cv.wait(lk);
        }
    }
}

bool sleepFor(const Context& ctx, SteadyClock::duration d) { return !ctx.waitFor(d); }

}  // namespace velmora::base
