// Counts the flushes to disk (fsync, fdatasync) that this process makes, so the
// benchmarks can report how many each journal change costs.
#pragma once

#include <cstdint>

namespace velmora::bench {

uint64_t flushCount();

}  // namespace velmora::bench
