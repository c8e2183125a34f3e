#include <windows.h>

#include <vector>

#include "base/fs.h"
#include "base/text.h"

namespace velmora::base {

namespace {

class Handle {
public:
    explicit Handle(HANDLE h) : h_(h) {}
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() {
        if (valid()) CloseHandle(h_);
    }
    bool valid() const { return h_ != INVALID_HANDLE_VALUE && h_ != nullptr; }
    HANDLE get() const { return h_; }
    bool close() {
        const BOOL ok = CloseHandle(h_);
        h_ = INVALID_HANDLE_VALUE;
        return ok != 0;
    }

private:
    HANDLE h_;
};

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

DWORD attributesFor(int mode) { return (mode & 0200) ? FILE_ATTRIBUTE_NORMAL : FILE_ATTRIBUTE_READONLY; }

}  // namespace

Result<std::string> readFile(const std::string& path) {
    Handle h(CreateFileW(widen(path).c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!h.valid()) return fail(lastSysError());
    std::string out;
    LARGE_INTEGER size{};
    if (GetFileSizeEx(h.get(), &size) && size.QuadPart > 0) out.reserve(static_cast<size_t>(size.QuadPart));
    std::vector<char> buf(64 * 1024);
    for (;;) {
        DWORD n = 0;
        if (!ReadFile(h.get(), buf.data(), static_cast<DWORD>(buf.size()), &n, nullptr)) {
            return fail(lastSysError());
        }
        if (n == 0) break;
        out.append(buf.data(), n);
    }
    return out;
}

Result<void> writeFile(const std::string& path, std::string_view bytes, int mode) {
    Handle h(CreateFileW(widen(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                         CREATE_ALWAYS, attributesFor(mode), nullptr));
    if (!h.valid()) return fail(lastSysError());
    while (!bytes.empty()) {
        const DWORD chunk = bytes.size() > (1u << 30) ? (1u << 30) : static_cast<DWORD>(bytes.size());
        DWORD n = 0;
        if (!WriteFile(h.get(), bytes.data(), chunk, &n, nullptr)) return fail(lastSysError());
        bytes.remove_prefix(n);
    }
    if (!FlushFileBuffers(h.get())) return fail(lastSysError());
    if (!h.close()) return fail(lastSysError());
    return {};
}

Result<void> renameReplace(const std::string& from, const std::string& to) {
    if (!MoveFileExW(widen(from).c_str(), widen(to).c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        return fail(lastSysError());
    }
    return {};
}

Result<void> mkdirAll(const std::string& path, int mode) {
    std::string dir = path;
    // Keep the separator of a root such as "C:\".
    while (dir.size() > 1 && isPathSeparator(dir.back()) && !(dir.size() == 3 && dir[1] == ':')) dir.pop_back();
    const DWORD attrs = GetFileAttributesW(widen(dir).c_str());
    if (attrs != INVALID_FILE_ATTRIBUTES) {
        if (attrs & FILE_ATTRIBUTE_DIRECTORY) return {};
        return fail(sysError(ERROR_ALREADY_EXISTS));
    }
    const std::string parent = dirName(dir);
    if (parent != dir) {
        if (auto r = mkdirAll(parent, mode); !r) return r;
    }
    if (!CreateDirectoryW(widen(dir).c_str(), nullptr)) {
        const DWORD err = GetLastError();
        // Made meanwhile by someone else.
        if (err == ERROR_ALREADY_EXISTS && isDir(dir)) return {};
        return fail(sysError(static_cast<int>(err)));
    }
    return {};
}

Result<void> removeFile(const std::string& path, IfMissing missing) {
    if (!DeleteFileW(widen(path).c_str())) {
        const DWORD err = GetLastError();
        if ((err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) && missing == IfMissing::Ignore) return {};
        return fail(sysError(static_cast<int>(err)));
    }
    return {};
}

Result<uint64_t> fileSize(const std::string& path) {
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!GetFileAttributesExW(widen(path).c_str(), GetFileExInfoStandard, &data)) return fail(lastSysError());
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
    if (attrs == INVALID_FILE_ATTRIBUTES) return fail(lastSysError());
    DWORD want = (mode & 0200) ? (attrs & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY)) : (attrs | FILE_ATTRIBUTE_READONLY);
    if (want == 0) want = FILE_ATTRIBUTE_NORMAL;
    if (want != attrs && !SetFileAttributesW(w.c_str(), want)) return fail(lastSysError());
    return {};
}

std::optional<std::string> getEnv(const std::string& name) {
    const std::wstring wname = widen(name);
    std::wstring buf(256, L'\0');
    for (;;) {
        SetLastError(ERROR_SUCCESS);
        const DWORD n = GetEnvironmentVariableW(wname.c_str(), buf.data(), static_cast<DWORD>(buf.size()));
        if (n == 0) {
            if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
            return std::string();
        }
        if (n < buf.size()) {
            buf.resize(n);
            return narrow(buf);
        }
        buf.resize(n);  // n counts the terminating zero when the buffer was short
    }
}

Result<void> setEnv(const std::string& name, const std::string& value) {
    if (!SetEnvironmentVariableW(widen(name).c_str(), widen(value).c_str())) return fail(lastSysError());
    return {};
}

Result<void> unsetEnv(const std::string& name) {
    if (!SetEnvironmentVariableW(widen(name).c_str(), nullptr)) {
        if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return {};
        return fail(lastSysError());
    }
    return {};
}

}  // namespace velmora::base
