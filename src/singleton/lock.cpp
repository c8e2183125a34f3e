#include "singleton/lock.h"

#include <utility>

#include "base/format.h"
#include "base/fs.h"
#include "singleton/platform.h"

namespace velmora::singleton {

using base::errorf;
using base::fail;

const base::Error ErrAlreadyRunning("ya hay otra copia del agente corriendo en esta computadora");

namespace {

// The system calls take NUL-terminated paths: a NUL inside would silently cut
// the path short and lock (or create) some other file.
const base::Error errNulInPath("contiene un carácter NUL");

bool hasNul(const std::string& s) { return s.find('\0') != std::string::npos; }

}  // namespace

base::Result<void> Lock::Release() { return handle_.close(); }

base::Result<Lock> Acquire(const std::string& path) {
    const std::string dir = base::dirName(path);
    if (hasNul(dir)) return fail(errorf("no se pudo crear %s: %w", dir, errNulInPath));
    if (auto r = base::mkdirAll(dir, 0700); !r) return fail(errorf("no se pudo crear %s: %w", dir, r.error()));

    if (hasNul(path)) return fail(errorf("ruta de candado inválida %s: %w", path, errNulInPath));

    auto h = platform::openExclusive(path);
    if (!h) {
        if (h.error().same(ErrAlreadyRunning)) return fail(ErrAlreadyRunning);
        return fail(errorf("no se pudo tomar el candado %s: %w", path, h.error()));
    }
    return Lock(std::move(*h));
}

}  // namespace velmora::singleton
