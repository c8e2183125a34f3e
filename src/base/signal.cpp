#include "base/signal.h"

#include <algorithm>
#include <utility>

namespace velmora::base {

namespace {

using TimePoint = SteadyClock::time_point;

// Timed waits are cut into slices of at most an hour: a far-off time point handed
// to the library whole can overflow when it converts it to the system clock.
TimePoint sliceEnd(TimePoint until) {
    TimePoint cap = SteadyClock::now() + std::chrono::hours(1);
    return until < cap ? until : cap;
}

std::optional<TimePoint> deadlineAfter(std::optional<SteadyClock::duration> timeout) {
    if (!timeout) return std::nullopt;
    TimePoint now = SteadyClock::now();
    if (*timeout <= SteadyClock::duration::zero()) return now;
    if (now > TimePoint::max() - *timeout) return std::nullopt;
    return now + *timeout;
}

void eraseSub(std::vector<std::pair<uint64_t, std::function<void()>>>& subs, uint64_t id,
              std::function<void()>& out) {
    auto it = std::find_if(subs.begin(), subs.end(), [&](const auto& s) { return s.first == id; });
    if (it == subs.end()) return;
    out = std::move(it->second);
    subs.erase(it);
}

}  // namespace

// --- EitherSignal ---------------------------------------------------------------

bool EitherSignal::tryConsume() { return (a_ != nullptr && a_->tryConsume()) || (b_ != nullptr && b_->tryConsume()); }

uint64_t EitherSignal::subscribe(std::function<void()> fn) {
    const uint64_t ia = a_ != nullptr ? a_->subscribe(fn) : 0;
    const uint64_t ib = b_ != nullptr ? b_->subscribe(fn) : 0;
    std::lock_guard lk(mu_);
    const uint64_t id = nextId_++;
    subs_.push_back({id, {ia, ib}});
    return id;
}

void EitherSignal::unsubscribe(uint64_t id) {
    std::pair<uint64_t, uint64_t> ids{0, 0};
    {
        std::lock_guard lk(mu_);
        auto it = std::find_if(subs_.begin(), subs_.end(), [&](const auto& s) { return s.first == id; });
        if (it == subs_.end()) return;
        ids = it->second;
        subs_.erase(it);
    }
    if (a_ != nullptr) a_->unsubscribe(ids.first);
    if (b_ != nullptr) b_->unsubscribe(ids.second);
}

// --- OneSlotSignal ------------------------------------------------------------

void OneSlotSignal::notifyLocked(std::unique_lock<std::mutex>&) {
    cv_.notify_all();
    // Under the lock, so unsubscribe() can promise that no call follows it.
    for (auto& [id, fn] : subs_) fn();
}

bool OneSlotSignal::tryPost() {
    std::unique_lock lk(mu_);
    if (full_) return false;
    full_ = true;
    notifyLocked(lk);
    return true;
}

bool OneSlotSignal::post(const Context& ctx) {
    // Registered before taking mu_: on an ended context it runs at once, here.
    CancelRegistration reg = ctx.onCancel([this] {
        std::lock_guard g(mu_);
        cv_.notify_all();
    });
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return !full_ || ctx.done(); });
    if (ctx.done()) return false;
    full_ = true;
    notifyLocked(lk);
    return true;
}

bool OneSlotSignal::take() {
    std::lock_guard lk(mu_);
    if (!full_) return false;
    full_ = false;
    cv_.notify_all();  // room for a waiting post
    return true;
}

bool OneSlotSignal::wait(const Context& ctx) {
    CancelRegistration reg = ctx.onCancel([this] {
        std::lock_guard g(mu_);
        cv_.notify_all();
    });
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return full_ || ctx.done(); });
    if (ctx.done()) return false;
    full_ = false;
    cv_.notify_all();
    return true;
}

bool OneSlotSignal::pending() const {
    std::lock_guard lk(mu_);
    return full_;
}

uint64_t OneSlotSignal::subscribe(std::function<void()> fn) {
    std::lock_guard lk(mu_);
    uint64_t id = nextId_++;
    subs_.emplace_back(id, std::move(fn));
    return id;
}

void OneSlotSignal::unsubscribe(uint64_t id) {
    std::function<void()> fn;  // destroyed outside the lock
    std::lock_guard lk(mu_);
    eraseSub(subs_, id, fn);
}

// --- ClosingSignal ------------------------------------------------------------

bool ClosingSignal::close() {
    std::lock_guard lk(mu_);
    if (closed_) return false;
    closed_ = true;
    cv_.notify_all();
    for (auto& [id, fn] : subs_) fn();
    return true;
}

bool ClosingSignal::closed() const {
    std::lock_guard lk(mu_);
    return closed_;
}

bool ClosingSignal::wait(const Context& ctx) {
    CancelRegistration reg = ctx.onCancel([this] {
        std::lock_guard g(mu_);
        cv_.notify_all();
    });
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return closed_ || ctx.done(); });
    return closed_;
}

uint64_t ClosingSignal::subscribe(std::function<void()> fn) {
    std::lock_guard lk(mu_);
    uint64_t id = nextId_++;
    subs_.emplace_back(id, std::move(fn));
    return id;
}

void ClosingSignal::unsubscribe(uint64_t id) {
    std::function<void()> fn;
    std::lock_guard lk(mu_);
    eraseSub(subs_, id, fn);
}

// --- waitFirst ----------------------------------------------------------------

namespace {

// Wakes the waiting thread. Its lock is never held while a waitable's lock is
// taken, since waitables call wake() under their own.
struct Wakeup {
    std::mutex mu;
    std::condition_variable cv;
    bool woken = false;

    void wake() {
        std::lock_guard lk(mu);
        woken = true;
        cv.notify_one();
    }
};

class Subscriptions {
public:
    explicit Subscriptions(size_t n) { subs_.reserve(n); }
    Subscriptions(const Subscriptions&) = delete;
    Subscriptions& operator=(const Subscriptions&) = delete;
    ~Subscriptions() {
        for (auto& [w, id] : subs_) w->unsubscribe(id);
    }
    void add(Waitable* w, Wakeup& wake) {
        subs_.emplace_back(w, w->subscribe([&wake] { wake.wake(); }));
    }

private:
    std::vector<std::pair<Waitable*, uint64_t>> subs_;
};

}  // namespace

WaitOutcome waitFirst(const Context& ctx, std::initializer_list<Waitable*> waitables,
                      std::optional<SteadyClock::duration> timeout) {
    std::optional<TimePoint> until = deadlineAfter(timeout);
    // The context's deadline is waited for here too, not only through its
    // callback: the scheduler that runs that may be busy.
    const std::optional<TimePoint> ctxDeadline = ctx.deadline();
    if (ctxDeadline && (!until || *ctxDeadline < *until)) until = ctxDeadline;
    Wakeup wake;
    // Declared after wake so both are released before it on every way out.
    Subscriptions subs(waitables.size());
    for (Waitable* w : waitables) {
        if (w != nullptr) subs.add(w, wake);
    }
    CancelRegistration reg = ctx.onCancel([&wake] { wake.wake(); });

    for (;;) {
        if (ctx.done()) return {WaitOutcome::Kind::Context};
        size_t i = 0;
        for (Waitable* w : waitables) {
            if (w != nullptr && w->tryConsume()) return {WaitOutcome::Kind::Signal, i};
            ++i;
        }
        std::unique_lock lk(wake.mu);
        while (!wake.woken) {
            if (!until) {
                wake.cv.wait(lk);
            } else if (SteadyClock::now() >= *until) {
                if (ctx.done()) return {WaitOutcome::Kind::Context};
                return {WaitOutcome::Kind::Timeout};
            } else {
                wake.cv.wait_until(lk, sliceEnd(*until));
            }
        }
        wake.woken = false;
    }
}

}  // namespace velmora::base
