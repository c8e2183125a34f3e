#include <windows.h>

#include "base/fs.h"
#include "base/text.h"
#include "singleton/lock.h"
#include "singleton/platform.h"

namespace velmora::singleton::platform {

base::Result<base::OsHandle> openExclusive(const std::string& path) {
    // No sharing at all: while this handle is open every other open fails. No
    // security attributes, so the handle is not inheritable.
    const std::wstring wpath = base::widen(path);
    HANDLE h = CreateFileW(wpath.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        const DWORD err = GetLastError();
        // Held elsewhere, or a read-only / denied file: either way not ours to take.
        if (err == ERROR_SHARING_VIOLATION || err == ERROR_LOCK_VIOLATION || err == ERROR_ACCESS_DENIED) {
            return base::fail(ErrAlreadyRunning);
        }
        return base::fail(base::sysError(static_cast<int>(err), "CreateFileW"));
    }
    base::OsHandle owned(h);
    // The lock file itself, never what a link there points at.
    if (auto r = base::refuseReparsePoint(h); !r) return base::fail(r.error());
    return owned;
}

}  // namespace velmora::singleton::platform
