// Renders the ESC/POS bytes that a receipt printer received into a picture of
// the paper: one grey level per printer dot, at the printer's own density.
//
// Honoured: ESC @, ESC a, ESC E, ESC G, ESC !, ESC -, ESC M, GS !, GS B, LF,
// HT, ESC d, ESC J, ESC 2, ESC 3, ESC t, GS V, ESC i, ESC m. Everything else
// is skipped (with its parameters, where their length is known) and listed in
// Rendering::skipped; nothing in the input makes rendering fail.
//
// Text bytes are read as the printer reads them: 0x20-0x7E as ASCII and
// 0x80-0xFF through the code page chosen with ESC t (PC437 after ESC @). UTF-8
// sent to such a printer is drawn as the printer would print it (two or three
// symbols per letter); Rendering::utf8Sequences counts those sequences so that
// a caller can warn.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"

namespace velmora::ticket {

using Bytes = std::vector<std::uint8_t>;

// Printable width in dots of a roll at 203 dpi: 384 for 58 mm, 576 for 80 mm;
// 0 for any other width.
int dotsForPaper(int mm);

struct Options {
    int widthDots = 576;
    std::string regularFont;  // a monospaced TrueType face
    std::string boldFont;     // its bold twin, for emphasis
};

// DejaVu Sans Mono as Debian installs it (fonts-dejavu-core).
Options defaultOptions(int widthDots);

struct Skipped {
    std::size_t offset;  // of the command's first byte
    std::string name;    // as in the printer's manual, e.g. "ESC p", "GS k"
};

struct Rendering {
    int width = 0;
    int height = 0;
    Bytes dots;  // width * height grey levels, row by row: 0 black, 255 white
    std::vector<Skipped> skipped;
    int cuts = 0;
    std::size_t utf8Sequences = 0;
    bool truncated = false;  // the paper reached kMaxHeight and the rest was dropped
};

// Longer paper than this (about 8 m) is cut off, so that a stream of feeds
// cannot exhaust memory.
inline constexpr int kMaxHeight = 65536;

// Fails only when a font cannot be loaded or the width is not positive.
base::Result<Rendering> render(std::span<const std::uint8_t> input, const Options& options);

// The picture as an 8-bit greyscale PNG (libpng).
base::Result<Bytes> encodePNG(const Rendering& r);

}  // namespace velmora::ticket
