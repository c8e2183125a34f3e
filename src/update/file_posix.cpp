/*
 * POSIX side of the update file layer: an output file, an append-and-flush helper and a
 * regular-file check, built on raw descriptors, with system errors passed through.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "update/file.h"

namespace velmora::update {

using base::Result;

Result<OutFile> OutFile::create(const std::string& path) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return base::fail(base::lastSysError("open"));
    return OutFile(fd);
}

Result<void> OutFile::write(const char* data, size_t n) {
    while (n > 0) {
        // write may store fewer bytes than asked; the loop advances by what was written and
        // retries on EINTR until all n bytes are out.
        ssize_t w = ::write(h_.get(), data, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return base::fail(base::lastSysError("write"));
        }
        data += w;
        n -= static_cast<size_t>(w);
    }
    return base::ok();
}

Result<void> OutFile::sync() {
    // An interrupted fsync is retried; any other error is returned.
    while (::fsync(h_.get()) != 0) {
        if (errno != EINTR) return base::fail(base::lastSysError("fsync"));
    }
    return base::ok();
}

Result<void> appendToFile(const std::string& path, std::string_view bytes) {
    // O_NOFOLLOW makes the open fail when path is a symbolic link, rather than appending through
    // it.
    const base::OsHandle fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd.valid()) return base::fail(base::lastSysError("open"));
    Result<void> res = base::ok();
    const char* p = bytes.data();
    size_t n = bytes.size();
    while (n > 0) {
        ssize_t w = ::write(fd.get(), p, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            res = base::fail(base::lastSysError("write"));
            break;
        }
        p += w;
        n -= static_cast<size_t>(w);
    }
    // The flush is skipped once res holds a write error; fd's destructor closes the descriptor
    // without reporting the result.
    while (res && ::fsync(fd.get()) != 0) {
        if (errno != EINTR) res = base::fail(base::lastSysError("fsync"));
    }
    return res;
}

Result<FileKind> statPath(const std::string& path) {
    struct stat st {};
    // stat follows symbolic links, so a link to a regular file counts as Regular.
    if (::stat(path.c_str(), &st) != 0) return base::fail(base::lastSysError("stat"));
    return S_ISREG(st.st_mode) ? FileKind::Regular : FileKind::Other;
}

}  // namespace velmora::update
