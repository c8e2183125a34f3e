// A serial worker (a sequence): one named thread that runs the tasks posted to
// it one after the other, in the order they came. Whatever is posted runs after everything
// posted before it has ended, so two tasks never race and a slow one (a dialog
// waiting for a person) holds up only the tasks behind it, never the poster.
//
// The thread starts with the first task, so a worker nobody uses costs nothing,
// and ends after a while without tasks (the next task starts another one), so
// a worker used now and then holds no thread in between.
//
// A task that throws is caught at the thread's top level and logged as
// "error interno: <what it was doing>: <the exception's text>"; the worker
// goes on with the next task.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "base/thread_name.h"

#include "base/clock.h"
#include "base/log.h"
#include "base/sequence.h"

namespace velmora::base {

struct WorkerOptions {
    // Where a task that throws is reported; none: nowhere.
    std::shared_ptr<Logger> logger;
    // How long the thread stays without tasks before it ends; zero: it stays
    // until stop.
    SteadyClock::duration idleEnd = std::chrono::seconds(30);
    // When no thread can be had: run the task on the poster's thread (true),
    // or refuse it (false: post returns false), for a poster that holds a lock
    // the task takes.
    bool runHereWithoutThread = true;
};

class Worker : public Sequence {
public:
    // name: the thread's name as the system shows it (at most 15 characters
    // are kept). clock: the one stop and the idle end wait on.
    explicit Worker(std::string name, std::shared_ptr<Clock> clock = systemClock(), WorkerOptions options = {});
    // stop() without a limit, unless called on the worker's own thread.
    ~Worker() override;
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;

    // Queues task behind those already queued. False when the worker is closed:
    // the task is then destroyed unrun, here. If no thread can be had, the task
    // runs here instead (slower, but nothing is lost), unless the options say
    // otherwise. what: what the task
    // does, for the log line if it throws.
    bool post(std::function<void()> task, std::string what = {}) override;

    // Takes no more tasks and drops the queued ones (destroyed here, in order,
    // unrun: they are for a program that is closing). The running task goes on.
    void close();

    // close(), then waits until deadline for the running task to end and joins
    // the thread. False when the task had not ended by then: the thread is left
    // to finish on its own, which only a program about to end may accept.
    bool stop(SteadyClock::time_point deadline);
    void stop();

    // Whether the caller is the worker's thread (a task asking about itself).
    bool onWorkerThread() const;
    // Whether the worker holds a thread now (it has tasks, or had them lately).
    bool hasThread() const;

private:
    // What the thread uses: shared, so that a thread left running past stop
    // (or a task that drops the worker's last owner) never touches a freed one.
    struct Task {
        std::function<void()> fn;
        std::string what;
    };
    struct State {
        State(std::string n, std::shared_ptr<Clock> c, WorkerOptions o)
            : name(std::move(n)), clock(std::move(c)), options(std::move(o)) {}
        const std::string name;
        const std::shared_ptr<Clock> clock;
        const WorkerOptions options;
        base::Mutex mu;
        std::condition_variable cv;
        std::deque<Task> queue GUARDED_BY(mu);
        bool closed GUARDED_BY(mu) = false;
        bool ended GUARDED_BY(mu) = false;  // the thread has left its loop (idle, or closed)
        std::thread::id id GUARDED_BY(mu);
    };
    static void loop(const std::shared_ptr<State>& st);
    static void run(State& st, Task& task);
    bool stopUntil(const SteadyClock::time_point* deadline);

    const std::shared_ptr<State> st_;
    std::thread thread_ GUARDED_BY(st_->mu);
    base::Mutex inlineMu_;     // runs tasks one at a time when no thread can be had
};

// Sequences made on demand by name: one per thing that work waits on (a
// printer's spooler, a file), so that work for different things goes on side
// by side and work for the same thing one after the other. Each holds a thread
// only while it has work (WorkerOptions::idleEnd).
class Sequences {
public:
    explicit Sequences(std::shared_ptr<Clock> clock = systemClock(), WorkerOptions options = {});
    ~Sequences();  // stop()
    Sequences(const Sequences&) = delete;
    Sequences& operator=(const Sequences&) = delete;

    // Queues task on the sequence called name (made on first use). False once
    // closed: the task is then destroyed unrun, here.
    bool post(const std::string& name, std::function<void()> task, std::string what = {});
    // Every sequence takes no more tasks and drops its queued ones.
    void close();
    // close(), then waits until deadline for every running task; false when
    // one had not ended by then.
    bool stop(SteadyClock::time_point deadline);
    void stop();
    // The sequences made so far (tests wait for them to drain).
    std::vector<std::shared_ptr<Worker>> all() const;

private:
    const std::shared_ptr<Clock> clock_;
    const WorkerOptions options_;
    mutable base::Mutex mu_;
    bool closed_ GUARDED_BY(mu_) = false;
    std::map<std::string, std::shared_ptr<Worker>> byName_ GUARDED_BY(mu_);
};

}  // namespace velmora::base
