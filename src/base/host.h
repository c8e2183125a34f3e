// Facts about this computer.
#pragma once

#include <string>

#include "base/error.h"

namespace velmora::base {

// The computer's host name as the operating system reports it.
Result<std::string> hostName();

}  // namespace velmora::base
