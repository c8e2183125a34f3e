#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>

#include "supervisor/updater.h"

namespace velmora::app {

base::Result<std::string> executable() {
    std::string buf(PATH_MAX, '\0');
    ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return base::fail(base::lastSysError());
    buf.resize(static_cast<size_t>(n));
    // /proc already names the file itself; realpath drops what is left.
    if (char* real = ::realpath(buf.c_str(), nullptr)) {
        std::string out(real);
        std::free(real);
        return out;
    }
    return buf;
}

}  // namespace velmora::app
