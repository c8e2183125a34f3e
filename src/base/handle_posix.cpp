#include "base/handle.h"

#include <unistd.h>

#include <cerrno>

namespace velmora::base {

Result<void> OsHandleTraits::close(Native h) {
    // Not retried on EINTR: on Linux the descriptor is gone either way.
    if (::close(h) != 0 && errno != EINTR) return fail(lastSysError("close"));
    return {};
}

}  // namespace velmora::base
