// Renders the ESC/POS bytes that a receipt printer received into a picture of
// the paper: one grey level per printer dot, at the printer's own density,
// and the same ticket as text, line by line.
//
// Drawn: text in the printer's fonts and modes, line spacing and feeds, print
// positions and area, every ESC t page that iconv has, bar codes (GS k), QR
// and PDF417 codes (GS ( k), raster and bit images (GS v 0, ESC *, GS ( L,
// GS 8 L, GS * / GS /) and cuts. Commands a printer understands that leave
// nothing on paper (status, drawer, Kanji mode, settings) are counted in
// Rendering::silent; commands the renderer does not know are listed in
// Rendering::skipped; nothing in the input makes rendering fail.
//
// Text bytes are read as the printer reads them: 0x20-0x7E as ASCII and
// 0x80-0xFF through the code page chosen with ESC t (PC437 after ESC @).
// UTF-8 sent to such a printer is drawn as the printer would print it (two or
// three symbols per letter); Rendering::utf8Sequences counts the sequences that
// are not plausible text of the active page, so that a caller can warn.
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
    std::string text;  // UTF-8, one line per printed line; codes and images as [brackets]
    std::vector<Skipped> skipped;  // unknown commands
    std::size_t silent = 0;        // known commands that change nothing on paper
    // Known commands whose paper the picture lacks or that the printer would
    // refuse (a code too wide, data the symbology cannot hold), with the reason.
    std::vector<Skipped> notes;
    std::vector<std::string> missingPages;  // pages iconv lacks, each once, with the page drawn instead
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
