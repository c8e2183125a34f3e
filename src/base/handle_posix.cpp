#include "base/handle.h"

#include <unistd.h>

#include <cerrno>

namespace velmora::base {

Result<void> OsHandle::close() {
    if (h_ == kNone) return {};
    // Not retried on EINTR: on Linux the descriptor is gone either way.
    if (::close(std::exchange(h_, kNone)) != 0 && errno != EINTR) return fail(lastSysError("close"));
    return {};
}

}  // namespace velmora::base
