/*
 * Finds the local zone's offset by turning t into a FILETIME, then into UTC and local SYSTEMTIMEs,
 * and subtracting their tick counts.
 */
#include <windows.h>

#include "printing/backend.h"

namespace velmora::printing {

namespace {

// 100 ns ticks between 1601-01-01 (FILETIME) and 1970-01-01 (the system clock).
constexpr int64_t kEpochTicks = 116444736000000000LL;

int64_t ticksOf(const SYSTEMTIME& st) {
    FILETIME ft;
    if (!SystemTimeToFileTime(&st, &ft)) return 0;
    return (static_cast<int64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
}

}  // namespace

Zone Zone::local() {
    return Zone([](Time t) {
        auto secs = std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
        int64_t ticks = secs * 10000000LL + kEpochTicks;
        // A time before 1601 has no FILETIME; it gets an offset of zero, as does any failed
        // conversion.
        if (ticks < 0) return std::chrono::seconds(0);
        FILETIME ft{static_cast<DWORD>(ticks & 0xFFFFFFFF), static_cast<DWORD>(ticks >> 32)};
        SYSTEMTIME utc, local;
        if (!FileTimeToSystemTime(&ft, &utc) ||
            !SystemTimeToTzSpecificLocalTime(nullptr, &utc, &local)) {
            return std::chrono::seconds(0);
        }
        // Ticks are 100 ns, so dividing by 10,000,000 gives seconds: local 02:00 against UTC 00:00
        // gives +7200.
        return std::chrono::seconds((ticksOf(local) - ticksOf(utc)) / 10000000LL);
    });
}

}  // namespace velmora::printing
