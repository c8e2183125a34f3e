// The project's mutex, annotated for Clang's thread-safety analysis: members
// say which mutex guards them (GUARDED_BY), functions which they need held
// (REQUIRES) or must not hold (EXCLUDES), and a build with -Wthread-safety
// checks every access. g++ and the mingw build see empty macros.
//
// A condition variable waits on MutexLock::native(); a predicate that reads
// guarded members says so with REQUIRES on the lambda.
#pragma once

#include <mutex>

#if defined(__clang__)
#define VELMORA_TSA(x) __attribute__((x))
#else
#define VELMORA_TSA(x)
#endif

#define CAPABILITY(x) VELMORA_TSA(capability(x))
#define SCOPED_CAPABILITY VELMORA_TSA(scoped_lockable)
#define GUARDED_BY(x) VELMORA_TSA(guarded_by(x))
#define PT_GUARDED_BY(x) VELMORA_TSA(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) VELMORA_TSA(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) VELMORA_TSA(acquired_after(__VA_ARGS__))
#define REQUIRES(...) VELMORA_TSA(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) VELMORA_TSA(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...) VELMORA_TSA(acquire_capability(__VA_ARGS__))
#define RELEASE(...) VELMORA_TSA(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) VELMORA_TSA(try_acquire_capability(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) VELMORA_TSA(assert_capability(x))
#define RETURN_CAPABILITY(x) VELMORA_TSA(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS VELMORA_TSA(no_thread_safety_analysis)

namespace velmora::base {

namespace coop {
class Runtime;
Runtime* here();
void lockIn(Runtime* r, std::mutex& m);
void unlockIn(Runtime* r, std::mutex& m);
bool tryLockIn(Runtime* r, std::mutex& m);
}  // namespace coop

class CAPABILITY("mutex") Mutex {
public:
    Mutex() = default;
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    // Under a cooperative runtime (the simulator) a lock held by another
    // thread passes the turn instead of blocking.
    void lock() ACQUIRE() {
        if (auto* r = coop::here()) return coop::lockIn(r, m_);
        m_.lock();
    }
    void unlock() RELEASE() {
        if (auto* r = coop::here()) return coop::unlockIn(r, m_);
        m_.unlock();
    }
    bool try_lock() TRY_ACQUIRE(true) {
        if (auto* r = coop::here()) return coop::tryLockIn(r, m_);
        return m_.try_lock();
    }
    // Tells the analysis that the caller holds it (a callback that the code
    // holding it calls).
    void assertHeld() const ASSERT_CAPABILITY(this) {}

    // For the lock types below only.
    std::mutex& native() { return m_; }

private:
    std::mutex m_;
};

// A scoped lock that may be let go and taken again, like std::unique_lock.
class SCOPED_CAPABILITY MutexLock {
public:
    explicit MutexLock(Mutex& m) ACQUIRE(m) : m_(m) {
        m.lock();
        lk_ = std::unique_lock<std::mutex>(m.native(), std::adopt_lock);
    }
    // Takes over a mutex the caller holds (after a successful try_lock).
    MutexLock(Mutex& m, std::adopt_lock_t) REQUIRES(m) : m_(m), lk_(m.native(), std::adopt_lock) {}
    ~MutexLock() RELEASE() {
        if (lk_.owns_lock()) {
            lk_.release();
            m_.unlock();
        }
    }
    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;

    void lock() ACQUIRE() {
        m_.lock();
        lk_ = std::unique_lock<std::mutex>(m_.native(), std::adopt_lock);
    }
    void unlock() RELEASE() {
        lk_.release();
        m_.unlock();
    }
    // What a condition variable (or Clock::waitUntil) waits with.
    std::unique_lock<std::mutex>& native() { return lk_; }

private:
    Mutex& m_;
    std::unique_lock<std::mutex> lk_;
};

}  // namespace velmora::base
