/*
 * Checks that Zone::local() follows TZ: under a POSIX zone three hours west of UTC, 15:00:05 has
 * offset -3h and SubmittedUTC yields 12:00:05.
 */
#include <gtest/gtest.h>

#include <ctime>

#include "printing/backend.h"
#include "testutil.h"

namespace velmora::printing {
namespace {

using namespace std::chrono;

TEST(LocalZone, FollowsTheSystemZone) {
    {
        testutil::EnvGuard guard{"TZ"};
        testutil::setEnv("TZ", "<-03>3");
        tzset();
        auto t = sys_days(2026y / September / 19) + 15h + 5s;
        EXPECT_EQ(Zone::local().offsetAt(t), -3h);
        EXPECT_EQ(SubmittedUTC(t, Zone::local()), sys_days(2026y / September / 19) + 12h + 5s);
    }
    // Makes the C library reread the TZ the guard restored.
    tzset();
}

}  // namespace
}  // namespace velmora::printing
