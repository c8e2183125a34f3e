// The single-instance lock: an open handle on a file that the operating system
// will not share, so only one copy of the agent runs for a user. The system
// drops the handle when the process ends, however it ends, so a crash leaves no
// stale lock. The handle is never passed on to child processes: the updater
// starts the new version while this one still runs.
//
// Windows: CreateFileW with no sharing. Elsewhere: an exclusive flock on the
// same file. Returns errors only; never logs.
#pragma once

#include <string>
#include <utility>

#include "base/error.h"
#include "base/handle.h"

namespace velmora::singleton {

// Another holder has the lock file open.
extern const base::Error ErrAlreadyRunning;

// A held lock, or no lock at all (default-constructed, moved from or released).
// Has no mutex of its own: its owner serialises Release and moves.
class Lock {
public:
    Lock() = default;
    // Moves hand the lock over; destruction releases a lock still held (the
    // close error is lost there).
    Lock(Lock&&) noexcept = default;
    Lock& operator=(Lock&&) noexcept = default;

    bool held() const { return handle_.valid(); }

    // Closes the handle; the lock counts as released whatever the outcome and
    // the close error is returned. On no lock, or once released, does nothing.
    base::Result<void> Release();

private:
    friend base::Result<Lock> Acquire(const std::string& path);
    explicit Lock(base::OsHandle handle) : handle_(std::move(handle)) {}
    base::OsHandle handle_;
};

// Creates the folder of path (mode 0700) and takes the lock on path, creating
// the file or emptying a leftover one. ErrAlreadyRunning (unwrapped) when
// another holder, in this process or another, has it; a read-only or otherwise
// denied file counts as held.
base::Result<Lock> Acquire(const std::string& path);

}  // namespace velmora::singleton
