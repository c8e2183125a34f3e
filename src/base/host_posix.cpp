/*
 * Gets the host name into a zeroed buffer and passes one byte less, so the result always ends in a
 * zero.
 */
#include <limits.h>
#include <unistd.h>

#include "base/host.h"

namespace velmora::base {

Result<std::string> hostName() {
    char buf[HOST_NAME_MAX + 1] = {};
    if (::gethostname(buf, sizeof buf - 1) != 0) return fail(lastSysError());
    return std::string(buf);
}

}  // namespace velmora::base
