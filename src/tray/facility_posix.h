// The headless facility of the native build, visible to its own tests.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "tray/facility.h"

namespace velmora::tray {

// newFacility with the pause between two tries of a menu socket that could
// not be opened (10 s in the agent).
std::shared_ptr<Facility> newHeadlessFacility(const std::string& folder, std::chrono::milliseconds socketRetry);

}  // namespace velmora::tray
