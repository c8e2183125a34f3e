// Cooperative running: a mode in which the process's threads take turns, one
// at a time, and the turn passes only where a thread waits (a Clock wait, a
// base::Mutex held by another, its own end). Who runs next and when time moves
// are decided by a Policy, so that a seeded choice replays the same order of
// everything, and time, which is virtual, jumps to the next deadline when every
// thread waits.
//
// Off unless a Runtime is installed (the simulator installs one at its start);
// then every Clock, the system's too, runs on the runtime's time. Outside it
// the hooks below cost one load each.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"

namespace velmora::base::coop {

class Runtime;

// The runtime the calling thread takes turns in; none in the product, and
// none for a thread the runtime did not make.
Runtime* here();
// The runtime in force for threads about to be made.
Runtime* active();

// Who runs next: given how many threads may run (in the order they were
// made), one of them.
using Policy = std::function<size_t(size_t runnable)>;

class Runtime {
public:
    // start: the virtual time's origin; wallStart the date it shows then.
    Runtime(Policy policy, SteadyClock::time_point start, std::chrono::system_clock::time_point wallStart);
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    // Installs the runtime and makes the calling thread its first one
    // (group 0), with the turn. Once per process.
    void enter(std::string name);
    // Uninstalls it; the calling thread goes on as an ordinary one. Threads
    // still in it (a killed group's) stay parked: the runtime must then
    // outlive them, that is, never be destroyed.
    void leave();

    SteadyClock::time_point now() const;
    std::chrono::system_clock::time_point wallNow() const;
    // The date moved by hand; the monotonic time does not notice.
    void jumpWall(std::chrono::system_clock::duration d);

    // The calling thread waits until time t (a step of the world's script);
    // for a time already come, it only lets the draws choose who goes first.
    void sleepUntil(SteadyClock::time_point t);
    // The calling thread lets the others run until none can, without moving
    // the time.
    void settle();

    // New threads join the caller's group; a group's threads can be killed
    // at once (a process ended where it stood).
    int newGroup();
    void setGroup(int group);  // of the calling thread
    // The group's threads never run again; whatever they hold stays held.
    void kill(int group);

    // The chance that taking a free lock passes the turn first: a real
    // thread may lose its CPU anywhere, and a lock is where it matters. Not
    // for group 0 (the caller of enter and what it makes in that group).
    double preempt = 0;
    // Asked with preempt: a number in [0, 1).
    std::function<double()> draw;

    // Called by the runtime when nothing can run and nothing will wake: the
    // text says who waits. The default aborts.
    std::function<void(const std::string&)> onStuck;
    // Each time the turn passes (thread name and number), for a trace.
    std::function<void(std::string_view, int)> onSwitch;

    // How many times the turn passed, and how many threads were made.
    uint64_t switches() const { return switches_; }
    int threadsMade() const { return nextID_; }

    // Hooks (base::Mutex, Worker, the clocks).
    struct Thread;
    Thread* threadStarting(std::string_view name);  // on the maker, before the thread exists
    void threadStarted(Thread* t);                  // first thing on the new thread
    void threadNotStarted(Thread* t);               // the system gave no thread
    void threadEnding();                            // last thing on it
    void lock(std::mutex& m);
    void unlock(std::mutex& m);
    bool tryLock(std::mutex& m);
    bool wait(std::unique_lock<std::mutex>& lk, SteadyClock::time_point deadline, const std::function<bool()>& pred);

private:
    // Gives the turn to the next thread and waits for it to come back (not
    // when the caller ended).
    void pass(Thread* me);
    Thread* pick();
    bool free(const std::mutex* m) const { return owner_.find(m) == owner_.end(); }
    std::string whoWaits() const;

    Policy policy_;
    SteadyClock::time_point now_;
    SteadyClock::time_point start_;
    std::chrono::system_clock::time_point wallStart_;
    std::chrono::system_clock::duration wallShift_{0};
    std::vector<std::unique_ptr<Thread>> threads_;
    std::map<const std::mutex*, Thread*> owner_;
    int nextID_ = 0;
    int nextGroup_ = 1;
    uint64_t switches_ = 0;
};

}  // namespace velmora::base::coop
