// A private scratch folder per fuzzing process, on tmpfs when there is one so
// that the flushes of each run cost little.
#pragma once

#include <cstdlib>
#include <string>
#include <unistd.h>

namespace velmora::fuzz {

inline const std::string& scratchDir() {
    static const std::string dir = [] {
        std::string tmpl = (access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp");
        tmpl += "/velmora-fuzz.XXXXXX";
        if (mkdtemp(tmpl.data()) == nullptr) std::abort();
        return tmpl;
    }();
    return dir;
}

}  // namespace velmora::fuzz
