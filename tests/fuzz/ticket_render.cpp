// The ticket renderer over any bytes a printer could receive: it must draw
// something (it never fails on input), stay within its paper limit and give a
// picture of the size it states.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "render.h"

using namespace velmora;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    static const auto narrow = ticket::defaultOptions(ticket::dotsForPaper(58));
    static const auto wide = ticket::defaultOptions(ticket::dotsForPaper(80));
    auto r = ticket::render(std::span(data + 1, size - 1), data[0] & 1 ? wide : narrow);
    if (!r) std::abort();
    if (r->height > ticket::kMaxHeight ||
        r->dots.size() != static_cast<size_t>(r->width) * static_cast<size_t>(r->height)) {
        std::abort();
    }
    return 0;
}
