// One thread for every piece of delayed and periodic work of the process
// (watchdog ticks, update checks, context deadlines), driven by a Clock so
// that tests move its time by hand. Work runs one piece at a time on that
// thread: a task must not block for long, or the others wait behind it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "base/clock.h"

namespace velmora::base {

class Scheduler {
public:
    // Stops a piece of work. Once cancel() returns (or the handle is
    // destroyed), the work is not running and never runs again; from inside
    // the work itself it only stops the runs to come.
    class Handle {
    public:
        Handle() = default;
        Handle(Handle&& other) noexcept;
        Handle& operator=(Handle&& other) noexcept;
        Handle(const Handle&) = delete;
        Handle& operator=(const Handle&) = delete;
        ~Handle() { cancel(); }
        void cancel();
        explicit operator bool() const { return id_ != 0; }

    private:
        friend class Scheduler;
        std::shared_ptr<struct SchedulerState> state_;
        uint64_t id_ = 0;
    };

    explicit Scheduler(std::shared_ptr<Clock> clock = systemClock());
    ~Scheduler();  // stop()
    Scheduler(const Scheduler&) = delete;
    Scheduler& operator=(const Scheduler&) = delete;

    // fn once, d from now (at once when d is not positive).
    [[nodiscard]] Handle after(SteadyClock::duration d, std::function<void()> fn);
    // fn once, when the clock reaches t.
    [[nodiscard]] Handle at(SteadyClock::time_point t, std::function<void()> fn);
    // fn every d, the first time d from now. Like a repeating timer: a run
    // that falls due while the previous one still runs comes at once after
    // it, any further ones are dropped; the runs stay on the grid.
    [[nodiscard]] Handle every(SteadyClock::duration d, std::function<void()> fn);

    // Drops every pending piece of work, waits for the running one and ends
    // the thread. Work handed in afterwards never runs. From inside a piece
    // of work it only asks; the thread ends after that piece.
    void stop();

    const std::shared_ptr<Clock>& clock() const;

private:
    Handle add(SteadyClock::time_point due, SteadyClock::duration period, std::function<void()> fn);
    std::shared_ptr<SchedulerState> state_;
};

// The process's scheduler on the system clock: started on first use, never
// stopped (contexts in static storage may need it until the very end).
Scheduler& processScheduler();

}  // namespace velmora::base
