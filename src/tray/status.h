// The agent's state as the tray shows it: the status line's title and the
// icon's colour.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "tray/icon.h"

namespace velmora::tray {

// Any other value reads as "Iniciando".
enum Status : int {
    StatusUnpaired = 0,
    StatusConnecting = 1,
    StatusOnline = 2,
    StatusOffline = 3,
    StatusRevoked = 4,
};

inline constexpr Color kGrey{113, 113, 122, 255};
inline constexpr Color kGreen{22, 163, 74, 255};
inline constexpr Color kRed{220, 38, 38, 255};

// The status line. venue loses its bidirectional controls and is trimmed of white
// space (empty means none); lastSync
// is the time of the last successful poll, the zero time when there was none.
std::string statusTitle(Status s, std::string_view venue, std::string_view detail,
                        std::chrono::system_clock::time_point lastSync);

Color statusColor(Status s);

}  // namespace velmora::tray
