/*
 * Windows side of the update file layer, on Win32 handles: it creates an output file, appends to a
 * file with a flush, and classifies a path. Each path is widened before use, and system errors are
 * returned as the system reports them.
 */
#include <windows.h>

#include <utility>

#include "base/fs.h"
#include "base/text.h"
#include "update/file.h"

namespace velmora::update {

using base::Result;

Result<OutFile> OutFile::create(const std::string& path) {
    const std::wstring wpath = base::widen(path);
    // CREATE_ALWAYS truncates an existing file; other readers may share it while it is open, other
    // writers may not.
    HANDLE h = CreateFileW(wpath.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return base::fail(base::lastSysError("CreateFileW"));
    return OutFile(static_cast<void*>(h));
}

namespace {
Result<void> writeAll(HANDLE h, const char* data, size_t n) {
    while (n > 0) {
        // Each WriteFile call is capped at 0x40000000 bytes so the length fits a DWORD; larger
        // buffers take several rounds.
        DWORD chunk = n > 0x40000000 ? 0x40000000 : static_cast<DWORD>(n);
        DWORD written = 0;
        if (!WriteFile(h, data, chunk, &written, nullptr)) return base::fail(base::lastSysError("WriteFile"));
        data += written;
        n -= written;
    }
    return base::ok();
}
}  // namespace

Result<void> OutFile::write(const char* data, size_t n) { return writeAll(static_cast<HANDLE>(h_.get()), data, n); }

Result<void> OutFile::sync() {
    if (!FlushFileBuffers(static_cast<HANDLE>(h_.get()))) return base::fail(base::lastSysError("FlushFileBuffers"));
    return base::ok();
}

Result<void> appendToFile(const std::string& path, std::string_view bytes) {
    const std::wstring wpath = base::widen(path);
    const base::OsHandle h(CreateFileW(wpath.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                       OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!h.valid()) return base::fail(base::lastSysError("CreateFileW"));
    if (auto r = base::refuseReparsePoint(h.get()); !r) return r;
    Result<void> res = writeAll(static_cast<HANDLE>(h.get()), bytes.data(), bytes.size());
    // The flush runs only after every byte was written.
    if (res && !FlushFileBuffers(static_cast<HANDLE>(h.get()))) res = base::fail(base::lastSysError("FlushFileBuffers"));
    return res;
}

Result<FileKind> statPath(const std::string& path) {
    WIN32_FILE_ATTRIBUTE_DATA data{};
    const std::wstring wpath = base::widen(path);
    if (!GetFileAttributesExW(wpath.c_str(), GetFileExInfoStandard, &data)) {
        return base::fail(base::lastSysError("GetFileAttributesExW"));
    }
    // Directories and devices count as Other; a path without either attribute counts as Regular.
    const DWORD kNotRegular = FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE;
    return (data.dwFileAttributes & kNotRegular) ? FileKind::Other : FileKind::Regular;
}

}  // namespace velmora::update
