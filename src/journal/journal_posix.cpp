// The journal's files over POSIX: fsync for durability, and a rename that may
// replace the journal while it is open for appending.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/fs.h"
#include "journal/file.h"

namespace velmora::journal {

using base::fail;
using base::lastSysError;
using base::Result;

namespace {

Result<int> openFd(const std::string& path, int flags) {
    for (;;) {
        const int fd = ::open(path.c_str(), flags | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd >= 0) return fd;
        if (errno != EINTR) return fail(lastSysError("open"));
    }
}

}  // namespace

Result<File> File::openRead(const std::string& path) {
    auto fd = openFd(path, O_RDONLY);
    if (!fd) return fail(fd.error());
    return File(*fd);
}

Result<File> File::openAppend(const std::string& path) {
    auto fd = openFd(path, O_WRONLY | O_APPEND);
    if (fd) return File(*fd);
    if (!fd.error().is(base::ErrNotExist)) return fail(fd.error());
    fd = openFd(path, O_WRONLY | O_APPEND | O_CREAT);
    if (!fd) return fail(fd.error());
    // A new file's name must survive a power cut along with its first lines.
    base::syncDir(parentDir(path));
    return File(*fd);
}

Result<File> File::create(const std::string& path) {
    auto fd = openFd(path, O_WRONLY | O_CREAT | O_TRUNC);
    if (!fd) return fail(fd.error());
    return File(*fd);
}

Result<size_t> File::read(char* buf, size_t n) {
    for (;;) {
        const ssize_t got = ::read(h_.get(), buf, n);
        if (got >= 0) return static_cast<size_t>(got);
        if (errno != EINTR) return fail(lastSysError("read"));
    }
}

Result<void> File::write(std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(h_.get(), bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(lastSysError("write"));
        }
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return {};
}

Result<void> File::sync() {
    while (::fsync(h_.get()) != 0) {
        if (errno != EINTR) return fail(lastSysError("fsync"));
    }
    return {};
}


Result<void> replaceFile(const std::string& tmp, const std::string& path, File& /*appendHandle*/) {
    // POSIX replaces a name whatever handles are open on it; the old handle
    // keeps pointing at the replaced file until the caller reopens.
    if (::rename(tmp.c_str(), path.c_str()) != 0) return fail(lastSysError("rename"));
    base::syncDir(parentDir(path));
    return {};
}

void removeQuietly(const std::string& path) { (void)::unlink(path.c_str()); }

}  // namespace velmora::journal
