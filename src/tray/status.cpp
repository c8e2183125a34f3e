/*
 * Builds the tray's status line and icon colour from a Status. The venue is cleaned of
 * bidirectional controls and trimmed first; if nothing is left, the title drops the venue prefix.
 */
#include "tray/status.h"

#include <cstdio>
#include <ctime>

#include "base/text.h"

namespace velmora::tray {

namespace {

// Formats t as local 24-hour "HH:MM", zero-padded; for example, 9:05 gives "09:05". The Windows
// and POSIX calls take their arguments in opposite order.
std::string localHourMinute(std::chrono::system_clock::time_point t) {
    const std::time_t secs = std::chrono::system_clock::to_time_t(t);
    std::tm tm{};
#ifdef _WIN32
    localtime_s(&tm, &secs);
#else
    localtime_r(&secs, &tm);
#endif
    char buf[16];
    std::snprintf(buf, sizeof buf, "%02d:%02d", tm.tm_hour, tm.tm_min);
    return buf;
}

}  // namespace

std::string statusTitle(Status s, std::string_view venue, std::string_view detail,
                        std::chrono::system_clock::time_point lastSync) {
    // The venue comes from the server; a bidirectional control would turn the line around.
    const std::string v(base::trimSpace(base::dropBidiControls(venue)));
    switch (s) {
    case StatusUnpaired:
        return "Sin vincular";
    case StatusConnecting:
        // Whatever the detail: an update's "Actualizando…" is kept, not shown.
        return v.empty() ? "Conectando" : v + ": conectando";
    case StatusOnline: {
        std::string t = v.empty() ? "En línea" : v + ": en línea";
        // The zero time_point means no successful poll yet, so no sync time is added.
        if (lastSync != std::chrono::system_clock::time_point{}) {
            t += ", última sincronización " + localHourMinute(lastSync);
        }
        return t;
    }
    case StatusOffline: {
        std::string t = v.empty() ? "Sin conexión con Velmora" : v + ": sin conexión";
        // Any non-empty detail adds the suffix: venue "Bar" gives "Bar: sin conexión,
        // reintentando".
        if (!detail.empty()) t += ", reintentando";
        return t;
    }
    case StatusRevoked:
        return "Este agente fue revocado";
    }
    // Reached only by values outside the enum, because the switch has no default.
    return "Iniciando";
}

Color statusColor(Status s) {
    switch (s) {
    case StatusOnline:
        return kGreen;
    case StatusOffline:
    case StatusRevoked:
        return kRed;
    // Unpaired, connecting and unknown values are grey.
    default:
        return kGrey;
    }
}

}  // namespace velmora::tray
