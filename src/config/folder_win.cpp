/*
 * Finds the configuration folder from LOCALAPPDATA alone, none when unset or empty.
 */
#include "base/fs.h"
#include "config/platform.h"

namespace velmora::config::platform {

std::optional<std::string> dataHome() {
    if (auto v = base::getEnv("LOCALAPPDATA"); v && !v->empty()) return *v;
    return std::nullopt;
}

}  // namespace velmora::config::platform
