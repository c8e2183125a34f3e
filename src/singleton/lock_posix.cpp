#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "singleton/lock.h"
#include "singleton/platform.h"

namespace velmora::singleton::platform {

base::Result<base::OsHandle> openExclusive(const std::string& path) {
    // O_CLOEXEC: a child started while the lock is held (the new version during
    // an update) must not keep the lock alive. No O_TRUNC: the file is emptied
    // only once the lock is ours.
    int fd;
    do {
        fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW, 0600);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        const int err = errno;
        // A read-only or otherwise denied file counts as held.
        if (err == EACCES || err == EPERM) return base::fail(ErrAlreadyRunning);
        return base::fail(base::sysError(err, "open"));
    }
    base::OsHandle owned(fd);
    // flock locks belong to the open file, so a second open in this process
    // conflicts too, and the system drops the lock when the process ends.
    int rc;
    do {
        rc = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        const int err = errno;
        if (err == EWOULDBLOCK) return base::fail(ErrAlreadyRunning);
        return base::fail(base::sysError(err, "flock"));
    }
    // The content means nothing; a leftover is emptied like the Windows build
    // does. Failing to empty it does not weaken the lock.
    if (::ftruncate(fd, 0) != 0) {
    }
    return owned;
}

}  // namespace velmora::singleton::platform
