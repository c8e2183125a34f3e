// Starting the agent at logon for the current user: the "Run" value of the
// per-user registry hive on Windows, an XDG autostart entry elsewhere.
// Returns errors only; never logs.
#pragma once

#include <functional>
#include <string>

#include "base/error.h"

namespace velmora::autostart {

// Where the executable to start lives. Production code uses exePath; tests
// pass their own.
using ExePathFn = std::function<base::Result<std::string>()>;

// The absolute path of the running executable.
base::Result<std::string> exePath();

// Registers the start of exe() (quoted, no arguments), replacing an earlier one.
// exe()'s error is returned unchanged.
base::Result<void> Enable(const ExePathFn& exe = exePath);

// Removes the registration; removing what is not there is no error.
base::Result<void> Disable();

}  // namespace velmora::autostart
