/*
 * SubmittedUTC adds the zone's offset at t to t; a fixed zone returns the same offset for every t.
 */
#include "printing/backend.h"

namespace velmora::printing {

Zone Zone::fixed(std::chrono::seconds offset) {
    return Zone([offset](Time) { return offset; });
}

Time SubmittedUTC(Time t, const Zone& zone) { return t + zone.offsetAt(t); }

}  // namespace velmora::printing
