/*
 * Opens a folder in the desktop's file viewer by starting xdg-open on it, but only when DISPLAY or
 * WAYLAND_DISPLAY is set and not empty; otherwise it fails without starting anything.
 */
#include <cstdlib>

#include "process/process.h"
#include "tray/tray.h"

namespace velmora::tray {

base::Result<void> openFolder(const std::string& folder) {
    bool desktop = false;
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
        const char* v = std::getenv(name);
        if (v != nullptr && *v != '\0') desktop = true;
    }
    if (!desktop) return base::fail("no hay escritorio para abrir la carpeta");
    process::Command c;
    c.program = "xdg-open";
    c.args = {folder};
    auto p = process::start(c);
    if (!p) return base::fail(p.error());
    return base::ok();
}

}  // namespace velmora::tray
