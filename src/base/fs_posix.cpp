/*
 * Implements the shared file, folder and environment calls on POSIX. Reads and writes hold their
 * descriptor in an OsHandle, so it is closed on every return, and a read or write interrupted by a
 * signal is retried rather than reported. writeFile fsyncs before closing, and renameReplace
 * fsyncs the target's folder through syncDir, so a write followed by a rename reaches the disk.
 * mkdirAll syncs each parent it adds to for the same reason. checkPrivateFolder judges the
 * resolved folder and every folder above it by owner and write bits, and tags each refusal with
 * ErrUnsafeFolder.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>

#include "base/format.h"
#include "base/fs.h"
#include "base/handle.h"

namespace velmora::base {

// Best effort: some file systems refuse fsync on a folder, and the rename has
// already happened by then.
void syncDir(const std::string& dir) {
    const OsHandle fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.valid()) (void)::fsync(fd.get());
}

Result<std::string> readFile(const std::string& path) {
    // O_NOFOLLOW makes open fail when the last part of the path is a symbolic link, so a link
    // there is not read through.
    OsHandle fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (fd.get() < 0) return fail(lastSysError("open"));
    std::string out;
    struct stat st {};
    // The size only sets the reservation; the loop reads until read returns 0, so a file that
    // grows meanwhile is still read whole.
    if (::fstat(fd.get(), &st) == 0 && st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size));
    char buf[64 * 1024];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0) {
            // A signal that interrupts read before any data arrived is not a failure; the read is
            // simply repeated.
            if (errno == EINTR) continue;
            return fail(lastSysError("read"));
        }
        if (n == 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    return out;
}

Result<void> writeFile(const std::string& path, std::string_view bytes, int mode) {
    // O_TRUNC empties an existing file; mode applies only when the file is created, so an existing
    // file keeps its permissions.
    OsHandle fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, static_cast<mode_t>(mode)));
    if (fd.get() < 0) return fail(lastSysError("open"));
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd.get(), bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(lastSysError("write"));
        }
        // write may take only part of the buffer; the rest goes on the next pass.
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    // The data is forced to disk before close, so a rename that follows cannot expose a file whose
    // contents were lost.
    if (::fsync(fd.get()) != 0) return fail(lastSysError("fsync"));
    // close can report a failed write.
    if (auto r = fd.close(); !r) return fail(r.error());
    return {};
}

Result<void> renameReplace(const std::string& from, const std::string& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) return fail(lastSysError("rename"));
    // rename replaces the target in one step; syncing the target's folder keeps that new entry
    // through a power cut, and a syncDir failure is ignored.
    syncDir(dirName(to));
    return {};
}

Result<void> mkdirAll(const std::string& path, int mode) {
    std::string_view p = path;
    while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
    const std::string dir(p);
    struct stat st {};
    // An existing folder counts as done; an existing non-folder at the path fails with ENOTDIR.
    if (::stat(dir.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return {};
        return fail(sysError(ENOTDIR));
    }
    const std::string parent = dirName(dir);
    // Parents are made first; the recursion stops where dirName gives back its own input, as for
    // "/".
    if (parent != dir) {
        if (auto r = mkdirAll(parent, mode); !r) return r;
    }
    if (::mkdir(dir.c_str(), static_cast<mode_t>(mode)) != 0) {
        const int err = errno;
        // Made meanwhile by someone else.
        if (err == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
        return fail(sysError(err, "mkdir"));
    }
    // Else a power cut could undo the folder with everything saved in it.
    syncDir(parent);
    return {};
}

namespace {

std::string octal(mode_t mode) {
    char buf[8];
    // Only the permission, setuid, setgid and sticky bits are printed: a folder's 040700 shows as
    // "0700".
    std::snprintf(buf, sizeof buf, "%04o", static_cast<unsigned>(mode & 07777));
    return buf;
}

Error unsafe(std::string text) { return Error::withCause(std::move(text), ErrUnsafeFolder); }

}  // namespace

Result<void> checkPrivateFolder(const std::string& path) {
    // The real folder: a link anywhere on the way is judged by where it leads,
    // and every folder on the real way is checked.
    char real[PATH_MAX];
    // realpath resolves every link on the way and yields an absolute path, so the checks below see
    // the real folders and the upward walk ends at "/".
    if (::realpath(path.c_str(), real) == nullptr) {
        const Error why = lastSysError("realpath");
        return fail(errorf("no se pudo revisar la carpeta %s: %w", path, why));
    }
    const uid_t me = ::geteuid();
    struct stat st {};
    if (::lstat(real, &st) != 0) {
        const Error why = lastSysError("lstat");
        return fail(errorf("no se pudo revisar la carpeta %s: %w", path, why));
    }
    if (!S_ISDIR(st.st_mode)) return fail(errorf("no se pudo revisar la carpeta %s: %w", path, sysError(ENOTDIR)));
    if (st.st_uid != me) {
        return fail(unsafe(textf(
            "la carpeta del agente %s es de otro usuario (uid %d): el agente no la usa, porque ese usuario podría "
            "leer o cambiar sus archivos. Borrala (o pedile a quien administra la PC que la borre) y volvé a abrir "
            "el agente: la crea de nuevo, solo para vos.",
            path, static_cast<long long>(st.st_uid))));
    }
    // Group or other write is refused: 0775 has 020 set and fails, while 0700 and 0755 pass.
    if ((st.st_mode & 022) != 0) {
        return fail(unsafe(textf(
            "otros usuarios pueden escribir en la carpeta del agente %s (permisos %s): el agente no la usa así. "
            "Sacales el permiso con \"chmod 700 %s\" y volvé a abrir el agente.",
            path, octal(st.st_mode), path)));
    }
    // Each folder above must belong to this user or root, else its owner could swap the agent's
    // folder for one of their own.
    for (std::string up = dirName(real);; up = dirName(up)) {
        if (::lstat(up.c_str(), &st) != 0) {
            const Error why = lastSysError("lstat");
            return fail(errorf("no se pudo revisar la carpeta %s: %w", up, why));
        }
        if (st.st_uid != me && st.st_uid != 0) {
            return fail(unsafe(textf(
                "la carpeta %s, donde está la del agente (%s), es de otro usuario (uid %d), que podría cambiar la "
                "carpeta del agente por otra suya: el agente no la usa. Elegí otra con LOCALAPPDATA o pedile a "
                "quien administra la PC que lo revise.",
                up, path, static_cast<long long>(st.st_uid))));
        }
        const bool sticky = (st.st_mode & S_ISVTX) != 0;
        // Group write counts only when that group is not this process's effective group.
        const bool othersWrite = (st.st_mode & 002) != 0 || ((st.st_mode & 020) != 0 && st.st_gid != ::getegid());
        // The sticky bit lets only an entry's owner rename or remove it, so a shared folder with
        // mode 1777 still passes.
        if (othersWrite && !sticky) {
            return fail(unsafe(textf(
                "otros usuarios pueden escribir en la carpeta %s, donde está la del agente (%s), y podrían cambiarla "
                "por otra suya: el agente no la usa. Sacales el permiso con \"chmod go-w %s\" o elegí otra carpeta "
                "con LOCALAPPDATA.",
                up, path, up)));
        }
        // The walk stops once the root itself has been checked.
        if (up == "/" || up == ".") break;
    }
    return {};
}

Result<void> removeFile(const std::string& path, IfMissing missing) {
    if (::unlink(path.c_str()) != 0) {
        const int err = errno;
        // With IfMissing::Ignore a file that is already gone counts as removed; ENOENT with the
        // other choice, or any other error, fails.
        if (err == ENOENT && missing == IfMissing::Ignore) return {};
        return fail(sysError(err, "unlink"));
    }
    return {};
}

Result<uint64_t> fileSize(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return fail(lastSysError("stat"));
    return static_cast<uint64_t>(st.st_size);
}

bool exists(const std::string& path) {
    struct stat st {};
    // Any stat failure, including a folder on the way that cannot be searched, reads as false.
    return ::stat(path.c_str(), &st) == 0;
}

bool isDir(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

Result<void> chmod(const std::string& path, int mode) {
    if (::chmod(path.c_str(), static_cast<mode_t>(mode)) != 0) return fail(lastSysError("chmod"));
    return {};
}

std::optional<std::string> getEnv(const std::string& name) {
    // The pointer from getenv can be invalidated by a later setenv or unsetenv, so the value is
    // copied at once.
    const char* v = std::getenv(name.c_str());
    if (v == nullptr) return std::nullopt;
    return std::string(v);
}

Result<void> setEnv(const std::string& name, const std::string& value) {
    // The third argument 1 replaces a value already set.
    if (::setenv(name.c_str(), value.c_str(), 1) != 0) return fail(lastSysError("setenv"));
    return {};
}

Result<void> unsetEnv(const std::string& name) {
    if (::unsetenv(name.c_str()) != 0) return fail(lastSysError("unsetenv"));
    return {};
}

}  // namespace velmora::base
