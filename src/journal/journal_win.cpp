// The journal's files over Win32. The append handle shares reading, writing and
// deletion so that compaction can put a new file in its place; FlushFileBuffers
// makes each line durable.
#include <windows.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/fs.h"
#include "base/text.h"
#include "journal/file.h"

namespace velmora::journal {

using base::fail;
using base::lastSysError;
using base::Result;

namespace {

// FileRenameInfoEx; the headers hide it below Windows 10 RS1 as _WIN32_WINNT.
constexpr auto kFileRenameInfoEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(22);
#ifndef FILE_RENAME_FLAG_REPLACE_IF_EXISTS
#define FILE_RENAME_FLAG_REPLACE_IF_EXISTS 0x00000001
#define FILE_RENAME_FLAG_POSIX_SEMANTICS 0x00000002
#endif

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

HANDLE fromVoid(void* h) { return static_cast<HANDLE>(h); }

// Renames tmp over path with POSIX semantics, which replaces a file that is
// still open (NTFS on Windows 10 1709 and later). False when the system or the
// file system does not offer it; the caller then swaps the classic way.
bool renameOverOpenFile(const std::wstring& tmp, const std::wstring& path) {
    const base::OsHandle h(CreateFileW(tmp.c_str(), DELETE | SYNCHRONIZE, kShareAll, nullptr, OPEN_EXISTING,
                                       FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!h.valid()) return false;
    bool done = false;
    const DWORD need = GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
    std::wstring full(need, L'\0');
    const DWORD len = need > 0 ? GetFullPathNameW(path.c_str(), need, full.data(), nullptr) : 0;
    if (len > 0 && len < need) {
        const size_t nameBytes = len * sizeof(wchar_t);
        std::vector<unsigned char> buf(sizeof(FILE_RENAME_INFO) + nameBytes);
        auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buf.data());
        info->Flags = FILE_RENAME_FLAG_REPLACE_IF_EXISTS | FILE_RENAME_FLAG_POSIX_SEMANTICS;
        info->RootDirectory = nullptr;
        info->FileNameLength = static_cast<DWORD>(nameBytes);
        std::memcpy(info->FileName, full.data(), nameBytes);
        done = SetFileInformationByHandle(h.get(), kFileRenameInfoEx, info, static_cast<DWORD>(buf.size())) != 0;
    }
    return done;
}

}  // namespace

// The journal's files are opened as themselves, never through a link.
Result<File> File::ownFile(void* h) {
    if (h == INVALID_HANDLE_VALUE) return fail(lastSysError("CreateFileW"));
    base::OsHandle owned(h);
    if (auto r = base::refuseReparsePoint(h); !r) return fail(r.error());
    return File(owned.release());
}

Result<File> File::openRead(const std::string& path) {
    const std::wstring wpath = base::widen(path);
    HANDLE h = CreateFileW(wpath.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    return ownFile(h);
}

Result<File> File::openAppend(const std::string& path) {
    // Append access alone: every write lands at the end of the file.
    const std::wstring wpath = base::widen(path);
    HANDLE h = CreateFileW(wpath.c_str(), FILE_APPEND_DATA | SYNCHRONIZE, kShareAll, nullptr,
                           OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    // A new file's name must survive a power cut along with its first lines.
    if (h != INVALID_HANDLE_VALUE && GetLastError() != ERROR_ALREADY_EXISTS) base::syncDir(parentDir(path));
    return ownFile(h);
}

Result<File> File::create(const std::string& path) {
    const std::wstring wpath = base::widen(path);
    HANDLE h = CreateFileW(wpath.c_str(), GENERIC_WRITE, kShareAll, nullptr, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    return ownFile(h);
}

Result<size_t> File::read(char* buf, size_t n) {
    DWORD got = 0;
    const DWORD want = n > 0x40000000 ? 0x40000000 : static_cast<DWORD>(n);
    if (!ReadFile(fromVoid(h_.get()), buf, want, &got, nullptr)) return fail(lastSysError("ReadFile"));
    return static_cast<size_t>(got);
}

Result<void> File::write(std::string_view bytes) {
    while (!bytes.empty()) {
        const DWORD want = bytes.size() > 0x40000000 ? 0x40000000 : static_cast<DWORD>(bytes.size());
        DWORD put = 0;
        if (!WriteFile(fromVoid(h_.get()), bytes.data(), want, &put, nullptr)) return fail(lastSysError("WriteFile"));
        if (put == 0) return fail(base::sysError(ERROR_WRITE_FAULT));
        bytes.remove_prefix(put);
    }
    return {};
}

Result<void> File::sync() {
    if (!FlushFileBuffers(fromVoid(h_.get()))) return fail(lastSysError("FlushFileBuffers"));
    return {};
}


Result<void> replaceFile(const std::string& tmp, const std::string& path, File& appendHandle) {
    const std::wstring wtmp = base::widen(tmp);
    const std::wstring wpath = base::widen(path);
    if (renameOverOpenFile(wtmp, wpath)) {
        // That rename has no write-through of its own.
        base::syncDir(parentDir(path));
        return {};
    }

    // Without POSIX semantics Windows (and Wine) refuse to rename over a file
    // that has open handles, whatever their sharing: close ours for the swap.
    (void)appendHandle.close();
    if (MoveFileExW(wtmp.c_str(), wpath.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return {};
    const base::Error err = lastSysError("MoveFileExW");
    // The old file is still the journal: keep appending to it.
    if (auto f = File::openAppend(path)) appendHandle = std::move(*f);
    return fail(err);
}

void removeQuietly(const std::string& path) { (void)DeleteFileW(base::widen(path).c_str()); }

}  // namespace velmora::journal
