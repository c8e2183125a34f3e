/*
 * Builds Error values around a shared, immutable Rep that holds the text and an optional cause.
 * Copies share one Rep and so one identity, and is() walks the cause chain comparing Rep pointers.
 * System error codes become Errors with the system's own text, and missing-file codes also get
 * ErrNotExist as their cause.
 */
#include "base/error.h"

#include <cerrno>
#include <cstring>

#ifdef _WIN32
#include <windows.h>
#endif

namespace velmora::base {

// Each construction makes a new Rep, so two errors with the same text are still different
// identities.
Error::Error(std::string message) : rep_(std::make_shared<Rep>(Rep{std::move(message), nullptr})) {}

Error Error::withCause(std::string text, const Error& cause) {
    // The cause is copied into the chain, and the copy shares cause's Rep, so is(cause) keeps
    // matching.
    return Error(std::make_shared<Rep>(Rep{std::move(text), std::make_shared<Error>(cause)}));
}

Error Error::wrap(std::string context, const Error& cause) {
    // wrap("abrir x", ErrNotExist) gives "abrir x: el archivo o la carpeta no existe", and
    // is(ErrNotExist) holds for the result.
    context += ": ";
    context += cause.message();
    return withCause(std::move(context), cause);
}

bool Error::is(const Error& target) const {
    for (const Error* e = this; e != nullptr; e = e->cause()) {
        // Compares identities, not texts.
        if (e->rep_ == target.rep_) return true;
    }
    return false;
}

const Error ErrNotExist("el archivo o la carpeta no existe");
const Error ErrCanceled("operación cancelada");
const Error ErrDeadlineExceeded("se agotó el tiempo de espera");

namespace {

std::string noReason(std::string_view call) {
    // Used for code 0, so the text never reads as the system's word for success.
    if (call.empty()) return "el sistema no dio el motivo del error";
    return std::string(call) + " falló sin que el sistema diera el motivo";
}

}  // namespace

#ifdef _WIN32
static std::string systemMessage(int code) {
    wchar_t* buf = nullptr;
    DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                 FORMAT_MESSAGE_IGNORE_INSERTS,
                             nullptr, static_cast<DWORD>(code), 0,
                             reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
    std::string out;
    if (n > 0 && buf != nullptr) {
        // Trims trailing CR, LF, spaces and periods from the system text before converting it.
        while (n > 0 && (buf[n - 1] == L'\r' || buf[n - 1] == L'\n' || buf[n - 1] == L' ' ||
                         buf[n - 1] == L'.')) {
            --n;
        }
        // The first call measures the UTF-8 length and the second fills the string.
        int len = WideCharToMultiByte(CP_UTF8, 0, buf, static_cast<int>(n), nullptr, 0, nullptr, nullptr);
        out.resize(static_cast<size_t>(len));
        WideCharToMultiByte(CP_UTF8, 0, buf, static_cast<int>(n), out.data(), len, nullptr, nullptr);
    }
    if (buf != nullptr) LocalFree(buf);
    // When the system gives no text, the code number is shown instead.
    if (out.empty()) out = "error de Windows " + std::to_string(code);
    return out;
}

int lastSysCode() { return static_cast<int>(GetLastError()); }
void setLastSysCode(int code) { SetLastError(static_cast<DWORD>(code)); }

Error sysError(int code, std::string_view call) {
    if (code == 0) return Error(noReason(call));
    if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) {
        return Error::withCause(systemMessage(code), ErrNotExist);
    }
    return Error(systemMessage(code));
}
#else
int lastSysCode() { return errno; }
void setLastSysCode(int code) { errno = code; }

Error sysError(int code, std::string_view call) {
    if (code == 0) return Error(noReason(call));
    // ENOENT keeps strerror's text but is tagged with ErrNotExist for is().
    if (code == ENOENT) return Error::withCause(std::strerror(code), ErrNotExist);
    return Error(std::strerror(code));
}
#endif

Error lastSysError(std::string_view call) {
    const int code = lastSysCode();
    return sysError(code, call);
}

}  // namespace velmora::base
