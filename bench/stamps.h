// Timestamps along one job's path, for velmora_bench_path --profile: the
// executable takes the place of a few C library and libcups functions (see
// stamps.cpp) and notes when they return, on the threads that asked for it.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace velmora::bench {

using StampClock = std::chrono::steady_clock;

struct Stamp {
    const char* what;
    StampClock::time_point at;
};

// Starts a sample: stamps are kept from now until stampsTake.
void stampsArm();
// Notes what happened now, when a sample is armed.
void stamp(const char* what);
std::vector<Stamp> stampsTake();

// Set on a thread while it polls the server or hands a job to the spooler:
// only those threads' socket reads and libcups calls are noted.
extern thread_local bool stampPoll;
extern thread_local bool stampPrint;

}  // namespace velmora::bench
