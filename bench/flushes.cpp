// Defined in the executable, these take the place of the C library's functions
// for every caller in the process, the journal included, and count the calls.
#include "flushes.h"

#include "stamps.h"

#include <dlfcn.h>

#include <atomic>

namespace {
std::atomic<uint64_t> flushes{0};

template <class F>
F real(const char* name) {
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}
}  // namespace

extern "C" int fsync(int fd) {
    static auto f = real<int (*)(int)>("fsync");
    flushes.fetch_add(1, std::memory_order_relaxed);
    velmora::bench::stamp("flush start");
    int r = f(fd);
    velmora::bench::stamp("flush end");
    return r;
}

extern "C" int fdatasync(int fd) {
    static auto f = real<int (*)(int)>("fdatasync");
    flushes.fetch_add(1, std::memory_order_relaxed);
    velmora::bench::stamp("flush start");
    int r = f(fd);
    velmora::bench::stamp("flush end");
    return r;
}

namespace velmora::bench {
uint64_t flushCount() { return flushes.load(std::memory_order_relaxed); }
}  // namespace velmora::bench
