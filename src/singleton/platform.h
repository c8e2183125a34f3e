// What the lock needs from the platform. Private to singleton.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"

namespace velmora::singleton::platform {

// Opens path (free of NUL characters) for writing without sharing, creating or
// emptying it, with a handle that no child process inherits. ErrAlreadyRunning
// itself when another holder has it; otherwise the system's error.
base::Result<std::intptr_t> openExclusive(const std::string& path);

// Closes a handle from openExclusive.
base::Result<void> closeHandle(std::intptr_t handle);

}  // namespace velmora::singleton::platform
