/*
 * Runs the threads the runtime makes one at a time on virtual time. Each Thread carries a turn it
 * sleeps on, and pass is where the turn moves. A thread that cannot go on (a lock held by another,
 * an unmet condition, a sleep, its end) records why in its entry and calls pass. pass asks pick
 * for a runnable thread, gives it the turn and sleeps until its own turn comes back. owner_ maps
 * each lock taken through the hooks to its holder and is the runtime's view of which locks are
 * free; when nothing can run, pick moves now_ to the earliest waiter deadline.
 */
#include "base/coop.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "base/format.h"

#ifdef __linux__
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

namespace velmora::base::coop {

namespace {
// Set by enter and cleared by leave; the release store in enter pairs with the acquire in
// active().
std::atomic<Runtime*> g_active{nullptr};
// The calling thread's entry in threads_, or null for a thread the runtime did not make; every
// hook tests it to choose between cooperative and plain behaviour.
thread_local Runtime::Thread* t_current = nullptr;
// While the runtime asks a waiter's condition or its own hooks, locks taken
// are plain ones: they never pass the turn from inside the passing.
thread_local bool t_asking = false;
}  // namespace

Runtime* active() { return g_active.load(std::memory_order_acquire); }

Runtime* here() { return t_current != nullptr ? g_active.load(std::memory_order_relaxed) : nullptr; }

struct Runtime::Thread {
    // ready threads may be picked at once; blocked ones once blockedOn is free; waiting ones once
    // waitMutex is free and either pred holds or the deadline has come; settling ones only when
    // nothing else can run; ended and dead ones never.
    enum class State { ready, running, blocked, waiting, settling, ended, dead };
    int id = 0;
    std::string name;
    int group = 0;
    State state = State::ready;
    // blockedOn is read only in the blocked state, and the next three only in the waiting state;
    // pred points into the frame of the wait call that parked the thread.
    const std::mutex* blockedOn = nullptr;
    const std::mutex* waitMutex = nullptr;
    const std::function<bool()>* pred = nullptr;
    SteadyClock::time_point deadline = kNoDeadline;
#ifdef __linux__
    // The turn: a futex word, which sleeps at once where a semaphore would
    // spin first, in one system call each way.
    std::atomic<uint32_t> turnWord{0};
    // The word stays 1 until take consumes it, so a give that comes before the take is not lost.
    void give() {
        turnWord.store(1, std::memory_order_release);
        syscall(SYS_futex, &turnWord, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
    }
    void take() {
        // FUTEX_WAIT returns at once when the word is no longer 0, so a wake between the exchange
        // and the wait cannot be missed.
        while (turnWord.exchange(0, std::memory_order_acquire) == 0) {
            syscall(SYS_futex, &turnWord, FUTEX_WAIT_PRIVATE, 0, nullptr, nullptr, 0);
        }
    }
#else
    // The turn: a plain lock and condition, which sleep at once where a
    // semaphore would spin first.
    std::mutex turnMu;
    std::condition_variable turnCv;
    // Set by give and cleared by take, so a turn given before take is kept.
    bool hasTurn = false;
    void give() {
        {
            std::lock_guard lk(turnMu);
            hasTurn = true;
        }
        turnCv.notify_one();
    }
    void take() {
        std::unique_lock lk(turnMu);
        turnCv.wait(lk, [this] { return hasTurn; });
        hasTurn = false;
    }
#endif
};

Runtime::Runtime(Policy policy, SteadyClock::time_point start, std::chrono::system_clock::time_point wallStart)
    : policy_(std::move(policy)), now_(start), start_(start), wallStart_(wallStart) {
    // Default reaction to a stuck simulation: print who waits, then abort.
    onStuck = [](const std::string& who) {
        std::fprintf(stderr, "simulación bloqueada: %s\n", who.c_str());
        std::abort();
    };
}

Runtime::~Runtime() { leave(); }

void Runtime::leave() {
    // Clears the global only when this runtime is the installed one.
    if (g_active.load() == this) g_active.store(nullptr);
    t_current = nullptr;
}

void Runtime::enter(std::string name) {
    auto t = std::make_unique<Thread>();
    t->id = nextID_++;
    t->name = std::move(name);
    // The entering thread already has the turn, so it is running and keeps the default group 0.
    t->state = Thread::State::running;
    t_current = t.get();
    threads_.push_back(std::move(t));
    // Published last, so a thread that sees the runtime through active() also sees this first
    // thread registered.
    g_active.store(this, std::memory_order_release);
}

SteadyClock::time_point Runtime::now() const { return now_; }

std::chrono::system_clock::time_point Runtime::wallNow() const {
    // Date = wallStart + virtual time elapsed + hand shifts; for example, 5s of virtual time plus
    // a jumpWall of 1h shows wallStart + 1h0m5s.
    return wallStart_ + std::chrono::duration_cast<std::chrono::system_clock::duration>(now_ - start_) + wallShift_;
}

void Runtime::jumpWall(std::chrono::system_clock::duration d) { wallShift_ += d; }

void Runtime::sleepUntil(SteadyClock::time_point t) {
    if (t <= now_) {
        // Now: the others that can run meanwhile may, as the draws say.
        Thread* me = t_current;
        me->state = Thread::State::ready;
        pass(me);
        return;
    }
    std::mutex m;
    std::unique_lock lk(m);
    // The local mutex is recorded as held so that wait's release and retake of it keep owner_
    // consistent; the predicate is never true, so only the deadline ends the wait.
    owner_[&m] = t_current;
    (void)wait(lk, t, [] { return false; });
    owner_.erase(&m);
}

void Runtime::settle() {
    Thread* me = t_current;
    // pick returns a settler only when no other thread can run, and before it would move the time,
    // so now_ stays put.
    me->state = Thread::State::settling;
    pass(me);
}

int Runtime::newGroup() { return nextGroup_++; }

void Runtime::setGroup(int group) {
    if (t_current != nullptr) t_current->group = group;
}

void Runtime::kill(int group) {
    for (auto& t : threads_) {
        // Dead threads are never picked again, so they stay parked in take; their owner_ entries
        // remain, so locks they hold stay held.
        if (t->group == group && t.get() != t_current && t->state != Thread::State::ended) t->state = Thread::State::dead;
    }
}

Runtime::Thread* Runtime::threadStarting(std::string_view name) {
    auto t = std::make_unique<Thread>();
    t->id = nextID_++;
    t->name = std::string(name);
    // The new thread is ready at once, so pick may choose it before it reaches threadStarted; its
    // turn word keeps that give. It inherits the maker's group, or 0 for a maker outside the
    // runtime.
    t->group = t_current != nullptr ? t_current->group : 0;
    threads_.push_back(std::move(t));
    return threads_.back().get();
}

void Runtime::threadStarted(Thread* t) {
    t_current = t;
    // The new thread sleeps here until pick chooses it.
    t->take();
}

void Runtime::threadNotStarted(Thread* t) { t->state = Thread::State::ended; }

void Runtime::threadEnding() {
    Thread* me = t_current;
    if (me == nullptr) return;
    me->state = Thread::State::ended;
    // pass does not wait for the turn to come back to an ended thread, so the thread leaves the
    // runtime here.
    t_current = nullptr;
    pass(me);
}

void Runtime::lock(std::mutex& m) {
    Thread* me = t_current;
    // Outside the runtime, or inside a policy, draw, predicate or onSwitch call, the lock is an
    // ordinary one.
    if (me == nullptr || t_asking) {
        m.lock();
        return;
    }
    // Group 0 is the world's script and checks: they see one moment whole.
    if (preempt > 0 && me->group != 0 && draw && [&] {
            t_asking = true;
            const bool go = draw() < preempt;
            t_asking = false;
            return go;
        }()) {
        me->state = Thread::State::ready;
        pass(me);
    }
    // A blocked thread is picked only when its lock is free; the loop checks again each time this
    // thread gets the turn back.
    while (!free(&m)) {
        me->state = Thread::State::blocked;
        me->blockedOn = &m;
        pass(me);
    }
    m.lock();
    // Recording the holder is what makes other threads' lock calls and pick see the lock as taken.
    owner_[&m] = me;
}

bool Runtime::tryLock(std::mutex& m) {
    // Never passes the turn: a held lock fails at once.
    if (t_current == nullptr || t_asking) return m.try_lock();
    if (!free(&m)) return false;
    m.lock();
    owner_[&m] = t_current;
    return true;
}

void Runtime::unlock(std::mutex& m) {
    // Unlocking does not pass the turn; a thread blocked on m can run only at the holder's next
    // pass.
    if (t_current != nullptr && !t_asking) owner_.erase(&m);
    m.unlock();
}

bool Runtime::wait(std::unique_lock<std::mutex>& lk, SteadyClock::time_point deadline,
                   const std::function<bool()>& pred) {
    Thread* me = t_current;
    if (me == nullptr) {
        std::fprintf(stderr, "simulación: una espera fuera de sus hilos\n");
        std::abort();
    }
    for (;;) {
        // Both checks run under the caller's lock, before parking, so a condition already met or a
        // deadline already passed returns without a switch. After each wake pred is asked first,
        // so a condition that became true returns true even past the deadline.
        if (pred()) return true;
        if (now_ >= deadline) return false;
        std::mutex* m = lk.mutex();
        me->state = Thread::State::waiting;
        me->waitMutex = m;
        me->pred = &pred;
        me->deadline = deadline;
        // Erased before the real unlock, so pick sees waitMutex as free.
        owner_.erase(m);
        lk.unlock();
        pass(me);
        lk.lock();  // free: the runtime chose this thread because it was
        // The lock is the caller's again, so it is recorded as held by this thread.
        owner_[m] = me;
    }
}

Runtime::Thread* Runtime::pick() {
    // Candidates are collected in threads_ order, the creation order the Policy is given.
    std::vector<Thread*> can;
    for (;;) {
        can.clear();
        Thread* settler = nullptr;
        for (auto& t : threads_) {
            switch (t->state) {
            case Thread::State::ready:
                can.push_back(t.get());
                break;
            case Thread::State::blocked:
                if (free(t->blockedOn)) can.push_back(t.get());
                break;
            case Thread::State::waiting: {
                if (!free(t->waitMutex)) break;
                // A passed deadline makes a waiter runnable without asking its predicate.
                bool go = now_ >= t->deadline;
                if (!go) {
                    t_asking = true;
                    go = (*t->pred)();
                    t_asking = false;
                }
                if (go) can.push_back(t.get());
                break;
            }
            case Thread::State::settling:
                if (settler == nullptr) settler = t.get();
                break;
            default:
                break;
            }
        }
        if (!can.empty()) {
            // With a single candidate the policy is not asked, so draws are spent only on real
            // choices.
            if (can.size() == 1) return can.front();
            t_asking = true;
            // The modulo keeps any policy answer in range: 7 with 3 candidates picks index 1.
            const size_t i = policy_(can.size()) % can.size();
            t_asking = false;
            return can[i];
        }
        if (settler != nullptr) return settler;
        auto next = kNoDeadline;
        for (auto& t : threads_) {
            // Only deadlines still ahead count: a waiter whose deadline has come but whose lock is
            // held cannot be woken by moving the time.
            if (t->state == Thread::State::waiting && t->deadline > now_) next = std::min(next, t->deadline);
        }
        if (next == kNoDeadline) {
            onStuck(whoWaits());
            // Reached only if onStuck returns.
            std::abort();
        }
        // Time jumps straight to the earliest deadline, and the scan starts again.
        now_ = next;
    }
}

void Runtime::pass(Thread* me) {
    Thread* next = pick();
    if (next == me) {
        me->state = Thread::State::running;
        return;
    }
    // Read before give: once the turn is given, another thread runs and this one must not touch
    // runtime state.
    const bool ending = me->state == Thread::State::ended;
    next->state = Thread::State::running;
    ++switches_;
    if (onSwitch) {
        t_asking = true;
        onSwitch(next->name, next->id);
        t_asking = false;
    }
    next->give();
    if (ending) return;
    // Sleeps until some later pass picks this thread again.
    me->take();
}

std::string Runtime::whoWaits() const {
    std::string out;
    for (const auto& t : threads_) {
        const char* what = nullptr;
        switch (t->state) {
        case Thread::State::blocked:
            what = "espera un cerrojo";
            break;
        case Thread::State::waiting:
            what = t->deadline == kNoDeadline ? "espera sin plazo" : "espera con plazo";
            break;
        default:
            break;
        }
        if (what == nullptr) continue;
        if (!out.empty()) out += "; ";
        // For example "worker#3 (grupo 1) espera un cerrojo"; threads in other states are left
        // out.
        out += textf("%s#%d (grupo %d) %s", t->name, t->id, t->group, what);
    }
    return out.empty() ? "ningún hilo" : out;
}

}  // namespace velmora::base::coop

namespace velmora::base::coop {

// Plain functions that forward to the runtime's lock hooks.
void lockIn(Runtime* r, std::mutex& m) { r->lock(m); }
void unlockIn(Runtime* r, std::mutex& m) { r->unlock(m); }
bool tryLockIn(Runtime* r, std::mutex& m) { return r->tryLock(m); }

}  // namespace velmora::base::coop
