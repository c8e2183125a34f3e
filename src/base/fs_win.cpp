/*
 * Implements the same file, folder and environment calls on Windows with the wide-character API:
 * each UTF-8 path goes through widen, and each value comes back through narrow. File opens add
 * FILE_FLAG_OPEN_REPARSE_POINT and then call refuseReparsePoint, so a link or junction is refused
 * rather than followed. Durability comes from FlushFileBuffers in writeFile and syncDir, and from
 * MOVEFILE_WRITE_THROUGH in renameReplace. checkPrivateFolder reads the folder's owner and DACL
 * and refuses any write right held by an account other than this user, SYSTEM, Administrators or
 * the creator-owner entry. chmod maps only the owner's write bit onto the read-only attribute.
 */
#include <windows.h>
// After windows.h:
#include <aclapi.h>

#include <vector>

#include "base/format.h"
#include "base/fs.h"
#include "base/handle.h"
#include "base/text.h"

namespace velmora::base {

namespace {

// Lets other opens read, write, rename or delete the file while this handle is held.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Only the owner's write bit matters: 0600 gives a normal file, 0400 a read-only one.
DWORD attributesFor(int mode) { return (mode & 0200) ? FILE_ATTRIBUTE_NORMAL : FILE_ATTRIBUTE_READONLY; }

}  // namespace

Result<std::string> readFile(const std::string& path) {
    const std::wstring wpath = widen(path);
    // FILE_FLAG_OPEN_REPARSE_POINT opens a link itself instead of its target, so the next check
    // can see it and refuse it.
    OsHandle h(CreateFileW(wpath.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!h.valid()) return fail(lastSysError("CreateFileW"));
    if (auto r = refuseReparsePoint(h.get()); !r) return fail(r.error());
    std::string out;
    LARGE_INTEGER size{};
    // The size only sets the reservation; reading goes on until ReadFile reports 0 bytes.
    if (GetFileSizeEx(h.get(), &size) && size.QuadPart > 0) out.reserve(static_cast<size_t>(size.QuadPart));
    std::vector<char> buf(64 * 1024);
    for (;;) {
        DWORD n = 0;
        if (!ReadFile(h.get(), buf.data(), static_cast<DWORD>(buf.size()), &n, nullptr)) {
            return fail(lastSysError("ReadFile"));
        }
        if (n == 0) break;
        out.append(buf.data(), n);
    }
    return out;
}

Result<void> writeFile(const std::string& path, std::string_view bytes, int mode) {
    const std::wstring wpath = widen(path);
    // Others may read or delete the file while it is written, but not write it; CREATE_ALWAYS
    // creates the file or empties an existing one.
    OsHandle h(CreateFileW(wpath.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                         CREATE_ALWAYS, attributesFor(mode) | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!h.valid()) return fail(lastSysError("CreateFileW"));
    if (auto r = refuseReparsePoint(h.get()); !r) return fail(r.error());
    while (!bytes.empty()) {
        // WriteFile takes a DWORD count, so the bytes go in pieces of at most 1 GiB: 3 GiB takes
        // three calls.
        const DWORD chunk = bytes.size() > (1u << 30) ? (1u << 30) : static_cast<DWORD>(bytes.size());
        DWORD n = 0;
        if (!WriteFile(h.get(), bytes.data(), chunk, &n, nullptr)) return fail(lastSysError("WriteFile"));
        bytes.remove_prefix(n);
    }
    // The data reaches the disk before close, so a rename that follows cannot expose a file whose
    // contents were lost.
    if (!FlushFileBuffers(h.get())) return fail(lastSysError("FlushFileBuffers"));
    if (auto r = h.close(); !r) return fail(r.error());
    return {};
}

Result<void> renameReplace(const std::string& from, const std::string& to) {
    const std::wstring wfrom = widen(from), wto = widen(to);
    // MOVEFILE_WRITE_THROUGH returns only once the move is on disk, so no folder flush follows.
    if (!MoveFileExW(wfrom.c_str(), wto.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        return fail(lastSysError("MoveFileExW"));
    }
    return {};
}

void syncDir(const std::string& dir) {
    // NTFS flushes a folder's entries through a handle on the folder itself;
    // FILE_FLAG_BACKUP_SEMANTICS is what opens a folder at all.
    const std::wstring wdir = widen(dir);
    const OsHandle h(CreateFileW(wdir.c_str(), GENERIC_READ | GENERIC_WRITE, kShareAll, nullptr, OPEN_EXISTING,
                                 FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    // Best effort: a failure to open or flush the folder is ignored.
    if (h.valid()) (void)FlushFileBuffers(h.get());
}

Result<void> mkdirAll(const std::string& path, int mode) {
    std::string dir = path;
    // Keep the separator of a root such as "C:\".
    while (dir.size() > 1 && isPathSeparator(dir.back()) && !(dir.size() == 3 && dir[1] == ':')) dir.pop_back();
    const DWORD attrs = GetFileAttributesW(widen(dir).c_str());
    if (attrs != INVALID_FILE_ATTRIBUTES) {
        // An existing folder counts as done; a non-folder at the path fails with
        // ERROR_ALREADY_EXISTS.
        if (attrs & FILE_ATTRIBUTE_DIRECTORY) return {};
        return fail(sysError(ERROR_ALREADY_EXISTS));
    }
    const std::string parent = dirName(dir);
    // Parents are made first; the recursion stops where dirName gives back its own input, as for a
    // root.
    if (parent != dir) {
        if (auto r = mkdirAll(parent, mode); !r) return r;
    }
    const std::wstring wdir = widen(dir);
    if (!CreateDirectoryW(wdir.c_str(), nullptr)) {
        const DWORD err = GetLastError();
        // Made meanwhile by someone else.
        if (err == ERROR_ALREADY_EXISTS && isDir(dir)) return {};
        return fail(sysError(static_cast<int>(err), "CreateDirectoryW"));
    }
    // The parent's entries are flushed so the new folder survives a power cut; a failure is
    // ignored.
    syncDir(parent);
    return {};
}

Result<void> refuseReparsePoint(void* handle) {
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(static_cast<HANDLE>(handle), &info)) {
        return fail(lastSysError("GetFileInformationByHandle"));
    }
    // Any reparse point is refused, whatever its kind.
    if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
        return fail(Error("es un enlace a otro archivo: el agente no escribe a través de enlaces"));
    }
    return {};
}

namespace {

Error unsafe(std::string text) { return Error::withCause(std::move(text), ErrUnsafeFolder); }

// The SID of the user this process runs as, in buf.
Result<void> currentUser(std::vector<unsigned char>& buf) {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return fail(lastSysError("OpenProcessToken"));
    const OsHandle owned(token);
    DWORD size = 0;
    // The first call, with no buffer, fails and reports the needed size; only a size left at 0
    // means a real failure.
    if (!GetTokenInformation(token, TokenUser, nullptr, 0, &size) && size == 0) {
        return fail(lastSysError("GetTokenInformation"));
    }
    // buf holds a TOKEN_USER whose Sid points inside buf, so buf must outlive every use of that
    // Sid.
    buf.resize(size);
    if (!GetTokenInformation(token, TokenUser, buf.data(), size, &size)) return fail(lastSysError("GetTokenInformation"));
    return {};
}

}  // namespace

Result<void> checkPrivateFolder(const std::string& path) {
    const std::wstring w = widen(path);
    // GetFileAttributesW reports a link's own attributes, so a folder that is itself a link or
    // junction shows FILE_ATTRIBUTE_REPARSE_POINT here.
    const DWORD attrs = GetFileAttributesW(w.c_str());
    if (attrs == INVALID_FILE_ATTRIBUTES) {
        const Error why = lastSysError("GetFileAttributesW");
        return fail(errorf("no se pudo revisar la carpeta %s: %w", path, why));
    }
    if (attrs & FILE_ATTRIBUTE_REPARSE_POINT) {
        return fail(unsafe(textf(
            "la carpeta del agente %s es un enlace a otra carpeta: el agente no la usa, porque quien la puso podría "
            "leer o cambiar sus archivos. Borrá el enlace y volvé a abrir el agente: la crea de nuevo, solo para vos.",
            path)));
    }
    std::vector<unsigned char> userBuf;
    if (auto r = currentUser(userBuf); !r) return fail(errorf("no se pudo revisar la carpeta %s: %w", path, r.error()));
    PSID me = reinterpret_cast<TOKEN_USER*>(userBuf.data())->User.Sid;
    // These accounts are the ones whose ownership or write rights do not make the folder unsafe:
    // this user, SYSTEM, Administrators and the creator-owner entry.
    auto trusted = [me](PSID sid) {
        return EqualSid(sid, me) || IsWellKnownSid(sid, WinLocalSystemSid) ||
               IsWellKnownSid(sid, WinBuiltinAdministratorsSid) || IsWellKnownSid(sid, WinCreatorOwnerSid);
    };

    PSID owner = nullptr;
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    const DWORD rc = GetNamedSecurityInfoW(w.c_str(), SE_FILE_OBJECT,
                                           OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner, nullptr,
                                           &dacl, nullptr, &sd);
    if (rc != ERROR_SUCCESS) {
        return fail(errorf("no se pudo revisar la carpeta %s: %w", path, sysError(static_cast<int>(rc), "GetNamedSecurityInfoW")));
    }
    // Frees the descriptor from GetNamedSecurityInfoW on every return below; owner and dacl point
    // into it.
    struct freeSd {
        PSECURITY_DESCRIPTOR sd;
        ~freeSd() { LocalFree(sd); }
    } release{sd};

    // A missing owner is not refused; an owner outside the trusted accounts is.
    if (owner != nullptr && !trusted(owner)) {
        return fail(unsafe(textf(
            "la carpeta del agente %s es de otro usuario: el agente no la usa, porque ese usuario podría leer o "
            "cambiar sus archivos. Borrala (o pedile a quien administra la PC que la borre) y volvé a abrir el "
            "agente: la crea de nuevo, solo para vos.",
            path)));
    }
    // Any right to put, replace or remove what is inside, or to change who may.
    constexpr ACCESS_MASK kWrite = FILE_ADD_FILE | FILE_ADD_SUBDIRECTORY | FILE_DELETE_CHILD | DELETE | WRITE_DAC |
                                   WRITE_OWNER | GENERIC_WRITE | GENERIC_ALL;
    bool othersWrite = dacl == nullptr;  // no list at all: everyone may do anything
    // The loop stops at the first untrusted entry with a write right; an entry that GetAce cannot
    // read is skipped.
    for (DWORD i = 0; dacl != nullptr && i < dacl->AceCount && !othersWrite; ++i) {
        void* ace = nullptr;
        if (!GetAce(dacl, i, &ace)) continue;
        auto* header = static_cast<ACE_HEADER*>(ace);
        // Inherit-only entries are for what gets created inside, not the folder.
        if (header->AceType != ACCESS_ALLOWED_ACE_TYPE || (header->AceFlags & INHERIT_ONLY_ACE) != 0) continue;
        auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
        // The SID is stored inline from SidStart, so that address is the SID itself.
        if ((allowed->Mask & kWrite) != 0 && !trusted(reinterpret_cast<PSID>(&allowed->SidStart))) othersWrite = true;
    }
    if (othersWrite) {
        return fail(unsafe(textf(
            "otros usuarios pueden escribir en la carpeta del agente %s: el agente no la usa así. Sacales el permiso "
            "(Propiedades, Seguridad) o borrá la carpeta y volvé a abrir el agente: la crea de nuevo, solo para vos.",
            path)));
    }
    return {};
}

Result<void> removeFile(const std::string& path, IfMissing missing) {
    const std::wstring wpath = widen(path);
    if (!DeleteFileW(wpath.c_str())) {
        const DWORD err = GetLastError();
        // Both a missing file and a missing folder on the way count as missing.
        if ((err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) && missing == IfMissing::Ignore) return {};
        return fail(sysError(static_cast<int>(err), "DeleteFileW"));
    }
    return {};
}

Result<uint64_t> fileSize(const std::string& path) {
    WIN32_FILE_ATTRIBUTE_DATA data{};
    const std::wstring wpath = widen(path);
    if (!GetFileAttributesExW(wpath.c_str(), GetFileExInfoStandard, &data)) {
        return fail(lastSysError("GetFileAttributesExW"));
    }
    // The size comes in two 32-bit halves: high 1 and low 0 give 4 GiB.
    return (static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
}

bool exists(const std::string& path) { return GetFileAttributesW(widen(path).c_str()) != INVALID_FILE_ATTRIBUTES; }

bool isDir(const std::string& path) {
    const DWORD attrs = GetFileAttributesW(widen(path).c_str());
    return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY);
}

// The nearest Windows has to permission bits: the read-only attribute follows
// the owner's write bit.
Result<void> chmod(const std::string& path, int mode) {
    const std::wstring w = widen(path);
    const DWORD attrs = GetFileAttributesW(w.c_str());
    if (attrs == INVALID_FILE_ATTRIBUTES) return fail(lastSysError("GetFileAttributesW"));
    // Example: attrs of READONLY alone with mode 0644 clears the bit, which leaves 0.
    DWORD want = (mode & 0200) ? (attrs & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY)) : (attrs | FILE_ATTRIBUTE_READONLY);
    // An empty set is written as FILE_ATTRIBUTE_NORMAL, the value that stands for no other
    // attribute.
    if (want == 0) want = FILE_ATTRIBUTE_NORMAL;
    // No call is made when nothing would change.
    if (want != attrs && !SetFileAttributesW(w.c_str(), want)) return fail(lastSysError("SetFileAttributesW"));
    return {};
}

std::optional<std::string> getEnv(const std::string& name) {
    const std::wstring wname = widen(name);
    std::wstring buf(256, L'\0');
    for (;;) {
        // The call returns 0 both for a missing variable and for an empty value, so the error code
        // is cleared first to tell the two apart.
        SetLastError(ERROR_SUCCESS);
        const DWORD n = GetEnvironmentVariableW(wname.c_str(), buf.data(), static_cast<DWORD>(buf.size()));
        if (n == 0) {
            if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
            return std::string();
        }
        // A result smaller than the buffer is the value's length without the zero, so the value is
        // complete.
        if (n < buf.size()) {
            buf.resize(n);
            return narrow(buf);
        }
        buf.resize(n);  // n counts the terminating zero when the buffer was short
    }
}

Result<void> setEnv(const std::string& name, const std::string& value) {
    const std::wstring wname = widen(name), wvalue = widen(value);
    if (!SetEnvironmentVariableW(wname.c_str(), wvalue.c_str())) return fail(lastSysError("SetEnvironmentVariableW"));
    return {};
}

Result<void> unsetEnv(const std::string& name) {
    const std::wstring wname = widen(name);
    if (!SetEnvironmentVariableW(wname.c_str(), nullptr)) {
        const DWORD err = GetLastError();
        // Removing a variable that is not set counts as success.
        if (err == ERROR_ENVVAR_NOT_FOUND) return {};
        return fail(sysError(static_cast<int>(err), "SetEnvironmentVariableW"));
    }
    return {};
}

}  // namespace velmora::base
