// LD_PRELOAD interposer: appends to $POWERCUT_TRACE, in order, every call that
// changes something under $POWERCUT_ROOT, with the bytes written, one line
// each. The driver's own lines ("note ...") go into the same file, so the
// trace says where each call fell. Single-threaded drivers only: offsets are
// read beside the call, not inside it.
//
//   mkdir PATH | create PATH INO | trunc INO LEN | write INO OFFSET HEX
//   fsync INO | fsyncdir PATH | rename FROM TO | link FROM TO | unlink PATH | sync
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

// Descriptors at or above this bound are never recorded: afterOpen, openCommon, close and tracked
// all skip them.
#define MAX_FD 4096

// Indexed by descriptor number; the absolute path is kept from the open and cleared at close, so a
// reused number does not inherit an old path.
static char fdPath[MAX_FD][PATH_MAX];  // "" when not under the root
// Marks directory handles: their flush is recorded as fsyncdir by path, and writes to them are not
// recorded.
static int fdIsDir[MAX_FD];

// Read once and cached. If the variable is unset, the empty string makes under() match nothing, so
// nothing is recorded.
static const char* root(void) {
    static const char* r;
    if (!r) r = getenv("POWERCUT_ROOT");
    return r ? r : "";
}

// The prefix must end at a '/' or at the end of the path: with root "/r", both "/r" and "/r/f"
// match, but "/rx" does not.
static int under(const char* path) {
    const char* r = root();
    size_t n = strlen(r);
    return n > 0 && strncmp(path, r, n) == 0 && (path[n] == '/' || path[n] == '\0');
}

// Opens and writes through raw syscalls, so the recorder's own output never passes back through
// the interposed open and write. Short writes are retried; an error or a zero-length write drops
// the rest of the line.
static void emit(const char* text, size_t n) {
    static int out = -1;
    if (out < 0) {
        const char* p = getenv("POWERCUT_TRACE");
        if (!p) return;
        out = (int)syscall(SYS_open, p, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
        if (out < 0) return;
    }
    while (n > 0) {
        long w = syscall(SYS_write, out, text, n);
        if (w <= 0) return;
        text += w;
        n -= (size_t)w;
    }
}

// vsnprintf returns the untruncated length, so output longer than the buffer is clamped to the
// buffer size minus one, which also loses the line's newline.
static void emitf(const char* fmt, ...) {
    char buf[2 * PATH_MAX + 128];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    if (n > 0) emit(buf, (size_t)n < sizeof buf ? (size_t)n : sizeof buf - 1);
}

// An absolute path for path seen from dirfd; the parent is resolved, the last
// element kept as it stands.
static int resolve(int dirfd, const char* path, char* out) {
    // An absolute path is copied unchanged, whatever dirfd is.
    if (path[0] == '/') {
        snprintf(out, PATH_MAX, "%s", path);
        return 0;
    }
    char base[PATH_MAX];
    if (dirfd == AT_FDCWD) {
        if (!getcwd(base, sizeof base)) return -1;
    } else {
        // The directory's path is read from the /proc/self/fd link. readlink adds no terminator,
        // hence the explicit '\0'.
        char link[64];
        snprintf(link, sizeof link, "/proc/self/fd/%d", dirfd);
        ssize_t n = readlink(link, base, sizeof base - 1);
        if (n < 0) return -1;
        base[n] = '\0';
    }
    // A joined path that would not fit returns -1 rather than being cut short, and the caller then
    // leaves the call unrecorded.
    if (strlen(base) + 1 + strlen(path) >= PATH_MAX) return -1;
    strcpy(out, base);
    strcat(out, "/");
    strcat(out, path);
    return 0;
}

// Yields 0 when fstat fails, and that 0 then appears in the trace line.
static unsigned long inoOf(int fd) {
    struct stat st;
    return fstat(fd, &st) == 0 ? (unsigned long)st.st_ino : 0;
}

// Declares a per-wrapper static pointer real_NAME and, on first use, fills it with the next
// definition after this library, normally libc's, through dlsym(RTLD_NEXT).
#define REAL(ret, name, args) \
    static ret(*real_##name) args; \
    if (!real_##name) real_##name = (ret(*) args)dlsym(RTLD_NEXT, #name)

// The slot is cleared first so a reused descriptor starts clean. Directories are remembered but
// emit no line. "create" is emitted only if the path was absent before the open; "trunc" only for
// an existing, non-empty file opened for writing with O_TRUNC.
static void afterOpen(int fd, const char* abs, int flags, int existed, off_t oldSize) {
    if (fd < 0 || fd >= MAX_FD) return;
    fdPath[fd][0] = '\0';
    fdIsDir[fd] = 0;
    if (!under(abs)) return;
    snprintf(fdPath[fd], PATH_MAX, "%s", abs);
    struct stat st;
    if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        fdIsDir[fd] = 1;
        return;
    }
    if (!existed) {
        emitf("create %s %lu\n", abs, inoOf(fd));
    } else if ((flags & O_TRUNC) && (flags & (O_WRONLY | O_RDWR)) && oldSize > 0) {
        emitf("trunc %lu 0\n", inoOf(fd));
    }
}

// lstat runs before the real open, because afterwards O_CREAT would make the file exist and
// O_TRUNC would leave its size at 0. errno is saved so the caller sees the real open's error.
static int openCommon(int dirfd, const char* path, int flags, mode_t mode, int at) {
    char abs[PATH_MAX];
    int track = resolve(dirfd, path, abs) == 0 && under(abs);
    struct stat st;
    int existed = 1;
    off_t oldSize = 0;
    if (track) {
        existed = lstat(abs, &st) == 0;
        if (existed) oldSize = st.st_size;
    }
    int fd;
    if (at) {
        REAL(int, openat, (int, const char*, int, ...));
        fd = real_openat(dirfd, path, flags, mode);
    } else {
        REAL(int, open, (const char*, int, ...));
        fd = real_open(path, flags, mode);
    }
    int saved = errno;
    if (fd >= 0 && fd < MAX_FD) {
        if (track) {
            afterOpen(fd, abs, flags, existed, oldSize);
        } else {
            fdPath[fd][0] = '\0';
        }
    }
    errno = saved;
    return fd;
}

// The variadic mode is read only when O_CREAT or O_TMPFILE is set, the only cases in which open
// takes one.
static mode_t modeArg(int flags, va_list ap) {
    return (flags & (O_CREAT | O_TMPFILE)) ? (mode_t)va_arg(ap, int) : 0;
}

int open(const char* path, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    mode_t m = modeArg(flags, ap);
    va_end(ap);
    return openCommon(AT_FDCWD, path, flags, m, 0);
}
int open64(const char* path, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    mode_t m = modeArg(flags, ap);
    va_end(ap);
    return openCommon(AT_FDCWD, path, flags, m, 0);
}
int openat(int dirfd, const char* path, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    mode_t m = modeArg(flags, ap);
    va_end(ap);
    return openCommon(dirfd, path, flags, m, 1);
}
int openat64(int dirfd, const char* path, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    mode_t m = modeArg(flags, ap);
    va_end(ap);
    return openCommon(dirfd, path, flags, m, 1);
}
// These fortified entry points take no mode, so 0 is passed.
int __open_2(const char* path, int flags) { return openCommon(AT_FDCWD, path, flags, 0, 0); }
int __open64_2(const char* path, int flags) { return openCommon(AT_FDCWD, path, flags, 0, 0); }
// creat is routed as an open with write, create and truncate flags, so it is recorded the same
// way.
int creat(const char* path, mode_t mode) { return openCommon(AT_FDCWD, path, O_WRONLY | O_CREAT | O_TRUNC, mode, 0); }

// True only for non-directory handles whose path lies under the root.
static int tracked(int fd) { return fd >= 0 && fd < MAX_FD && fdPath[fd][0] != '\0' && !fdIsDir[fd]; }

// Emits a header, then hex in 4096-character chunks (2048 bytes each), then the newline. One line
// is built from several emits, which relies on a single thread.
static void emitWrite(int fd, off_t off, const void* buf, size_t n) {
    static const char hex[] = "0123456789abcdef";
    emitf("write %lu %lld ", inoOf(fd), (long long)off);
    char chunk[4096];
    size_t k = 0;
    const unsigned char* p = buf;
    for (size_t i = 0; i < n; ++i) {
        chunk[k++] = hex[p[i] >> 4];
        chunk[k++] = hex[p[i] & 15];
        if (k == sizeof chunk) {
            emit(chunk, k);
            k = 0;
        }
    }
    chunk[k++] = '\n';
    emit(chunk, k);
}

// Where a write on fd lands: the end for an append handle.
static off_t writeOffset(int fd) {
    // For an append handle the write lands at the current size; otherwise it lands at the file
    // position. Both are read before the real write moves them.
    int fl = fcntl(fd, F_GETFL);
    if (fl >= 0 && (fl & O_APPEND)) {
        struct stat st;
        return fstat(fd, &st) == 0 ? st.st_size : 0;
    }
    return lseek(fd, 0, SEEK_CUR);
}

ssize_t write(int fd, const void* buf, size_t n) {
    REAL(ssize_t, write, (int, const void*, size_t));
    if (!tracked(fd)) return real_write(fd, buf, n);
    off_t off = writeOffset(fd);
    ssize_t w = real_write(fd, buf, n);
    int saved = errno;
    // Only the count actually written is recorded: a 300-byte request that writes 100 records 100
    // bytes.
    if (w > 0) emitWrite(fd, off, buf, (size_t)w);
    errno = saved;
    return w;
}

ssize_t pwrite(int fd, const void* buf, size_t n, off_t off) {
    REAL(ssize_t, pwrite, (int, const void*, size_t, off_t));
    // pwrite leaves the file position alone, so the given offset is recorded and tracking is
    // checked only afterwards.
    ssize_t w = real_pwrite(fd, buf, n, off);
    int saved = errno;
    if (w > 0 && tracked(fd)) emitWrite(fd, off, buf, (size_t)w);
    errno = saved;
    return w;
}
// Forwards to the interposed pwrite, so it is recorded identically.
ssize_t pwrite64(int fd, const void* buf, size_t n, off_t off) { return pwrite(fd, buf, n, off); }

ssize_t writev(int fd, const struct iovec* iov, int cnt) {
    REAL(ssize_t, writev, (int, const struct iovec*, int));
    if (!tracked(fd)) return real_writev(fd, iov, cnt);
    off_t off = writeOffset(fd);
    ssize_t w = real_writev(fd, iov, cnt);
    int saved = errno;
    ssize_t left = w;
    // One write line per buffer, at a running offset, stopping at the returned count: lengths 4
    // and 6 with a result of 7 give 4 bytes at off and 3 at off+4.
    for (int i = 0; i < cnt && left > 0; ++i) {
        size_t n = iov[i].iov_len < (size_t)left ? iov[i].iov_len : (size_t)left;
        emitWrite(fd, off, iov[i].iov_base, n);
        off += (off_t)n;
        left -= (ssize_t)n;
    }
    errno = saved;
    return w;
}

// Directories are recorded by path as fsyncdir, files by inode as fsync. Handles outside the root
// are skipped.
static void emitSync(int fd) {
    if (fd < 0 || fd >= MAX_FD || fdPath[fd][0] == '\0') return;
    if (fdIsDir[fd]) {
        emitf("fsyncdir %s\n", fdPath[fd]);
    } else {
        emitf("fsync %lu\n", inoOf(fd));
    }
}

int fsync(int fd) {
    REAL(int, fsync, (int));
    int rc = real_fsync(fd);
    int saved = errno;
    if (rc == 0) emitSync(fd);
    errno = saved;
    return rc;
}

int fdatasync(int fd) {
    REAL(int, fdatasync, (int));
    int rc = real_fdatasync(fd);
    int saved = errno;
    // fdatasync is recorded exactly like fsync, and only when it succeeds.
    if (rc == 0) emitSync(fd);
    errno = saved;
    return rc;
}

void sync(void) {
    REAL(void, sync, (void));
    real_sync();
    // sync returns nothing, so its line is always emitted.
    emitf("sync\n");
}

int syncfs(int fd) {
    REAL(int, syncfs, (int));
    int rc = real_syncfs(fd);
    // Recorded as a plain "sync", whatever filesystem fd belongs to.
    if (rc == 0) emitf("sync\n");
    return rc;
}

int ftruncate(int fd, off_t len) {
    REAL(int, ftruncate, (int, off_t));
    int rc = real_ftruncate(fd, len);
    int saved = errno;
    // The new length is recorded, and only for tracked file handles.
    if (rc == 0 && tracked(fd)) emitf("trunc %lu %lld\n", inoOf(fd), (long long)len);
    errno = saved;
    return rc;
}
int ftruncate64(int fd, off_t len) { return ftruncate(fd, len); }

static int renameCommon(int olddir, const char* from, int newdir, const char* to, unsigned flags, int kind) {
    char a[PATH_MAX], b[PATH_MAX];
    // Both names are resolved before the call. A rename is recorded if either end lies under the
    // root, using absolute paths.
    int track = resolve(olddir, from, a) == 0 && resolve(newdir, to, b) == 0 && (under(a) || under(b));
    int rc;
    // kind picks the real call: 0 is rename, 1 is renameat, 2 is renameat2; only renameat2
    // receives flags.
    if (kind == 0) {
        REAL(int, rename, (const char*, const char*));
        rc = real_rename(from, to);
    } else if (kind == 1) {
        REAL(int, renameat, (int, const char*, int, const char*));
        rc = real_renameat(olddir, from, newdir, to);
    } else {
        REAL(int, renameat2, (int, const char*, int, const char*, unsigned));
        rc = real_renameat2(olddir, from, newdir, to, flags);
    }
    int saved = errno;
    if (rc == 0 && track) emitf("rename %s %s\n", a, b);
    errno = saved;
    return rc;
}

int rename(const char* from, const char* to) { return renameCommon(AT_FDCWD, from, AT_FDCWD, to, 0, 0); }
int renameat(int od, const char* from, int nd, const char* to) { return renameCommon(od, from, nd, to, 0, 1); }
int renameat2(int od, const char* from, int nd, const char* to, unsigned flags) {
    return renameCommon(od, from, nd, to, flags, 2);
}

// A second name for a file: the token key is put in place this way, so that
// a key made meanwhile by another process is never replaced.
static int linkCommon(int olddir, const char* from, int newdir, const char* to, int flags, int at) {
    char a[PATH_MAX], b[PATH_MAX];
    // Recorded only when the new name lies under the root; the source can be anywhere.
    int track = resolve(olddir, from, a) == 0 && resolve(newdir, to, b) == 0 && under(b);
    int rc;
    if (at) {
        REAL(int, linkat, (int, const char*, int, const char*, int));
        rc = real_linkat(olddir, from, newdir, to, flags);
    } else {
        REAL(int, link, (const char*, const char*));
        rc = real_link(from, to);
    }
    int saved = errno;
    if (rc == 0 && track) emitf("link %s %s\n", a, b);
    errno = saved;
    return rc;
}

int link(const char* from, const char* to) { return linkCommon(AT_FDCWD, from, AT_FDCWD, to, 0, 0); }
int linkat(int od, const char* from, int nd, const char* to, int flags) {
    return linkCommon(od, from, nd, to, flags, 1);
}

int unlink(const char* path) {
    REAL(int, unlink, (const char*));
    char a[PATH_MAX];
    // The path is resolved before the real unlink and recorded only on success.
    int track = resolve(AT_FDCWD, path, a) == 0 && under(a);
    int rc = real_unlink(path);
    int saved = errno;
    if (rc == 0 && track) emitf("unlink %s\n", a);
    errno = saved;
    return rc;
}

int unlinkat(int dirfd, const char* path, int flags) {
    REAL(int, unlinkat, (int, const char*, int));
    char a[PATH_MAX];
    int track = resolve(dirfd, path, a) == 0 && under(a);
    int rc = real_unlinkat(dirfd, path, flags);
    int saved = errno;
    // With AT_REMOVEDIR the line reads "rmdir" instead of "unlink".
    if (rc == 0 && track) emitf("%s %s\n", (flags & AT_REMOVEDIR) ? "rmdir" : "unlink", a);
    errno = saved;
    return rc;
}

int mkdir(const char* path, mode_t mode) {
    REAL(int, mkdir, (const char*, mode_t));
    char a[PATH_MAX];
    // Recorded only when mkdir succeeds under the root, so an existing folder adds nothing.
    int track = resolve(AT_FDCWD, path, a) == 0 && under(a);
    int rc = real_mkdir(path, mode);
    int saved = errno;
    if (rc == 0 && track) emitf("mkdir %s\n", a);
    errno = saved;
    return rc;
}

int mkdirat(int dirfd, const char* path, mode_t mode) {
    REAL(int, mkdirat, (int, const char*, mode_t));
    char a[PATH_MAX];
    int track = resolve(dirfd, path, a) == 0 && under(a);
    int rc = real_mkdirat(dirfd, path, mode);
    int saved = errno;
    if (rc == 0 && track) emitf("mkdir %s\n", a);
    errno = saved;
    return rc;
}

int close(int fd) {
    REAL(int, close, (int));
    // The slot is cleared before the real close, so the number starts untracked when it is reused.
    if (fd >= 0 && fd < MAX_FD) {
        fdPath[fd][0] = '\0';
        fdIsDir[fd] = 0;
    }
    return real_close(fd);
}
