#include "base/scheduler.h"

#include "base/thread_name.h"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <utility>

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

}  // namespace

struct SchedulerState : std::enable_shared_from_this<SchedulerState> {
    struct Task {
        std::function<void()> fn;
        TimePoint due;
        Duration period{};  // zero: once
        bool cancelled = false;
    };

    explicit SchedulerState(std::shared_ptr<Clock> c) : clock(std::move(c)) {}

    void run();
    void startLocked();

    const std::shared_ptr<Clock> clock;
    std::mutex mu;
    std::condition_variable wake;  // the thread: new earliest work, or stop
    std::condition_variable idle;  // cancels waiting for a running piece
    std::map<uint64_t, Task> tasks;
    // Ordered by due time; a periodic task's node is moved, not reallocated.
    std::set<std::pair<TimePoint, uint64_t>> queue;
    uint64_t nextId = 1;
    uint64_t running = 0;
    std::thread::id runningOn;
    bool woken = false;
    bool stopping = false;
    std::thread thread;
};

void SchedulerState::startLocked() {
    if (thread.joinable() || stopping) return;
    try {
        thread = std::thread([self = shared_from_this()] {
            nameThisThread("scheduler");
            self->run();
        });
    } catch (const std::system_error&) {
        // Left unstarted: the work stays queued and the next piece handed in
        // tries again, so one failure never switches the timers off for good.
    }
}

void SchedulerState::run() {
    std::unique_lock lk(mu);
    const std::function<bool()> wakeUp = [this] { return stopping || woken; };
    while (!stopping) {
        woken = false;
        const TimePoint now = clock->now();
        if (queue.empty() || queue.begin()->first > now) {
            // A far-off time point handed to the library whole can overflow
            // when it is converted: an idle thread looks again once an hour.
            TimePoint until = later(now, std::chrono::hours(1));
            if (!queue.empty() && queue.begin()->first < until) until = queue.begin()->first;
            clock->waitUntil(lk, wake, until, wakeUp);
            continue;
        }
        auto node = queue.extract(queue.begin());
        const uint64_t id = node.value().second;
        auto it = tasks.find(id);
        running = id;
        runningOn = std::this_thread::get_id();
        lk.unlock();
        try {
            it->second.fn();
        } catch (...) {
            // Work that throws must not take the other timers down with it.
        }
        lk.lock();
        running = 0;
        idle.notify_all();
        Task& t = it->second;
        if (t.cancelled || t.period == Duration::zero() || stopping) {
            std::function<void()> fn = std::move(t.fn);
            tasks.erase(it);
            // What it captured may cancel other work: released outside the lock.
            lk.unlock();
            fn = nullptr;
            lk.lock();
            continue;
        }
        const TimePoint after = clock->now();
        TimePoint next = later(t.due, t.period);
        if (next <= after) next = later(t.due, t.period * ((after - t.due) / t.period));
        t.due = next;
        node.value().first = next;
        queue.insert(std::move(node));
    }
    std::map<uint64_t, Task> dropped = std::move(tasks);
    tasks.clear();
    queue.clear();
    // stop() called from inside a piece of work could not join this thread.
    if (thread.joinable() && thread.get_id() == std::this_thread::get_id()) thread.detach();
    lk.unlock();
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
    {
        std::unique_lock lk(s->mu);
        auto it = s->tasks.find(id);
        if (it == s->tasks.end()) return;
        if (s->running == id) {
            if (s->runningOn == std::this_thread::get_id()) {
                // From inside the work: it ends when this run returns.
                it->second.cancelled = true;
                return;
            }
            s->idle.wait(lk, [&] { return s->running != id; });
            it = s->tasks.find(id);
            if (it == s->tasks.end()) return;
        }
        s->queue.erase({it->second.due, id});
        fn = std::move(it->second.fn);
        s->tasks.erase(it);
    }
}

// --- Scheduler ----------------------------------------------------------------

Scheduler::Scheduler(std::shared_ptr<Clock> clock) : state_(std::make_shared<SchedulerState>(std::move(clock))) {}

Scheduler::~Scheduler() { stop(); }

const std::shared_ptr<Clock>& Scheduler::clock() const { return state_->clock; }

Scheduler::Handle Scheduler::add(TimePoint due, Duration period, std::function<void()> fn) {
    Handle h;
    if (!fn) return h;
    std::lock_guard lk(state_->mu);
    if (state_->stopping) return h;
    const uint64_t id = state_->nextId++;
    state_->tasks.emplace(id, SchedulerState::Task{std::move(fn), due, period, false});
    auto [pos, inserted] = state_->queue.emplace(due, id);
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

Scheduler::Handle Scheduler::at(TimePoint t, std::function<void()> fn) {
    return add(t, Duration::zero(), std::move(fn));
}

Scheduler::Handle Scheduler::after(Duration d, std::function<void()> fn) {
    return add(later(state_->clock->now(), d), Duration::zero(), std::move(fn));
}

Scheduler::Handle Scheduler::every(Duration d, std::function<void()> fn) {
    // A period of nothing would spin: the shortest one is a millisecond.
    const Duration period = std::max<Duration>(d, std::chrono::milliseconds(1));
    return add(later(state_->clock->now(), period), period, std::move(fn));
}

void Scheduler::stop() {
    std::thread t;
    {
        std::lock_guard lk(state_->mu);
        state_->stopping = true;
        state_->wake.notify_all();
        if (state_->thread.joinable() && state_->thread.get_id() != std::this_thread::get_id()) {
            t = std::move(state_->thread);
        }
    }
    if (t.joinable()) t.join();
    std::map<uint64_t, SchedulerState::Task> dropped;
    std::lock_guard lk(state_->mu);
    // The thread clears what it leaves; this is for work handed in while no
    // thread could be started.
    if (!state_->thread.joinable()) {
        dropped = std::move(state_->tasks);
        state_->tasks.clear();
        state_->queue.clear();
    }
}

Scheduler& processScheduler() {
    static Scheduler* s = new Scheduler(systemClock());
    return *s;
}

}  // namespace velmora::base
