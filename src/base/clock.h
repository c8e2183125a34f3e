// The one clock of the agent: the monotonic time its own ages and waits run
// on, the wall time for what a person or the spooler reads as a date, and the
// waits themselves, so that a test replaces all three with SimClock and never
// sleeps for real.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>

namespace velmora::base {

using SteadyClock = std::chrono::steady_clock;
// A deadline that never comes.
inline constexpr SteadyClock::time_point kNoDeadline = SteadyClock::time_point::max();

class Clock {
public:
    virtual ~Clock() = default;
    // Monotonic: never jumps with the system's date.
    virtual SteadyClock::time_point now() const = 0;
    // The system's date, for display and for dates that come from outside.
    virtual std::chrono::system_clock::time_point wallNow() const = 0;
    // Blocks on cv (lk held, as in condition_variable::wait_until) until pred()
    // holds or this clock reaches deadline; returns pred(). Whoever makes pred
    // true must notify cv under lk's mutex.
    virtual bool waitUntil(std::unique_lock<std::mutex>& lk, std::condition_variable& cv,
                           SteadyClock::time_point deadline, const std::function<bool()>& pred) const = 0;

    // Waits until deadline unless stop is requested first; true when the
    // deadline came.
    bool sleepUntil(std::stop_token stop, SteadyClock::time_point deadline) const;
    bool sleepFor(std::stop_token stop, SteadyClock::duration d) const { return sleepUntil(std::move(stop), now() + d); }
};

// The real clocks: steady_clock and system_clock.
const std::shared_ptr<Clock>& systemClock();

// A clock that moves only when a test moves it. Its waits check the simulated
// time every millisecond of real time, so a waiter sees an advance at once
// without the test having to know which condition variable it sleeps on.
class SimClock final : public Clock {
public:
    SimClock();
    SteadyClock::time_point now() const override;
    std::chrono::system_clock::time_point wallNow() const override;
    bool waitUntil(std::unique_lock<std::mutex>& lk, std::condition_variable& cv, SteadyClock::time_point deadline,
                   const std::function<bool()>& pred) const override;

    // Moves both times forward.
    void advance(SteadyClock::duration d);
    // Moves only the wall time, either way (the date set by hand or by a time
    // server); the monotonic time does not notice.
    void jumpWall(std::chrono::system_clock::duration d);
    // How many waits are blocked in waitUntil right now.
    size_t waiters() const { return waiters_.load(); }
    // Blocks (in real time, at most limit) until at least n waits are blocked;
    // lets a test advance once the code under test has started to wait.
    bool awaitWaiters(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

private:
    std::atomic<SteadyClock::rep> steady_;
    std::atomic<std::chrono::system_clock::rep> wall_;
    mutable std::atomic<size_t> waiters_{0};
};

}  // namespace velmora::base
