/*
 * Opens a folder by starting explorer with it as the only argument, passing on any start error.
 */
#include "process/process.h"
#include "tray/tray.h"

namespace velmora::tray {

base::Result<void> openFolder(const std::string& folder) {
    process::Command c;
    c.program = "explorer";
    c.args = {folder};
    auto p = process::start(c);
    if (!p) return base::fail(p.error());
    return base::ok();
}

}  // namespace velmora::tray
