/*
 * Gives the local zone as the C library reports it: tm_gmtoff for the whole second containing t,
 * or zero when localtime_r fails.
 */
#include <ctime>

#include "printing/backend.h"

namespace velmora::printing {

Zone Zone::local() {
    return Zone([](Time t) {
        std::time_t secs = std::chrono::system_clock::to_time_t(
            std::chrono::floor<std::chrono::seconds>(t));
        std::tm tm{};
        if (localtime_r(&secs, &tm) == nullptr) return std::chrono::seconds(0);
        return std::chrono::seconds(tm.tm_gmtoff);
    });
}

}  // namespace velmora::printing
