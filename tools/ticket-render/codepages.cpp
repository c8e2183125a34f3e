/*
 * Builds, for each ESC t page number, a 128-entry table that maps the upper bytes 0x80-0xFF to
 * Unicode code points. findCodePage looks a number up in kPages. loadCodePage resolves that entry
 * to an iconv character set, falling back once to the entry named by nearest, and converts every
 * byte through throughIconv. It then overlays what iconv lacks: the block graphics for page 1 and
 * the kAdditions entries. Both overlays are keyed by the page actually converted, so a substituted
 * page receives the substitute's extras.
 */
#include "codepages.h"

#include <iconv.h>

#include <algorithm>
#include <cstdint>
#include <iterator>

namespace velmora::ticket {

namespace {

// The printer's ESC t table, as Epson-compatible printers number it.
constexpr CodePageInfo kPages[] = {
    {0, "PC437", "CP437", 0},
    {1, "Katakana", "SHIFT_JIS", 1},
    {2, "PC850", "CP850", 2},
    {3, "PC860", "CP860", 3},
    {4, "PC863", "CP863", 4},
    {5, "PC865", "CP865", 5},
    {6, "Hiragana", nullptr, 1},
    {7, "Kanji de una pasada", nullptr, 1},
    {8, "Kanji de una pasada", nullptr, 1},
    {11, "PC851", "CP851", 11},
    {12, "PC853", nullptr, 13},
    {13, "PC857", "CP857", 13},
    {14, "PC737", "CP737", 14},
    {15, "ISO8859-7", "ISO-8859-7", 15},
    {16, "WPC1252", "CP1252", 16},
    {17, "PC866", "CP866", 17},
    {18, "PC852", "CP852", 18},
    {19, "PC858", "CP858", 19},
    {20, "Thai 42", nullptr, 21},
    {21, "Thai 11", "TIS-620", 21},
    {22, "Thai 13", nullptr, 21},
    {23, "Thai 14", nullptr, 21},
    {24, "Thai 16", nullptr, 21},
    {25, "Thai 17", nullptr, 21},
    {26, "Thai 18", nullptr, 21},
    {30, "TCVN-3", "TCVN5712-1", 30},
    {31, "TCVN-3 mayúsculas", nullptr, 30},
    {32, "PC720", nullptr, 37},
    {33, "WPC775", "CP775", 33},
    {34, "PC855", "CP855", 34},
    {35, "PC861", "CP861", 35},
    {36, "PC862", "CP862", 36},
    {37, "PC864", "CP864", 37},
    {38, "PC869", "CP869", 38},
    {39, "ISO8859-2", "ISO-8859-2", 39},
    {40, "ISO8859-15", "ISO-8859-15", 40},
    {41, "PC1098", nullptr, 37},
    {42, "PC1118", nullptr, 33},
    {43, "PC1119", nullptr, 33},
    {44, "PC1125", "CP1125", 44},
    {45, "WPC1250", "CP1250", 45},
    {46, "WPC1251", "CP1251", 46},
    {47, "WPC1253", "CP1253", 47},
    {48, "WPC1254", "CP1254", 48},
    {49, "WPC1255", "CP1255", 49},
    {50, "WPC1256", "CP1256", 50},
    {51, "WPC1257", "CP1257", 51},
    {52, "KZ-1048", "RK1048", 52},
    {53, "WPC1258", "CP1258", 53},
    {66, "Devanagari", nullptr, 0},
    {67, "Bengali", nullptr, 0},
    {68, "Tamil", nullptr, 0},
    {69, "Telugu", nullptr, 0},
    {70, "Assamese", nullptr, 0},
    {71, "Oriya", nullptr, 0},
    {72, "Kannada", nullptr, 0},
    {73, "Malayalam", nullptr, 0},
    {74, "Gujarati", nullptr, 0},
    {75, "Punjabi", nullptr, 0},
    {82, "Marathi", nullptr, 0},
    {255, "definida por el usuario", nullptr, 0},
};

// The Katakana page's block-graphics half (0x80-0x9F): no iconv table has it,
// and encoders draw ruled lines with it.
constexpr char32_t kKatakanaGraphics[32] = {
    U'▁', U'▂', U'▃', U'▄', U'▅', U'▆', U'▇', U'█', U'▏', U'▎', U'▍', U'▌', U'▋', U'▊', U'▉', U'┼',
    U'┴', U'┬', U'┤', U'├', U'▔', U'─', U'│', U'▕', U'┌', U'┐', U'└', U'┘', U'╭', U'╮', U'╰', U'╯',
};

// Where the printer's page has a character that iconv's table of the same
// name leaves undefined: PC857 as printers ship it (IBM's later edition)
// carries the euro sign.
struct Addition {
    int page;
    std::uint8_t byte;
    char32_t cp;
};
constexpr Addition kAdditions[] = {{13, 0xD5, U'€'}};

// Converts one byte at a time, so a byte iconv rejects costs only its own slot, which becomes
// U+FFFD; a byte producing several code points keeps only the first.
CodePage throughIconv(iconv_t cd) {
    CodePage page{};
    for (int b = 0x80; b <= 0xFF; ++b) {
        char in = static_cast<char>(b);
        std::array<unsigned char, 16> out{};
        char* inp = &in;
        size_t inLeft = 1;
        char* outp = reinterpret_cast<char*>(out.data());
        size_t outLeft = out.size();
        // Resets the shift state before every byte, so a lead byte or held-back mark from the
        // previous byte cannot leak into this one.
        iconv(cd, nullptr, nullptr, nullptr, nullptr);
        bool ok = iconv(cd, &inp, &inLeft, &outp, &outLeft) != static_cast<size_t>(-1);
        // Pages with combining marks hold a letter back until the end.
        ok = ok && iconv(cd, nullptr, nullptr, &outp, &outLeft) != static_cast<size_t>(-1);
        // Fewer than four output bytes means no whole UTF-32 unit came out, for example a lead
        // byte still waiting for its second byte.
        ok = ok && out.size() - outLeft >= 4;
        // UTF-32LE puts the low byte first: output E9 00 00 00 gives U+00E9. Index b - 0x80 maps
        // byte 0x80 to slot 0 and 0xFF to slot 127.
        page[b - 0x80] = ok ? static_cast<char32_t>(out[0] | out[1] << 8 | out[2] << 16 | out[3] << 24)
                            : U'\uFFFD';
    }
    return page;
}

}  // namespace

// Linear search over the table; returns the first entry with that number, or nullptr.
const CodePageInfo* findCodePage(int n) {
    auto it = std::find_if(std::begin(kPages), std::end(kPages), [n](const CodePageInfo& p) { return p.number == n; });
    return it == std::end(kPages) ? nullptr : &*it;
}

std::optional<CodePage> loadCodePage(int n, const CodePageInfo** substitute) {
    const CodePageInfo* info = findCodePage(n);
    // Cleared before any early return, so callers see a non-null substitute only when a fallback
    // page was actually converted.
    if (substitute != nullptr) *substitute = nullptr;
    if (info == nullptr) return std::nullopt;
    // A null iconv name is treated like a failed open, sending both cases down the same fallback
    // path.
    iconv_t cd = info->iconv ? iconv_open("UTF-32LE", info->iconv) : reinterpret_cast<iconv_t>(-1);
    if (cd == reinterpret_cast<iconv_t>(-1)) {
        const CodePageInfo* near = findCodePage(info->nearest);
        // Only one level of fallback: the nearest page must itself have an iconv name, and an
        // entry whose nearest is its own number gives nullopt.
        if (near == nullptr || near == info || near->iconv == nullptr) return std::nullopt;
        cd = iconv_open("UTF-32LE", near->iconv);
        if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
        if (substitute != nullptr) *substitute = near;
        // From here info names the converted page, so the overlays below follow the substitute,
        // not the requested number.
        info = near;
    }
    CodePage page = throughIconv(cd);
    iconv_close(cd);
    // For page 1, slots 0-31 (bytes 0x80-0x9F) are overwritten with the block graphics, replacing
    // whatever iconv returned there.
    if (info->number == 1) std::copy(std::begin(kKatakanaGraphics), std::end(kKatakanaGraphics), page.begin());
    for (const Addition& a : kAdditions) {
        if (a.page == info->number) page[a.byte - 0x80] = a.cp;
    }
    return page;
}

}  // namespace velmora::ticket
