// One thread for every piece of delayed and periodic work of the process
// (watchdog ticks, update checks, reaping children), driven by a Clock so
// that tests move its time by hand.
//
// The scheduler only starts work. What runs on its thread must be short and
// never wait (a reap round): every timer behind it comes
// late meanwhile. Work that may wait for the spooler, the network, a child
// process or a person runs on the sequence that owns it, and the timer only
// posts to that sequence (the overloads that take one).
//
// Periodic work stays on its grid (the first run d from now, then every d).
// A run that ends after its next grid point has passed runs next at the first
// grid point after it ended: never at once, never in a burst.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/clock.h"
#include "base/log.h"

namespace velmora::base {

class Sequence;

class Scheduler {
public:
    // Stops a piece of work. A flag, never a wait: once cancel() returns (or
    // the handle is destroyed) no run of it starts again, wherever it is
    // called from; a run already under way ends on its own. Whatever a run
    // uses must therefore outlive it on its own (the worker it runs on, which
    // waits for its running task when it stops, or what the work captured).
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

    // logger: where work that throws is reported ("error interno: …"), once
    // per piece of work; none: silently.
    explicit Scheduler(std::shared_ptr<Clock> clock = systemClock(), std::shared_ptr<Logger> logger = nullptr);
    ~Scheduler();  // stop()
    Scheduler(const Scheduler&) = delete;
    Scheduler& operator=(const Scheduler&) = delete;

    // The process's logger, once the process has one (the process scheduler
    // exists before it).
    void setLogger(std::shared_ptr<Logger> logger);

    // what: what the work does, for the log line if it throws.
    //
    // fn once, d from now (at once when d is not positive), on this thread.
    [[nodiscard]] Handle after(SteadyClock::duration d, std::function<void()> fn, std::string what = {});
    // fn once, when the clock reaches t, on this thread.
    [[nodiscard]] Handle at(SteadyClock::time_point t, std::function<void()> fn, std::string what = {});
    // fn every d, the first time d from now, on this thread.
    [[nodiscard]] Handle every(SteadyClock::duration d, std::function<void()> fn, std::string what = {});

    // The same on a sequence (a Worker, the UI's loop): the timer posts fn there
    // and returns. While a run
    // is queued or running on the worker, the timer posts nothing more, so a
    // run that overruns only delays the next one. wanted, when given, is
    // asked on this thread before each post (it must not wait): false skips
    // that post. The sequence must outlive the handle.
    [[nodiscard]] Handle after(SteadyClock::duration d, Sequence& worker, std::function<void()> fn,
                               std::string what = {});
    [[nodiscard]] Handle every(SteadyClock::duration d, Sequence& worker, std::function<void()> fn,
                               std::string what = {}, std::function<bool()> wanted = nullptr);

    // Drops every pending piece of work, waits for the run under way on this
    // thread (short by contract) and ends it. Work handed in afterwards never runs, and work
    // already posted to a worker does not start. From inside a piece of work
    // it only asks; the thread ends after that piece.
    void stop();

    const std::shared_ptr<Clock>& clock() const;

private:
    struct Spec;
    Handle add(Spec spec);
    std::shared_ptr<SchedulerState> state_;
};

// The process's scheduler on the system clock: started on first use, never
// stopped (work in static storage may need it until the very end).
Scheduler& processScheduler();

}  // namespace velmora::base
