// The single-instance lock: an open handle on a file that the operating system
// will not share, so only one copy of the agent runs for a user. The system
// drops the handle when the process ends, however it ends, so a crash leaves no
// stale lock. The handle is never passed on to child processes: the updater
// starts the new version while this one still runs.
//
// Windows: CreateFileW with no sharing. Elsewhere: an exclusive flock on the
// same file. Returns errors only; never logs.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"

namespace velmora::singleton {

// Another holder has the lock file open.
extern const base::Error ErrAlreadyRunning;

// A held lock, or no lock at all (default-constructed, moved from or released).
// Has no mutex of its own: its owner serialises Release and moves.
class Lock {
public:
    Lock() = default;
    Lock(Lock&& other) noexcept;
    Lock& operator=(Lock&& other) noexcept;
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;
    // Releases a lock still held; the close error is lost here.
    ~Lock();

    bool held() const { return handle_ != kNoHandle; }

    // Closes the handle; the lock counts as released whatever the outcome and
    // the close error is returned. On no lock, or once released, does nothing.
    base::Result<void> Release();

    // What handle_ holds when there is no lock: zero for a Windows handle, -1
    // for a descriptor (0 is a valid one).
#ifdef _WIN32
    static constexpr std::intptr_t kNoHandle = 0;
#else
    static constexpr std::intptr_t kNoHandle = -1;
#endif

private:
    friend base::Result<Lock> Acquire(const std::string& path);
    explicit Lock(std::intptr_t handle) : handle_(handle) {}
    std::intptr_t handle_ = kNoHandle;
};

// Creates the folder of path (mode 0700) and takes the lock on path, creating
// the file or emptying a leftover one. ErrAlreadyRunning (unwrapped) when
// another holder, in this process or another, has it; a read-only or otherwise
// denied file counts as held.
base::Result<Lock> Acquire(const std::string& path);

}  // namespace velmora::singleton
