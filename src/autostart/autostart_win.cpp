/*
 * Registers the agent to start at the current user's logon by writing its quoted executable path
 * as a value under the per-user Run key. exePath resolves that path, Enable writes it and Disable
 * removes it. Each opens the key through the scoped Key handle, and each flushes the key after a
 * successful change.
 */
#include "autostart/autostart.h"

#include <windows.h>

#include <vector>

#include "base/format.h"
#include "base/handle.h"
#include "base/text.h"

namespace velmora::autostart {

namespace {

constexpr wchar_t kRunKey[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
constexpr wchar_t kValueName[] = L"VelmoraPrintAgent";

// Tells base::Scoped that a null HKEY holds nothing and that RegCloseKey releases one, turning a
// failed close into an error.
struct KeyTraits {
    static HKEY invalid() { return nullptr; }
    static bool valid(HKEY k) { return k != nullptr; }
    static base::Result<void> close(HKEY k) {
        const LSTATUS st = RegCloseKey(k);
        if (st != ERROR_SUCCESS) return base::fail(base::sysError(st, "RegCloseKey"));
        return base::ok();
    }
};
using Key = base::Scoped<HKEY, KeyTraits>;

}  // namespace

base::Result<std::string> exePath() {
    // GetModuleFileNameW truncates silently when the buffer is short: grow until it fits.
    std::vector<wchar_t> buf(MAX_PATH);
    // With the buffer at MAX_PATH (260), a 300-character path returns n == 260, because a filled
    // buffer means truncation. The buffer doubles to 520, and the next call returns 300, which
    // fits.
    for (;;) {
        const DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
        if (n == 0) {
            const base::Error why = base::lastSysError("GetModuleFileNameW");
            return base::fail(base::errorf("no se pudo resolver la ruta del ejecutable: %w", why));
        }
        if (n < buf.size()) {
            buf.resize(n);
            break;
        }
        // Gives up once the buffer has reached 32768 wide characters rather than doubling without
        // bound.
        if (buf.size() >= 32768) {
            return base::fail(base::errorf("no se pudo resolver la ruta del ejecutable: %w",
                                           base::sysError(ERROR_INSUFFICIENT_BUFFER)));
        }
        buf.resize(buf.size() * 2);
    }
    const std::wstring path(buf.begin(), buf.end());
    // With a null buffer the call returns the size needed including the terminator. The second
    // call returns the length without it, so got >= need means the buffer was still short.
    const DWORD need = GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
    if (need == 0) {
        const base::Error why = base::lastSysError("GetFullPathNameW");
        return base::fail(base::errorf("no se pudo resolver la ruta del ejecutable: %w", why));
    }
    std::wstring full(need, L'\0');
    const DWORD got = GetFullPathNameW(path.c_str(), need, full.data(), nullptr);
    if (got == 0 || got >= need) {
        const base::Error why = got == 0 ? base::lastSysError("GetFullPathNameW") : base::sysError(ERROR_INSUFFICIENT_BUFFER);
        return base::fail(base::errorf("no se pudo resolver la ruta del ejecutable: %w", why));
    }
    full.resize(got);
    return base::narrow(full);
}

// The path comes from the caller's exe function, and its error is passed on unchanged.
base::Result<void> Enable(const ExePathFn& exe) {
    auto path = exe();
    if (!path) return base::fail(path.error());

    Key key;
    // Opens the Run key, or creates it when absent, with only the right to set values.
    LSTATUS st = RegCreateKeyExW(HKEY_CURRENT_USER, kRunKey, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_SET_VALUE,
                                 nullptr, key.out(), nullptr);
    if (st != ERROR_SUCCESS) {
        return base::fail(base::errorf("no se pudo abrir la clave de autoarranque: %w", base::sysError(st, "RegCreateKeyExW")));
    }
    // The quotes keep a path containing spaces from being split when the command line is read at
    // logon.
    const std::wstring data = L"\"" + base::widen(*path) + L"\"";
    // The size is in bytes and includes the terminating null: a 10-character string gives 22
    // bytes.
    st = RegSetValueExW(key.get(), kValueName, 0, REG_SZ, reinterpret_cast<const BYTE*>(data.c_str()),
                        static_cast<DWORD>((data.size() + 1) * sizeof(wchar_t)));
    if (st != ERROR_SUCCESS) {
        return base::fail(base::errorf("no se pudo anotar el autoarranque: %w", base::sysError(st, "RegSetValueExW")));
    }
    // The hive is written to the disk lazily: a power cut just after pairing
    // could keep config.json and lose this value, and nothing would start the
    // agent at the next logon. Best effort, as the folder flushes are.
    (void)RegFlushKey(key.get());
    return base::ok();
}

// A missing key or value counts as success, so calling this before Enable or twice returns ok.
base::Result<void> Disable() {
    Key key;
    LSTATUS st = RegOpenKeyExW(HKEY_CURRENT_USER, kRunKey, 0, KEY_SET_VALUE, key.out());
    if (st == ERROR_FILE_NOT_FOUND) return base::ok();
    if (st != ERROR_SUCCESS) {
        return base::fail(base::errorf("no se pudo abrir la clave de autoarranque: %w", base::sysError(st, "RegOpenKeyExW")));
    }
    st = RegDeleteValueW(key.get(), kValueName);
    if (st == ERROR_FILE_NOT_FOUND) return base::ok();
    if (st != ERROR_SUCCESS) {
        return base::fail(base::errorf("no se pudo borrar el autoarranque: %w", base::sysError(st, "RegDeleteValueW")));
    }
    // An unpaired PC must not start the agent again after a power cut.
    (void)RegFlushKey(key.get());
    return base::ok();
}

}  // namespace velmora::autostart
