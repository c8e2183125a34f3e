/*
 * Runs posted tasks one at a time on a thread that the first post starts and that leaves its loop
 * after idleEnd without work; the next post starts another thread. Worker and its thread share one
 * State under one mutex. post pushes onto the queue and signals cv. loop pops each task and runs
 * it with the lock released. stopUntil closes, waits on the same cv for ended, then joins or
 * detaches. Sequences keeps one Worker per name, made on first post, and closes and stops them all
 * together.
 */
#include "base/worker.h"

#include <exception>
#include <system_error>
#include <utility>

#include "base/coop.h"
#include "base/format.h"

namespace velmora::base {

Worker::Worker(std::string name, std::shared_ptr<Clock> clock, WorkerOptions options)
    : st_(std::make_shared<State>(std::move(name), clock ? std::move(clock) : systemClock(), std::move(options))) {}

Worker::~Worker() { stop(); }

bool Worker::post(std::function<void()> task, std::string what) {
    base::MutexLock lk(st_->mu);
    if (st_->closed) {
        lk.unlock();
        // The refused task is destroyed after st_->mu is released, so a destructor of its captures
        // may itself take the lock or post.
        task = nullptr;
        return false;
    }
    if (thread_.joinable() && st_->ended) {
        // The last thread ended for want of work: it has left its loop and
        // touches nothing under the lock any more.
        thread_.join();
    }
    if (!thread_.joinable()) {
        try {
            // ended is cleared before the thread exists so a racing post or hasThread sees it as
            // live; the outer catch sets it back if creation fails.
            st_->ended = false;
            auto* rt = coop::here();
            // When a coop runtime is present, it is told before creation and told again if
            // creation throws, so a turn it handed out is given back.
            auto* turn = rt != nullptr ? rt->threadStarting(st_->name) : nullptr;
            try {
                // The thread holds its own shared_ptr to State, so State outlives a Worker
                // destroyed or a thread detached while it runs.
                thread_ = std::thread([st = st_, rt, turn]() mutable {
                    if (rt != nullptr) rt->threadStarted(turn);
                    nameThisThread(st->name);
                    loop(st);
                    // Let go of the worker before giving up the turn: the
                    // last owner's destruction must not run beside the next
                    // thread to go.
                    st.reset();
                    if (rt != nullptr) rt->threadEnding();
                });
            } catch (const std::system_error&) {
                if (rt != nullptr) rt->threadNotStarted(turn);
                throw;
            }
            // The new loop first takes st_->mu, held here, so no task runs before id is recorded.
            st_->id = thread_.get_id();
        } catch (const std::system_error&) {
            st_->ended = true;
            // No thread could be made: by default the task runs on the caller's thread, otherwise
            // it is refused like a closed worker.
            if (!st_->options.runHereWithoutThread) {
                lk.unlock();
                task = nullptr;
                return false;
            }
            lk.unlock();
            // st_->mu is released first so the inline task may post to this worker; inlineMu_
            // keeps inline runs from several posters one at a time.
            base::MutexLock one(inlineMu_);
            Task t{std::move(task), std::move(what)};
            run(*st_, t);
            return true;
        }
    }
    st_->queue.push_back(Task{std::move(task), std::move(what)});
    st_->cv.notify_one();
    return true;
}

// Exceptions are logged, never rethrown, so the loop goes on; an empty what is replaced by a text
// built from the worker's name.
void Worker::run(State& st, Task& task) {
    try {
        task.fn();
    } catch (const std::exception& e) {
        if (st.options.logger) {
            st.options.logger->printf("error interno: %s: %s",
                                      task.what.empty() ? textf("una tarea de %q", st.name) : task.what, e.what());
        }
    } catch (...) {
        if (st.options.logger) {
            st.options.logger->printf("error interno: %s: excepción desconocida",
                                      task.what.empty() ? textf("una tarea de %q", st.name) : task.what);
        }
    }
}

void Worker::loop(const std::shared_ptr<State>& st) {
    base::MutexLock lk(st->mu);
    const auto idleEnd = st->options.idleEnd;
    const std::function<bool()> ready = [&]() REQUIRES(st->mu) { return st->closed || !st->queue.empty(); };
    for (;;) {
        if (idleEnd > SteadyClock::duration::zero()) {
            const auto now = st->clock->now();
            // now + idleEnd is clamped to time_point::max() so a very long idleEnd cannot
            // overflow.
            const auto until = now > SteadyClock::time_point::max() - idleEnd ? SteadyClock::time_point::max()
                                                                               : now + idleEnd;
            // Idle for long enough: the thread ends, the next post starts one.
            if (!st->clock->waitUntil(lk.native(), st->cv, until, ready)) break;
        } else {
            (void)st->clock->waitUntil(lk.native(), st->cv, kNoDeadline, ready);
        }
        // The queue is empty here only after close, which empties it and refuses later posts.
        if (st->queue.empty()) break;
        Task task = std::move(st->queue.front());
        st->queue.pop_front();
        // Unlocked while the task runs, so posts and close are not held up and a task may post to
        // its own worker.
        lk.unlock();
        run(*st, task);
        // What the task held goes now, not when the next one comes.
        task = Task{};
        lk.lock();
    }
    // Set under the lock before notifying, so post joins the finished thread and stopUntil's wait
    // returns.
    st->ended = true;
    st->cv.notify_all();
}

void Worker::close() {
    // Queued tasks are moved out under the lock and destroyed after it is released, front first.
    std::deque<Task> dropped;
    {
        base::MutexLock lk(st_->mu);
        st_->closed = true;
        dropped.swap(st_->queue);
    }
    st_->cv.notify_all();
    while (!dropped.empty()) dropped.pop_front();
}

bool Worker::onWorkerThread() const {
    base::MutexLock lk(st_->mu);
    return thread_.joinable() && !st_->ended && st_->id == std::this_thread::get_id();
}

bool Worker::hasThread() const {
    base::MutexLock lk(st_->mu);
    return thread_.joinable() && !st_->ended;
}

bool Worker::stop(SteadyClock::time_point deadline) { return stopUntil(&deadline); }

void Worker::stop() { (void)stopUntil(nullptr); }

bool Worker::stopUntil(const SteadyClock::time_point* deadline) {
    close();
    base::MutexLock lk(st_->mu);
    // No thread: true when one ran and ended, or none ever started (default id).
    if (!thread_.joinable()) return st_->ended || st_->id == std::thread::id();
    // Joining its own thread would throw; detached, the loop ends after the current task because
    // closed is set.
    if (st_->id == std::this_thread::get_id()) {
        // A task stopping its own worker: the loop ends after it.
        thread_.detach();
        return false;
    }
    bool ended = true;
    if (deadline != nullptr) {
        ended = st_->clock->waitUntil(lk.native(), st_->cv, *deadline, [&]() REQUIRES(st_->mu) { return st_->ended; });
    } else {
        (void)st_->clock->waitUntil(lk.native(), st_->cv, kNoDeadline,
                                    [&]() REQUIRES(st_->mu) { return st_->ended; });
    }
    // Moved out under the lock so a concurrent post sees no thread; joined unlocked while the
    // thread drops State and ends its turn.
    std::thread t = std::move(thread_);
    lk.unlock();
    if (ended) {
        t.join();
    } else {
        // On timeout the detached thread keeps State alive through its own shared_ptr.
        t.detach();
    }
    return ended;
}

Sequences::Sequences(std::shared_ptr<Clock> clock, WorkerOptions options)
    : clock_(clock ? std::move(clock) : systemClock()), options_(std::move(options)) {}

Sequences::~Sequences() { stop(); }

bool Sequences::post(const std::string& name, std::function<void()> task, std::string what) {
    std::shared_ptr<Worker> w;
    {
        base::MutexLock lk(mu_);
        if (!closed_) {
            auto& slot = byName_[name];
            if (!slot) slot = std::make_shared<Worker>(name, clock_, options_);
            w = slot;
        }
    }
    if (!w) {
        task = nullptr;
        return false;
    }
    // Posted outside mu_, so an inline run on one name does not block other names.
    return w->post(std::move(task), std::move(what));
}

void Sequences::close() {
    // byName_ is copied under mu_ and each worker closed outside it.
    for (auto& w : [this] {
             base::MutexLock lk(mu_);
             closed_ = true;
             return byName_;
         }()) {
        w.second->close();
    }
}

bool Sequences::stop(SteadyClock::time_point deadline) {
    close();
    bool ended = true;
    // One deadline for all: they end side by side, not one budget each.
    for (auto& w : all()) ended = w->stop(deadline) && ended;
    return ended;
}

void Sequences::stop() {
    close();
    for (auto& w : all()) w->stop();
}

std::vector<std::shared_ptr<Worker>> Sequences::all() const {
    base::MutexLock lk(mu_);
    std::vector<std::shared_ptr<Worker>> out;
    // A snapshot of shared_ptrs, so callers use the workers without holding mu_.
    for (const auto& [name, w] : byName_) out.push_back(w);
    return out;
}

}  // namespace velmora::base
