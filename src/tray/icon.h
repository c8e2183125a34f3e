// The tray icon, drawn at run time: a smoothly edged disc in the status colour,
// 32 x 32 pixels, as PNG and as the one-image ICO that the notification area takes.
#pragma once

#include <cstdint>
#include <vector>

namespace velmora::tray {

struct Color {
    std::uint8_t r, g, b, a;
};

using Bytes = std::vector<std::uint8_t>;

// The ICO of the disc in colour c: wrapICO(circlePNG(c)).
Bytes iconBytes(Color c);

// The disc as an 8-bit RGBA PNG. c.a is ignored: each pixel's alpha is the share
// of the disc that covers it. Empty only if zlib could not get memory.
Bytes circlePNG(Color c);

// An ICO file holding png as its only (32 x 32) image.
Bytes wrapICO(const Bytes& png);

}  // namespace velmora::tray
