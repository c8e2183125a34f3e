/*
 * Finds the running program's own path on Windows. It asks for the module file name of the
 * process's executable, growing the buffer until the name fits. It then opens that file and asks
 * for its final normalized path, so links are resolved, and strips the long-path prefix. If
 * opening or resolving fails, it returns the module path as it is.
 */
#include <windows.h>

#include <string>

#include "supervisor/updater.h"
#include "base/handle.h"
#include "base/text.h"

namespace velmora::app {

base::Result<std::string> executable() {
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (n == 0) return base::fail(base::lastSysError());
        // A count equal to the buffer size means the name was cut short: 260 characters in a 260
        // buffer doubles it to 520 and asks again.
        if (n < path.size()) {
            path.resize(n);
            break;
        }
        path.resize(path.size() * 2);
    }
    // Links resolved through the file itself; the plain path when that fails.
    base::OsHandle file(CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!file.valid()) return base::narrow(path);
    HANDLE h = file.get();
    std::wstring final(MAX_PATH, L'\0');
    DWORD n = GetFinalPathNameByHandleW(h, final.data(), static_cast<DWORD>(final.size()), FILE_NAME_NORMALIZED);
    // A count at or above the size is the room needed, so one more call with that room fits.
    if (n >= final.size()) {
        final.resize(n + 1);
        n = GetFinalPathNameByHandleW(h, final.data(), static_cast<DWORD>(final.size()), FILE_NAME_NORMALIZED);
    }
    file.reset();
    if (n == 0 || n >= final.size()) return base::narrow(path);
    final.resize(n);
    // "\\?\C:\..." for a drive path; a UNC path keeps its long form.
    if (final.rfind(L"\\\\?\\UNC\\", 0) == 0) return base::narrow(L"\\\\" + final.substr(8));
    if (final.rfind(L"\\\\?\\", 0) == 0) final.erase(0, 4);
    return base::narrow(final);
}

}  // namespace velmora::app
