// A restaurant's life, simulated: the real supervisor, print loop, journal and
// watchdog run in a cooperative runtime (one thread at a time, the order and
// every fault drawn from one seed, time virtual) against the panel's server,
// the spooler and a person, all in memory. The invariants are checked after
// every step of the world and at the end; the same seed replays the same run.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace velmora::sim {

struct Options {
    uint64_t seed = 1;
    // Simulated time of the run, before the quiet end.
    std::chrono::seconds span = std::chrono::hours(24 * 7);
    // Jobs a day, on average (lunch and dinner make most of them).
    int jobsPerDay = 430;
    // Scales every fault's rate; 0: none.
    double faults = 1;
    // Every line of the run (the world, the agent's log, every turn of a
    // thread) on standard output as it happens.
    bool trace = false;
    // Kept for the report when a run fails.
    size_t lastEvents = 40;
};

struct Outcome {
    bool ok = true;
    std::string invariant;              // what failed
    std::vector<std::string> last;      // the last events before it
    // Figures.
    uint64_t jobs = 0, printed = 0, reported = 0, switches = 0, threads = 0;
    double simulatedSeconds = 0;
    std::map<std::string, uint64_t> faults;  // injected, by kind
};

// The report of a failed run: the seed, the invariant, the last events and
// the line that replays it.
std::string report(const Options& o, const Outcome& r);

// Runs one seed in this process. The runtime it installs stays parked in the
// process afterwards (killed copies' threads live in it): run each seed in a
// process of its own (runSeeds does).
Outcome runSeed(const Options& o);

}  // namespace velmora::sim
