#include "base/fs.h"
#include "config/platform.h"

namespace velmora::config::platform {

// LOCALAPPDATA keeps the layout of the windows build when it is given; otherwise
// the XDG data folder.
std::optional<std::string> dataHome() {
    for (const char* name : {"LOCALAPPDATA", "XDG_DATA_HOME"}) {
        if (auto v = base::getEnv(name); v && !v->empty()) return *v;
    }
    if (auto home = base::getEnv("HOME"); home && !home->empty()) {
        return base::joinPath(*home, ".local", "share");
    }
    return std::nullopt;
}

}  // namespace velmora::config::platform
