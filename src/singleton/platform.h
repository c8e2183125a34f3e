// What the lock needs from the platform. Private to singleton.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"
#include "base/handle.h"

namespace velmora::singleton::platform {

// Opens path (free of NUL characters) for writing without sharing, creating or
// emptying it, with a handle that no child process inherits. ErrAlreadyRunning
// itself when another holder has it; otherwise the system's error.
base::Result<base::OsHandle> openExclusive(const std::string& path);

}  // namespace velmora::singleton::platform
