#include "base/process.h"
#include "tray/tray.h"

namespace velmora::tray {

base::Result<void> openFolder(const std::string& folder) {
    base::Command c;
    c.program = "explorer";
    c.args = {folder};
    auto p = base::start(c);
    if (!p) return base::fail(p.error());
    return base::ok();
}

}  // namespace velmora::tray
