#include "base/handle.h"

#include <windows.h>

namespace velmora::base {

Result<void> OsHandle::close() {
    if (h_ == kNone) return {};
    if (!CloseHandle(static_cast<HANDLE>(std::exchange(h_, kNone)))) return fail(lastSysError("CloseHandle"));
    return {};
}

}  // namespace velmora::base
