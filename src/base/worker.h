// A serial worker: one named thread that runs the tasks posted to it one after
// the other, in the order they came. Whatever is posted runs after everything
// posted before it has ended, so two tasks never race and a slow one (a dialog
// waiting for a person) holds up only the tasks behind it, never the poster.
//
// The thread starts with the first task, so a worker nobody uses costs nothing.
// Tasks must not throw.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "base/thread_name.h"

#include "base/clock.h"

namespace velmora::base {

class Worker {
public:
    // name: the thread's name as the system shows it (at most 15 characters
    // are kept). clock: the one stop waits on.
    explicit Worker(std::string name, std::shared_ptr<Clock> clock = systemClock());
    // stop() without a limit, unless called on the worker's own thread.
    ~Worker();
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;

    // Queues task behind those already queued. False when the worker is closed:
    // the task is then destroyed unrun, here. If no thread can be had, the task
    // runs here instead (slower, but nothing is lost).
    bool post(std::function<void()> task);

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

private:
    // What the thread uses: shared, so that a thread left running past stop
    // (or a task that drops the worker's last owner) never touches a freed one.
    struct State {
        std::mutex mu;
        std::condition_variable cv;
        std::deque<std::function<void()>> queue;
        bool closed = false;
        bool ended = false;  // the thread has left its loop
        std::thread::id id;
    };
    static void loop(const std::shared_ptr<State>& st);
    bool stopUntil(const SteadyClock::time_point* deadline);

    const std::string name_;
    const std::shared_ptr<Clock> clock_;
    const std::shared_ptr<State> st_ = std::make_shared<State>();
    std::thread thread_;      // under st_->mu
    std::mutex inlineMu_;     // runs tasks one at a time when no thread can be had
};

}  // namespace velmora::base
