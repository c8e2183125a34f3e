/*
 * Closes an OsHandle's Windows HANDLE and returns a CloseHandle failure as the system's error.
 */
#include "base/handle.h"

#include <windows.h>

namespace velmora::base {

Result<void> OsHandleTraits::close(Native h) {
    if (!CloseHandle(static_cast<HANDLE>(h))) return fail(lastSysError("CloseHandle"));
    return {};
}

}  // namespace velmora::base
