#include "base/clock.h"

#include <thread>

#include "base/coop.h"
#include "base/mutex.h"

namespace velmora::base {

namespace {

class RealClock final : public Clock {
public:
    // Under a cooperative runtime (the simulator) its virtual time is the
    // system's.
    SteadyClock::time_point now() const override {
        if (auto* r = coop::here()) return r->now();
        return SteadyClock::now();
    }
    std::chrono::system_clock::time_point wallNow() const override {
        if (auto* r = coop::here()) return r->wallNow();
        return std::chrono::system_clock::now();
    }
    bool waitUntil(std::unique_lock<std::mutex>& lk, std::condition_variable& cv, SteadyClock::time_point deadline,
                   const std::function<bool()>& pred) const override {
        if (auto* r = coop::here()) return r->wait(lk, deadline, pred);
        // In slices of at most an hour: a far-off time point handed to the
        // library whole can overflow when it converts it to the system clock.
        for (;;) {
            if (pred()) return true;
            const auto now = SteadyClock::now();
            if (now >= deadline) return false;
            const auto slice = deadline - now < std::chrono::hours(1) ? deadline : now + std::chrono::hours(1);
            cv.wait_until(lk, slice);
        }
    }
};

}  // namespace

bool Clock::sleepUntil(std::stop_token stop, SteadyClock::time_point deadline) const {
    if (coop::here() != nullptr) {
        // The cooperative runtime asks the condition itself; a wake-up call
        // that waited for the lock would hold up the stopping thread's turn.
        base::Mutex mu;
        std::condition_variable cv;
        base::MutexLock lk(mu);
        waitUntil(lk.native(), cv, deadline, [&] { return stop.stop_requested(); });
        return !stop.stop_requested();
    }
    base::Mutex mu;
    std::condition_variable cv;
    // Runs on the stopping thread; its destructor waits for it, so mu and cv
    // outlive every call.
    std::stop_callback wake(stop, [&] {
        base::MutexLock g(mu);
        cv.notify_all();
    });
    base::MutexLock lk(mu);
    waitUntil(lk.native(), cv, deadline, [&] { return stop.stop_requested(); });
    return !stop.stop_requested();
}

const std::shared_ptr<Clock>& systemClock() {
    static const std::shared_ptr<Clock> clock = std::make_shared<RealClock>();
    return clock;
}

// Starts far from zero so that "now minus an age" never goes below the epoch.
SimClock::SimClock()
    : steady_((SteadyClock::time_point{} + std::chrono::hours(24 * 365)).time_since_epoch().count()),
      wall_(std::chrono::system_clock::time_point(std::chrono::sys_days(std::chrono::year{2026} / 6 / 1) +
                                                  std::chrono::hours(12))
                .time_since_epoch()
                .count()) {}

SteadyClock::time_point SimClock::now() const { return SteadyClock::time_point(SteadyClock::duration(steady_.load())); }

std::chrono::system_clock::time_point SimClock::wallNow() const {
    return std::chrono::system_clock::time_point(std::chrono::system_clock::duration(wall_.load()));
}

bool SimClock::waitUntil(std::unique_lock<std::mutex>& lk, std::condition_variable& cv,
                         SteadyClock::time_point deadline, const std::function<bool()>& pred) const {
    ++waiters_;
    while (!pred() && now() < deadline) cv.wait_for(lk, std::chrono::milliseconds(1));
    --waiters_;
    return pred();
}

void SimClock::advance(SteadyClock::duration d) {
    steady_ += d.count();
    wall_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(d).count();
}

void SimClock::jumpWall(std::chrono::system_clock::duration d) { wall_ += d.count(); }

bool SimClock::awaitWaiters(size_t n, std::chrono::milliseconds limit) const {
    auto end = std::chrono::steady_clock::now() + limit;
    while (waiters_.load() < n) {
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace velmora::base
