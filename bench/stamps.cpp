// The functions whose returns velmora_bench_path --profile notes. Defined in
// the executable, they take the place of the libraries' own for every caller
// (the agent's code and libcurl alike) and call through to them.
#include "stamps.h"

#include <cups/cups.h>
#include <dlfcn.h>
#include <sys/socket.h>

#include <atomic>
#include <mutex>

namespace velmora::bench {

// Each thread has its own copy of these flags, so a flag set by the thread doing a poll or a print
// never makes another thread's calls stamp.
thread_local bool stampPoll = false;
thread_local bool stampPrint = false;

namespace {
// The mutex guards the stamp list; the atomic flag lets stamp() return without taking the lock
// when no sample is armed.
std::mutex mu;
std::atomic<bool> armed{false};
std::vector<Stamp> stamps;
}  // namespace

// RTLD_NEXT skips this executable's own definitions, so the lookup yields the library's function
// that the ones below call through to.
template <class F>
F real(const char* name) {
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

void stampsArm() {
    std::lock_guard lk(mu);
    // Clearing under the lock drops any stamps left from an earlier sample before new ones are
    // kept.
    stamps.clear();
    armed = true;
}

void stamp(const char* what) {
    if (!armed.load(std::memory_order_relaxed)) return;
    // The time is read before taking the lock, so waiting on the mutex does not shift the noted
    // moment.
    const auto now = StampClock::now();
    std::lock_guard lk(mu);
    stamps.push_back({what, now});
}

std::vector<Stamp> stampsTake() {
    std::lock_guard lk(mu);
    // Disarming and moving the list out under one lock ends the sample; stampsArm clears the
    // moved-from list before the next one.
    armed = false;
    return std::move(stamps);
}

}  // namespace velmora::bench

using velmora::bench::real;
using velmora::bench::stamp;
using velmora::bench::stampPoll;
using velmora::bench::stampPrint;

extern "C" ssize_t recv(int fd, void* buf, size_t n, int flags) {
    // The function-local static resolves the real function once, on the first call.
    static auto f = real<ssize_t (*)(int, void*, size_t, int)>("recv");
    ssize_t got = f(fd, buf, n, flags);
    // A return of zero (peer closed) or below (error) is not a received byte and is not noted.
    if (stampPoll && got > 0) stamp("recv");
    return got;
}

// Like the overrides below, this stamps after the real call returns, so the stamp marks that
// step's end.
extern "C" http_t* httpConnect2(const char* host, int port, http_addrlist_t* addrlist, int family,
                                http_encryption_t encryption, int blocking, int msec, int* cancel) {
    static auto f = real<http_t* (*)(const char*, int, http_addrlist_t*, int, http_encryption_t, int, int, int*)>(
        "httpConnect2");
    http_t* h = f(host, port, addrlist, family, encryption, blocking, msec, cancel);
    if (stampPrint) stamp("cups connected");
    return h;
}

extern "C" ipp_t* cupsDoRequest(http_t* http, ipp_t* request, const char* resource) {
    static auto f = real<ipp_t* (*)(http_t*, ipp_t*, const char*)>("cupsDoRequest");
    ipp_t* r = f(http, request, resource);
    if (stampPrint) stamp("printer state read");
    return r;
}

extern "C" http_status_t cupsSendRequest(http_t* http, ipp_t* request, const char* resource, size_t length) {
    static auto f = real<http_status_t (*)(http_t*, ipp_t*, const char*, size_t)>("cupsSendRequest");
    http_status_t r = f(http, request, resource, length);
    if (stampPrint) stamp("Print-Job sent");
    return r;
}

extern "C" http_status_t cupsWriteRequestData(http_t* http, const char* buffer, size_t length) {
    static auto f = real<http_status_t (*)(http_t*, const char*, size_t)>("cupsWriteRequestData");
    http_status_t r = f(http, buffer, length);
    if (stampPrint) stamp("bytes written");
    return r;
}

extern "C" ipp_t* cupsGetResponse(http_t* http, const char* resource) {
    static auto f = real<ipp_t* (*)(http_t*, const char*)>("cupsGetResponse");
    ipp_t* r = f(http, resource);
    if (stampPrint) stamp("job made (answer read)");
    return r;
}
