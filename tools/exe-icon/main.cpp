// exe-icon: writes the icon that the windows exe carries, the tray's disc in
// the colour of a working agent. The file is checked in as
// src/app/velmora-print-agent.ico; the test beside this file keeps the two equal.
#include <cstdio>
#include <string_view>

#include "base/fs.h"
#include "tray/icon.h"
#include "tray/status.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fputs("uso: exe-icon SALIDA.ico\n", stderr);
        return 2;
    }
    const auto ico = velmora::tray::iconBytes(velmora::tray::kGreen);
    auto written = velmora::base::writeFileAtomic(
        argv[1], std::string_view(reinterpret_cast<const char*>(ico.data()), ico.size()), 0644);
    if (!written) {
        std::fprintf(stderr, "exe-icon: %s\n", written.error().message().c_str());
        return 1;
    }
    return 0;
}
