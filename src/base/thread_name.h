// Thread names the system's tools show (ps, top, a debugger): the agent's few
// threads say what they are for.
#pragma once

#include <string_view>

namespace velmora::base {

// Names the calling thread; at most 15 bytes are kept.
void nameThisThread(std::string_view name);

}  // namespace velmora::base
