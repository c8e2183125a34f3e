#include "base/scheduler.h"

#include "base/format.h"
#include "base/worker.h"
#include "base/mutex.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <utility>
#include <vector>

namespace velmora::base {

using TimePoint = SteadyClock::time_point;
using Duration = SteadyClock::duration;

namespace {

// now + d without overflow: a far-off delay is "never", not the past.
TimePoint later(TimePoint now, Duration d) {
    if (d <= Duration::zero()) return now;
    if (now > TimePoint::max() - d) return TimePoint::max();
    return now + d;
}

// The first point of the grid due + k·period (k ≥ 1) strictly after end.
TimePoint gridAfter(TimePoint due, Duration period, TimePoint end) {
    if (end < due) return later(due, period);
    const auto k = (end - due) / period + 1;
    if (k > (TimePoint::max() - due) / period) return TimePoint::max();
    return due + period * k;
}

const char* const kDefaultWhat = "un trabajo programado";

}  // namespace

struct Scheduler::Spec {
    TimePoint due;
    Duration period{};  // zero: once
    std::function<void()> fn;
    std::string what;
    Sequence* worker = nullptr;
    std::function<bool()> wanted;
};

struct SchedulerState : std::enable_shared_from_this<SchedulerState> {
    // Every flag is under mu, except reported.
    struct Task {
        uint64_t id = 0;
        std::function<void()> fn;
        std::string what;
        TimePoint due;
        Duration period{};
        Sequence* worker = nullptr;
        std::function<bool()> wanted;
        bool cancelled = false;
        bool posting = false;  // the timer is handing a run to the worker
        bool pending = false;  // a run is queued on the worker, or runs there
        bool running = false;  // fn runs (here or on the worker)
        std::thread::id runningOn;
        std::atomic<bool> reported{false};  // a throw was logged: the next ones are not
    };
    using TaskPtr = std::shared_ptr<Task>;

    explicit SchedulerState(std::shared_ptr<Clock> c, std::shared_ptr<Logger> l)
        : clock(std::move(c)), logger(std::move(l)) {}

    void run();
    void startLocked() REQUIRES(mu);
    // Both let go of lk (which holds mu) around the work and take it back.
    void fire(base::MutexLock& lk, const TaskPtr& t) REQUIRES(mu) NO_THREAD_SAFETY_ANALYSIS;
    void post(base::MutexLock& lk, const TaskPtr& t) REQUIRES(mu) NO_THREAD_SAFETY_ANALYSIS;
    void runOnWorker(const TaskPtr& t);
    // Calls f, reporting what escapes it once per task.
    template <class F>
    auto guarded(Task& t, F&& f) -> decltype(f());
    void report(Task& t, const char* text);
    // Takes t out of the books. What it captured is handed back, for the
    // caller to release outside the lock, unless a run of it is queued or
    // under way: that run releases it.
    std::function<void()> retireLocked(Task& t) REQUIRES(mu);
    // Every task, for a scheduler that stops. One whose run is queued or under
    // way on its worker stays in the books until that run ends.
    std::vector<TaskPtr> dropLocked() REQUIRES(mu);

    const std::shared_ptr<Clock> clock;
    base::Mutex mu;
    std::shared_ptr<Logger> logger GUARDED_BY(mu);
    std::condition_variable wake;  // the thread: new earliest work, or stop
    std::map<uint64_t, TaskPtr> tasks GUARDED_BY(mu);
    // Ordered by due time.
    std::set<std::pair<TimePoint, uint64_t>> queue GUARDED_BY(mu);
    uint64_t nextId GUARDED_BY(mu) = 1;
    bool woken GUARDED_BY(mu) = false;
    bool stopping GUARDED_BY(mu) = false;
    bool started GUARDED_BY(mu) = false;  // run() is on the runner
    // The timers' own sequence: run() is its one long task. Never run on a
    // poster's thread, which holds mu.
    Worker runner{"scheduler", systemClock(),
                  WorkerOptions{.logger = nullptr, .idleEnd = std::chrono::seconds(1), .runHereWithoutThread = false}};
};

void SchedulerState::startLocked() {
    if (started || stopping) return;
    // Left unstarted when no thread can be had: the work stays queued and the
    // next piece handed in tries again, so one failure never switches the
    // timers off for good.
    started = runner.post([self = shared_from_this()] { self->run(); }, "el programador de tareas");
}

void SchedulerState::report(Task& t, const char* text) {
    if (t.reported.exchange(true)) return;
    std::shared_ptr<Logger> l;
    {
        base::MutexLock lk(mu);
        l = logger;
    }
    if (l) l->printf("error interno: %s: %s", t.what.empty() ? std::string(kDefaultWhat) : t.what, text);
}

template <class F>
auto SchedulerState::guarded(Task& t, F&& f) -> decltype(f()) {
    try {
        return f();
    } catch (const std::exception& e) {
        report(t, e.what());
    } catch (...) {
        report(t, "excepción desconocida");
    }
    return decltype(f())();
}

std::function<void()> SchedulerState::retireLocked(Task& t) {
    t.cancelled = true;
    queue.erase({t.due, t.id});
    if (auto it = tasks.find(t.id); it != tasks.end() && it->second.get() == &t) tasks.erase(it);
    if (t.running || t.pending || t.posting) return nullptr;
    t.wanted = nullptr;
    return std::move(t.fn);
}

std::vector<SchedulerState::TaskPtr> SchedulerState::dropLocked() {
    std::vector<TaskPtr> dropped;
    queue.clear();
    for (auto it = tasks.begin(); it != tasks.end();) {
        it->second->cancelled = true;
        if (it->second->pending) {
            ++it;
            continue;
        }
        dropped.push_back(std::move(it->second));
        it = tasks.erase(it);
    }
    return dropped;
}

void SchedulerState::run() {
    base::MutexLock lk(mu);
    const std::function<bool()> wakeUp = [this]() REQUIRES(mu) { return stopping || woken; };
    while (!stopping) {
        woken = false;
        const TimePoint now = clock->now();
        if (queue.empty() || queue.begin()->first > now) {
            // A far-off time point handed to the library whole can overflow
            // when it is converted: an idle thread looks again once an hour.
            TimePoint until = later(now, std::chrono::hours(1));
            if (!queue.empty() && queue.begin()->first < until) until = queue.begin()->first;
            clock->waitUntil(lk.native(), wake, until, wakeUp);
            continue;
        }
        const uint64_t id = queue.begin()->second;
        queue.erase(queue.begin());
        TaskPtr t = tasks.at(id);
        if (t->worker != nullptr) {
            post(lk, t);
        } else {
            fire(lk, t);
        }
        if (t->cancelled || t->period == Duration::zero() || stopping) {
            std::function<void()> fn;
            // A posted one-shot is retired by its run on the worker.
            if (t->worker == nullptr || t->period != Duration::zero() || !t->pending) fn = retireLocked(*t);
            // What it captured may cancel other work: released outside the lock.
            lk.unlock();
            fn = nullptr;
            t.reset();
            lk.lock();
            continue;
        }
        // Never a time in the past: a run that overran waits for the grid.
        t->due = gridAfter(t->due, t->period, clock->now());
        queue.emplace(t->due, id);
    }
    std::vector<TaskPtr> dropped = dropLocked();
    lk.unlock();
}

void SchedulerState::fire(base::MutexLock& lk, const TaskPtr& t) {
    t->running = true;
    t->runningOn = std::this_thread::get_id();
    lk.unlock();
    guarded(*t, [&] { t->fn(); });
    lk.lock();
    t->running = false;
}

void SchedulerState::post(base::MutexLock& lk, const TaskPtr& t) {
    // Coalesced: while a run is queued or running, the timer adds none.
    if (t->pending) return;
    t->posting = true;
    lk.unlock();
    const bool want = !t->wanted || guarded(*t, [&] { return t->wanted(); });
    lk.lock();
    if (want && !t->cancelled && !stopping) {
        t->pending = true;
        lk.unlock();
        const bool posted = t->worker->post([self = shared_from_this(), t] { self->runOnWorker(t); }, t->what);
        lk.lock();
        if (!posted) t->pending = false;  // a closed worker: the run is dropped
    }
    t->posting = false;
}

void SchedulerState::runOnWorker(const TaskPtr& t) {
    base::MutexLock lk(mu);
    const bool once = t->period == Duration::zero();
    if (!t->cancelled && !stopping) {
        t->running = true;
        t->runningOn = std::this_thread::get_id();
        lk.unlock();
        guarded(*t, [&] { t->fn(); });
        lk.lock();
        t->running = false;
    }
    t->pending = false;
    std::function<void()> fn;
    if (once || t->cancelled || stopping) fn = retireLocked(*t);
    lk.unlock();
    fn = nullptr;
}

// --- Handle -------------------------------------------------------------------

Scheduler::Handle::Handle(Handle&& other) noexcept
    : state_(std::move(other.state_)), id_(std::exchange(other.id_, 0)) {}

Scheduler::Handle& Scheduler::Handle::operator=(Handle&& other) noexcept {
    if (this != &other) {
        cancel();
        state_ = std::move(other.state_);
        id_ = std::exchange(other.id_, 0);
    }
    return *this;
}

void Scheduler::Handle::cancel() {
    std::shared_ptr<SchedulerState> s = std::move(state_);
    const uint64_t id = std::exchange(id_, 0);
    if (!s || id == 0) return;
    std::function<void()> fn;  // released after the lock
    base::MutexLock lk(s->mu);
    auto it = s->tasks.find(id);
    if (it == s->tasks.end()) return;
    const SchedulerState::TaskPtr t = it->second;  // the books may hold the last reference
    // A flag, never a wait: a run under way (or queued on its sequence) finds
    // it, ends on its own and no run starts after; that run lets go of what
    // the work captured.
    fn = s->retireLocked(*t);
    lk.unlock();
}

// --- Scheduler ----------------------------------------------------------------

Scheduler::Scheduler(std::shared_ptr<Clock> clock, std::shared_ptr<Logger> logger)
    : state_(std::make_shared<SchedulerState>(clock ? std::move(clock) : systemClock(), std::move(logger))) {}

Scheduler::~Scheduler() { stop(); }

void Scheduler::setLogger(std::shared_ptr<Logger> logger) {
    base::MutexLock lk(state_->mu);
    state_->logger = std::move(logger);
}

const std::shared_ptr<Clock>& Scheduler::clock() const { return state_->clock; }

Scheduler::Handle Scheduler::add(Spec spec) {
    Handle h;
    if (!spec.fn) return h;
    auto t = std::make_shared<SchedulerState::Task>();
    t->fn = std::move(spec.fn);
    t->what = std::move(spec.what);
    t->due = spec.due;
    t->period = spec.period;
    t->worker = spec.worker;
    t->wanted = std::move(spec.wanted);
    base::MutexLock lk(state_->mu);
    if (state_->stopping) {
        lk.unlock();
        return h;
    }
    const uint64_t id = state_->nextId++;
    t->id = id;
    state_->tasks.emplace(id, std::move(t));
    auto [pos, inserted] = state_->queue.emplace(spec.due, id);
    (void)inserted;
    if (pos == state_->queue.begin()) {
        state_->woken = true;
        state_->wake.notify_all();
    }
    state_->startLocked();
    h.state_ = state_;
    h.id_ = id;
    return h;
}

namespace {

// A period of nothing would spin: the shortest one is a millisecond.
Duration periodOf(Duration d) { return std::max<Duration>(d, std::chrono::milliseconds(1)); }

}  // namespace

Scheduler::Handle Scheduler::at(TimePoint t, std::function<void()> fn, std::string what) {
    return add(Spec{t, Duration::zero(), std::move(fn), std::move(what), nullptr, nullptr});
}

Scheduler::Handle Scheduler::after(Duration d, std::function<void()> fn, std::string what) {
    return add(Spec{later(state_->clock->now(), d), Duration::zero(), std::move(fn), std::move(what), nullptr, nullptr});
}

Scheduler::Handle Scheduler::every(Duration d, std::function<void()> fn, std::string what) {
    const Duration period = periodOf(d);
    return add(Spec{later(state_->clock->now(), period), period, std::move(fn), std::move(what), nullptr, nullptr});
}

Scheduler::Handle Scheduler::after(Duration d, Sequence& worker, std::function<void()> fn, std::string what) {
    return add(Spec{later(state_->clock->now(), d), Duration::zero(), std::move(fn), std::move(what), &worker, nullptr});
}

Scheduler::Handle Scheduler::every(Duration d, Sequence& worker, std::function<void()> fn, std::string what,
                                   std::function<bool()> wanted) {
    const Duration period = periodOf(d);
    return add(Spec{later(state_->clock->now(), period), period, std::move(fn), std::move(what), &worker,
                    std::move(wanted)});
}

void Scheduler::stop() {
    {
        base::MutexLock lk(state_->mu);
        state_->stopping = true;
        state_->wake.notify_all();
    }
    // Waits for run() to end; from inside a piece of work it only lets go.
    state_->runner.stop();
    std::vector<SchedulerState::TaskPtr> dropped;
    base::MutexLock lk(state_->mu);
    // run() clears what it leaves; this is for work handed in while no thread
    // could be started.
    if (!state_->started) dropped = state_->dropLocked();
}

Scheduler& processScheduler() {
    static Scheduler* s = new Scheduler(systemClock());
    return *s;
}

}  // namespace velmora::base
