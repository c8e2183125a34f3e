#include "render.h"

#include "base/format.h"
#include "base/text.h"
#include "codepages.h"
#include "symbols.h"

#include <ft2build.h>
#include FT_FREETYPE_H
#include <png.h>

#include <algorithm>
#include <array>
#include <map>
#include <memory>
#include <optional>
#include <tuple>

namespace velmora::ticket {

using base::fail;
using base::Result;

int dotsForPaper(int mm) {
    switch (mm) {
        case 58: return 384;
        case 80: return 576;
        default: return 0;
    }
}

Options defaultOptions(int widthDots) {
    return {widthDots, "/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf",
            "/usr/share/fonts/truetype/dejavu/DejaVuSansMono-Bold.ttf"};
}

namespace {

// Character cells of the printer's two fonts, in dots, and the pixel size at
// which DejaVu Sans Mono fills them (its advance is 0.6 em).
struct FontGeometry {
    int cellW, cellH, pixelSize;
};
constexpr FontGeometry kFontA{12, 24, 20};
constexpr FontGeometry kFontB{9, 17, 14};
constexpr int kDefaultSpacing = 30;  // ESC 2: about 1/6 inch
constexpr int kTabCells = 8;

// ---- glyphs ---------------------------------------------------------------

struct FtLibraryDeleter {
    void operator()(FT_Library l) const { FT_Done_FreeType(l); }
};
struct FtFaceDeleter {
    void operator()(FT_Face f) const { FT_Done_Face(f); }
};
using FtLibrary = std::unique_ptr<std::remove_pointer_t<FT_Library>, FtLibraryDeleter>;
using FtFace = std::unique_ptr<std::remove_pointer_t<FT_Face>, FtFaceDeleter>;

// One glyph as ink dots inside its character cell (font size 1 x 1).
struct Glyph {
    int w = 0, h = 0;
    std::vector<std::uint8_t> ink;  // w * h, 1 = ink
};

class Glyphs {
public:
    static Result<Glyphs> open(const Options& o) {
        FT_Library lib = nullptr;
        if (FT_Init_FreeType(&lib) != 0) return fail("no se pudo iniciar FreeType");
        Glyphs g;
        g.lib_.reset(lib);
        for (auto [slot, path] : {std::pair{0, &o.regularFont}, std::pair{1, &o.boldFont}}) {
            FT_Face face = nullptr;
            if (FT_New_Face(lib, path->c_str(), 0, &face) != 0) {
                return fail(base::textf("no se pudo cargar la fuente %s", *path));
            }
            g.faces_[slot].reset(face);
        }
        return g;
    }

    const Glyph& get(char32_t cp, bool bold, bool fontB) {
        const auto key = std::make_tuple(cp, bold, fontB);
        auto it = cache_.find(key);
        if (it != cache_.end()) return it->second;
        return cache_.emplace(key, draw(cp, bold, fontB)).first->second;
    }

private:
    Glyph draw(char32_t cp, bool bold, bool fontB) {
        const FontGeometry& geo = fontB ? kFontB : kFontA;
        Glyph g{geo.cellW, geo.cellH, std::vector<std::uint8_t>(static_cast<size_t>(geo.cellW * geo.cellH), 0)};
        FT_Face face = faces_[bold ? 1 : 0].get();
        if (FT_Set_Pixel_Sizes(face, 0, static_cast<FT_UInt>(geo.pixelSize)) != 0) return g;
        if (FT_Load_Char(face, cp, FT_LOAD_RENDER | FT_LOAD_TARGET_MONO | FT_LOAD_MONOCHROME) != 0) return g;
        const FT_GlyphSlot slot = face->glyph;
        const FT_Bitmap& bm = slot->bitmap;
        const int ascender = static_cast<int>(face->size->metrics.ascender >> 6);
        const int descender = static_cast<int>(-face->size->metrics.descender >> 6);
        // The face's line box, centred in the cell.
        const int baseline = (geo.cellH - (ascender + descender)) / 2 + ascender;
        const int left = slot->bitmap_left;
        const int top = baseline - slot->bitmap_top;
        for (unsigned row = 0; row < bm.rows; ++row) {
            const unsigned char* line = bm.buffer + static_cast<ptrdiff_t>(row) * bm.pitch;
            for (unsigned col = 0; col < bm.width; ++col) {
                bool on;
                if (bm.pixel_mode == FT_PIXEL_MODE_MONO) on = (line[col / 8] >> (7 - col % 8)) & 1;
                else on = line[col] >= 128;
                const int x = left + static_cast<int>(col), y = top + static_cast<int>(row);
                if (on && x >= 0 && x < g.w && y >= 0 && y < g.h) g.ink[static_cast<size_t>(y * g.w + x)] = 1;
            }
        }
        return g;
    }

    FtLibrary lib_;
    std::array<FtFace, 2> faces_;
    std::map<std::tuple<char32_t, bool, bool>, Glyph> cache_;
};

// ---- text as read ----------------------------------------------------------

// Length of a well-formed UTF-8 multi-byte sequence starting at p, or 0.
size_t utf8Length(std::span<const std::uint8_t> in, size_t p) {
    const std::uint8_t b = in[p];
    size_t n;
    if (b >= 0xC2 && b <= 0xDF) n = 2;
    else if (b >= 0xE0 && b <= 0xEF) n = 3;
    else if (b >= 0xF0 && b <= 0xF4) n = 4;
    else return 0;
    if (p + n > in.size()) return 0;
    for (size_t i = 1; i < n; ++i) {
        if ((in[p + i] & 0xC0) != 0x80) return 0;
    }
    // Overlong three- and four-byte forms and surrogates.
    if (b == 0xE0 && in[p + 1] < 0xA0) return 0;
    if (b == 0xED && in[p + 1] >= 0xA0) return 0;
    if (b == 0xF0 && in[p + 1] < 0x90) return 0;
    if (b == 0xF4 && in[p + 1] >= 0x90) return 0;
    return n;
}

char32_t utf8Decode(std::span<const std::uint8_t> in, size_t p, size_t n) {
    char32_t cp = in[p] & (n == 2 ? 0x1F : n == 3 ? 0x0F : 0x07);
    for (size_t i = 1; i < n; ++i) cp = cp << 6 | (in[p + i] & 0x3F);
    return cp;
}

// Whether a well-formed UTF-8 sequence is more likely a panel's UTF-8 than
// text of the active page. Two-byte sequences only when they decode to a
// Latin letter or sign (what "ñ", "é" or "€" become); "Íñ" in PC850 (D6 A4)
// or box corners (CD BB) decode to Hebrew or Greek marks, which no Spanish
// panel sends. Three and four bytes in a row that form UTF-8 are rare in a
// code page's text.
bool looksLikeUtf8(char32_t cp, size_t n) {
    if (n > 2) return true;
    return cp >= 0xA0 && cp <= 0x17F;
}

// ---- the printer ----------------------------------------------------------

// A picture in dots, 1 = ink.
struct Bitmap {
    int w = 0, h = 0;
    std::vector<std::uint8_t> ink;
    bool at(int x, int y) const { return ink[static_cast<size_t>(y) * static_cast<size_t>(w) + static_cast<size_t>(x)]; }
    void set(int x, int y) { ink[static_cast<size_t>(y) * static_cast<size_t>(w) + static_cast<size_t>(x)] = 1; }
};

Bitmap blankBitmap(int w, int h) {
    return {w, h, std::vector<std::uint8_t>(static_cast<size_t>(w) * static_cast<size_t>(h), 0)};
}

// A bitmap scaled by whole factors, no wider than maxW (the printer drops what
// leaves its print area).
Bitmap scaled(const Bitmap& b, int sx, int sy, int maxW) {
    if (b.w <= 0 || b.h <= 0) return {};
    const int w = std::min(b.w * sx, std::max(0, maxW));
    Bitmap out = blankBitmap(w, b.h * sy);
    for (int y = 0; y < out.h; ++y)
        for (int x = 0; x < w; ++x)
            if (b.at(x / sx, y / sy)) out.set(x, y);
    return out;
}

struct Cell {
    char32_t cp;
    bool bold, fontB, reverse;
    int underline, wmul, hmul;
    int x;      // from the left of the print area
    int right;  // ESC SP: blank dots after the character, before scaling
    std::shared_ptr<const Bitmap> image;  // an ESC * bit image instead of a character
    int width() const {
        if (image) return image->w;
        return ((fontB ? kFontB.cellW : kFontA.cellW) + right) * wmul;
    }
    int height() const {
        if (image) return image->h;
        return (fontB ? kFontB.cellH : kFontA.cellH) * hmul;
    }
};

constexpr std::uint8_t kWhite = 255, kBlack = 0, kCutGrey = 150;

// What GS ( k keeps between its set-up functions and the print function.
struct QrState {
    int module = 3, level = 1;
    Bytes data;
};
struct PdfState {
    int columns = 0, rows = 0, module = 3, rowHeight = 3, level = -1;
    bool truncated = false;
    Bytes data;
};

class Printer {
public:
    Printer(Glyphs& glyphs, int width) : glyphs_(glyphs) {
        out_.width = width;
        reset();
    }

    Rendering finish() && {
        if (out_.height == 0) out_.height = 1;  // nothing printed: a blank strip
        out_.dots.resize(static_cast<size_t>(out_.width) * static_cast<size_t>(out_.height), kWhite);
        return std::move(out_);
    }

    Rendering& out() { return out_; }

    void reset() {
        line_.clear();
        pos_ = 0;
        align_ = 0;
        emphasized_ = doubleStrike_ = fontB_ = reverse_ = false;
        underline_ = 0;
        wmul_ = hmul_ = 1;
        spacing_ = kDefaultSpacing;
        rightSpacing_ = 0;
        leftMargin_ = 0;
        areaWidth_ = out_.width;
        tabs_.clear();
        for (int c = kTabCells; c < 256; c += kTabCells) tabs_.push_back(c);
        barHeight_ = 162;
        barModule_ = 3;
        hriPosition_ = 0;
        hriFontB_ = false;
        utf8Mode_ = false;
        qr_ = {};
        pdf_ = {};
        setCodePage(0);
    }

    // ESC t n; false when the printer has no such page.
    bool setCodePage(int n) {
        auto it = pages_.find(n);
        if (it == pages_.end()) {
            const CodePageInfo* substitute = nullptr;
            auto page = loadCodePage(n, &substitute);
            if (!page) {
                if (findCodePage(n) == nullptr) return false;
                page_ = nullptr;  // a stripped system: the upper half reads as U+FFFD
                return true;
            }
            if (substitute != nullptr) {
                const CodePageInfo* info = findCodePage(n);
                out_.missingPages.push_back(base::textf("%d (%s), dibujada como la %d (%s)", n, info->label,
                                                        substitute->number, substitute->label));
            }
            it = pages_.emplace(n, *page).first;
        }
        page_ = &it->second;
        return true;
    }

    void text(std::uint8_t b) {
        add(b < 0x80 ? static_cast<char32_t>(b) : page_ ? (*page_)[b - 0x80] : U'\uFFFD');
    }
    void character(char32_t cp) { add(cp); }

    // ESC * : a bit image that travels in the line like a character.
    void lineImage(Bitmap bm) {
        if (bm.w <= 0 || bm.h <= 0) return;
        auto img = std::make_shared<const Bitmap>(scaled(bm, 1, 1, area()));
        Cell c{U' ', false, false, false, 0, 1, 1, 0, 0, img};
        place(c);
    }

    void tab() {
        const int cell = kFontA.cellW + rightSpacing_;
        const int col = (pos_ + cell - 1) / cell;
        for (int stop : tabs_) {
            if (stop > col || (stop == col && pos_ % cell != 0)) {
                const int target = stop * cell;
                if (target >= area()) return;
                pos_ = target;
                return;
            }
        }
    }

    // ESC $: from the left of the print area; ESC \: from here. Outside the
    // area the printer ignores them.
    void absolutePosition(int x) {
        if (x >= 0 && x < area()) pos_ = x;
    }
    void relativePosition(int d) { absolutePosition(pos_ + d); }

    // LF: print the line and move to the next one.
    void lineFeed() {
        if (line_.empty()) {
            pos_ = 0;
            out_.text += '\n';
            feed(spacing_);
            return;
        }
        const int h = printLine();
        feed(std::max(spacing_, h + std::max(0, spacing_ - kFontA.cellH)) - h);
    }

    // ESC d n
    void feedLines(int n) {
        if (!line_.empty()) {
            if (n == 0) {
                printLine();
                return;
            }
            lineFeed();
            --n;
        }
        for (int i = 0; i < n; ++i) out_.text += '\n';
        pos_ = 0;
        feed(n * spacing_);
    }

    // ESC J n
    void feedDots(int n) {
        const int h = line_.empty() ? 0 : printLine();
        pos_ = 0;
        feed(std::max(0, n - h));
    }

    // GS V, ESC i, ESC m: whatever waits in the line is printed first.
    void cut(int feedFirst) {
        if (!line_.empty()) lineFeed();
        feed(feedFirst);
        out_.text += "--- corte ---\n";
        if (!grow(1)) return;
        const size_t row = static_cast<size_t>(out_.height - 1) * static_cast<size_t>(out_.width);
        for (int x = 0; x < out_.width; ++x) {
            if (x % 8 < 5) out_.dots[row + static_cast<size_t>(x)] = kCutGrey;
        }
        ++out_.cuts;
    }

    // A picture that takes whole rows of paper (a raster image, a code): the
    // waiting line is printed first, the picture aligned as ESC a says.
    // label is its line in the text; lines above and below are its HRI.
    void block(const Bitmap& bm, const std::string& label, const std::u32string& above = {},
               const std::u32string& below = {}, bool hriFontB = false) {
        if (bm.w <= 0 || bm.h <= 0) return;  // nothing the data held
        if (!line_.empty()) lineFeed();
        pos_ = 0;
        const int x0 = leftMargin() + alignedOffset(bm.w);
        if (!above.empty()) hri(above, x0, bm.w, hriFontB);
        out_.text += label + "\n";
        const int top = out_.height;
        if (!out_.truncated && grow(bm.h)) {
            for (int y = 0; y < bm.h; ++y)
                for (int x = 0; x < bm.w; ++x)
                    if (bm.at(x, y)) put(x0 + x, top + y, kBlack);
        }
        if (!below.empty()) hri(below, x0, bm.w, hriFontB);
    }

    int area() const { return std::max(0, std::min(areaWidth_, out_.width - leftMargin())); }
    int leftMargin() const { return std::min(leftMargin_, out_.width - 1); }
    bool linePending() const { return !line_.empty(); }

    int align_ = 0;
    bool emphasized_ = false, doubleStrike_ = false, fontB_ = false, reverse_ = false;
    int underline_ = 0, wmul_ = 1, hmul_ = 1, spacing_ = kDefaultSpacing;
    int rightSpacing_ = 0, leftMargin_ = 0, areaWidth_ = 0;
    std::vector<int> tabs_;  // in character columns
    int barHeight_ = 162, barModule_ = 3, hriPosition_ = 0;
    bool hriFontB_ = false, utf8Mode_ = false;
    QrState qr_;
    PdfState pdf_;

private:
    void add(char32_t cp) {
        Cell c{cp, emphasized_ || doubleStrike_, fontB_, reverse_, underline_, wmul_, hmul_, 0, rightSpacing_, nullptr};
        place(c);
    }

    void place(Cell c) {
        // The printer wraps a full line by itself.
        if (!line_.empty() && pos_ + c.width() > area()) lineFeed();
        if (c.width() > area()) return;
        if (line_.empty() && pos_ + c.width() > area()) pos_ = 0;
        // ESC a counts only at the start of a line.
        if (line_.empty()) lineAlign_ = align_;
        c.x = pos_;
        line_.push_back(std::move(c));
        pos_ += line_.back().width();
    }

    int alignedOffset(int w) const {
        const int a = area();
        if (w >= a) return 0;
        return align_ == 1 ? (a - w) / 2 : align_ == 2 ? a - w : 0;
    }

    // Appends blank paper; false once the length limit is reached.
    bool grow(int rows) {
        if (rows <= 0) return true;
        if (out_.height + rows > kMaxHeight) {
            out_.truncated = true;
            out_.height = kMaxHeight;
            out_.dots.resize(static_cast<size_t>(out_.width) * kMaxHeight, kWhite);
            return false;
        }
        out_.height += rows;
        out_.dots.resize(static_cast<size_t>(out_.width) * static_cast<size_t>(out_.height), kWhite);
        return true;
    }

    void feed(int rows) { grow(rows); }

    void put(int x, int y, std::uint8_t v) {
        if (x < 0 || x >= out_.width || y < 0 || y >= out_.height) return;
        out_.dots[static_cast<size_t>(y) * static_cast<size_t>(out_.width) + static_cast<size_t>(x)] = v;
    }

    void glyph(const Cell& c, int x, int y0, std::uint8_t ink) {
        const Glyph& g = glyphs_.get(c.cp, c.bold, c.fontB);
        for (int gy = 0; gy < g.h; ++gy) {
            for (int gx = 0; gx < g.w; ++gx) {
                if (!g.ink[static_cast<size_t>(gy * g.w + gx)]) continue;
                for (int sy = 0; sy < c.hmul; ++sy)
                    for (int sx = 0; sx < c.wmul; ++sx) put(x + gx * c.wmul + sx, y0 + gy * c.hmul + sy, ink);
            }
        }
    }

    // Human-readable characters of a code, centred on it, on rows of their own.
    void hri(const std::u32string& s, int x0, int w, bool fontB) {
        const FontGeometry& geo = fontB ? kFontB : kFontA;
        const int top = out_.height;
        std::string line;
        for (char32_t cp : s) base::appendUTF8(line, cp);
        out_.text += line + "\n";
        if (out_.truncated || !grow(geo.cellH)) return;
        int x = x0 + (w - static_cast<int>(s.size()) * geo.cellW) / 2;
        x = std::max(leftMargin(), x);
        for (char32_t cp : s) {
            glyph(Cell{cp, false, fontB, false, 0, 1, 1, 0, 0, nullptr}, x, top, kBlack);
            x += geo.cellW;
        }
    }

    // The line as text: characters in order, the gaps that positions and
    // tabs leave as spaces.
    void lineText() {
        std::string s;
        int end = 0;
        // Positions may move back over the line (rules drawn first, text over them).
        std::vector<const Cell*> cells;
        for (const Cell& c : line_) cells.push_back(&c);
        // By position, then in the order sent (the pointers follow line_).
        std::sort(cells.begin(), cells.end(),
                  [](const Cell* a, const Cell* b) { return a->x != b->x ? a->x < b->x : a < b; });
        for (const Cell* cp : cells) {
            const Cell& c = *cp;
            if (c.image) {
                end = c.x + c.width();
                continue;
            }
            const int unit = (c.fontB ? kFontB.cellW : kFontA.cellW) + c.right;
            for (int gap = c.x - end; gap * 2 >= unit; gap -= unit) s += ' ';
            base::appendUTF8(s, c.cp < 0x20 ? U' ' : c.cp);
            end = c.x + c.width();
        }
        while (!s.empty() && s.back() == ' ') s.pop_back();
        out_.text += s + "\n";
    }

    // Draws the waiting line, cells standing on a common bottom; returns its height.
    int printLine() {
        int h = 0;
        for (const Cell& c : line_) h = std::max(h, c.height());
        lineText();
        const int top = out_.height;
        if (out_.truncated || !grow(h)) {
            line_.clear();
            pos_ = 0;
            return h;
        }
        const int a = area();
        int used = 0;
        for (const Cell& c : line_) used = std::max(used, c.x + c.width());
        const int shift = lineAlign_ == 1 ? (a - used) / 2 : lineAlign_ == 2 ? a - used : 0;
        const int x0 = leftMargin() + std::max(0, shift);
        for (const Cell& c : line_) {
            const int x = x0 + c.x;
            const int y0 = top + h - c.height();
            if (c.image) {
                for (int y = 0; y < c.image->h; ++y)
                    for (int ix = 0; ix < c.image->w; ++ix)
                        if (c.image->at(ix, y)) put(x + ix, y0 + y, kBlack);
                continue;
            }
            const std::uint8_t ink = c.reverse ? kWhite : kBlack;
            if (c.reverse) {
                for (int dy = 0; dy < c.height(); ++dy)
                    for (int dx = 0; dx < c.width(); ++dx) put(x + dx, y0 + dy, kBlack);
            }
            glyph(c, x, y0, ink);
            for (int u = 0; u < c.underline; ++u) {
                for (int dx = 0; dx < c.width(); ++dx) put(x + dx, top + h - 1 - u, ink);
            }
        }
        line_.clear();
        pos_ = 0;
        return h;
    }

    Glyphs& glyphs_;
    Rendering out_;
    std::vector<Cell> line_;
    int pos_ = 0;
    int lineAlign_ = 0;
    std::map<int, CodePage> pages_;
    const CodePage* page_ = nullptr;
};

// ---- the command reader ---------------------------------------------------

std::string hexByte(std::uint8_t b) {
    constexpr char digits[] = "0123456789ABCDEF";
    return {'0', 'x', digits[b >> 4], digits[b & 15]};
}

std::string commandName(std::string_view prefix, std::uint8_t b) {
    if (b > 0x20 && b < 0x7F) return std::string(prefix) + " " + static_cast<char>(b);
    return std::string(prefix) + " " + hexByte(b);
}

std::u32string widen(std::string_view utf8) {
    std::u32string out;
    for (size_t i = 0; i < utf8.size();) {
        const base::Rune r = base::decodeRune(utf8, i);
        out.push_back(r.cp);
        i += std::max<size_t>(1, r.width);
    }
    return out;
}

// Bit images in the printer's two layouts, 1 = ink, most significant bit first.
// Rows: each row (w + 7) / 8 bytes. Columns: each column (h + 7) / 8 bytes, top first.
// Rows or columns the data does not hold are dropped: a header may promise
// more than follows, and must not size the picture by itself.
Bitmap rasterBits(std::span<const std::uint8_t> d, int w, int h) {
    const size_t stride = static_cast<size_t>(w + 7) / 8;
    if (stride == 0) return {};
    h = static_cast<int>(std::min(static_cast<size_t>(h), d.size() / stride));
    Bitmap b = blankBitmap(w, h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const size_t i = static_cast<size_t>(y) * stride + static_cast<size_t>(x / 8);
            if (i < d.size() && (d[i] >> (7 - x % 8)) & 1) b.set(x, y);
        }
    return b;
}

Bitmap columnBits(std::span<const std::uint8_t> d, int w, int h) {
    const size_t stride = static_cast<size_t>(h + 7) / 8;
    if (stride == 0) return {};
    w = static_cast<int>(std::min(static_cast<size_t>(w), d.size() / stride));
    Bitmap b = blankBitmap(w, h);
    for (int x = 0; x < w; ++x)
        for (int y = 0; y < h; ++y) {
            const size_t i = static_cast<size_t>(x) * stride + static_cast<size_t>(y / 8);
            if (i < d.size() && (d[i] >> (7 - y % 8)) & 1) b.set(x, y);
        }
    return b;
}

Bitmap symbolBitmap(const Symbol& s, int moduleW, int rowH) {
    Bitmap b = blankBitmap(s.cols * moduleW, s.rows * rowH);
    for (int r = 0; r < s.rows; ++r)
        for (int c = 0; c < s.cols; ++c)
            if (s.dark(r, c))
                for (int y = 0; y < rowH; ++y)
                    for (int x = 0; x < moduleW; ++x) b.set(c * moduleW + x, r * rowH + y);
    return b;
}

std::string printable(std::span<const std::uint8_t> d) {
    std::string s(reinterpret_cast<const char*>(d.data()), d.size());
    s = base::toValidUTF8(s);
    for (char& c : s) {
        if (static_cast<unsigned char>(c) < 0x20) c = ' ';
    }
    return s;
}

class Reader {
public:
    Reader(std::span<const std::uint8_t> in, Printer& p) : in_(in), p_(p) {}

    void run() {
        while (pos_ < in_.size()) step();
    }

private:
    // Marks the command at start as unknown and jumps over n more bytes; a
    // command cut short by the end of the data ends the reading.
    void skip(size_t start, std::string name, size_t n) {
        if (pos_ + n > in_.size()) {
            name += " (incompleto)";
            pos_ = in_.size();
        } else {
            pos_ += n;
        }
        p_.out().skipped.push_back({start, std::move(name)});
    }

    // A known command that changes nothing on paper, with n parameter bytes.
    void silent(size_t start, const std::string& name, size_t n) {
        if (pos_ + n > in_.size()) return skip(start, name, n);
        pos_ += n;
        ++p_.out().silent;
    }

    void note(size_t start, std::string what) { p_.out().notes.push_back({start, std::move(what)}); }

    // n parameter bytes of an honoured command, or an empty span (and the
    // command counted as incomplete) when the data ends first.
    std::optional<std::span<const std::uint8_t>> params(size_t start, std::string_view name, size_t n) {
        if (pos_ + n > in_.size()) {
            skip(start, std::string(name), n);
            return std::nullopt;
        }
        auto s = in_.subspan(pos_, n);
        pos_ += n;
        return s;
    }

    std::optional<std::uint8_t> param(size_t start, std::string_view name) {
        auto p = params(start, name, 1);
        if (!p) return std::nullopt;
        return (*p)[0];
    }

    size_t at(size_t i) const { return i < in_.size() ? in_[i] : 0; }
    size_t word(size_t i) const { return at(i) | at(i + 1) << 8; }

    void step() {
        const size_t start = pos_;
        const std::uint8_t b = in_[pos_++];
        switch (b) {
            case 0x0A: p_.lineFeed(); return;
            case 0x09: p_.tab(); return;
            case 0x0D: return;  // paired with LF on most tickets; the printers ignore it
            case 0x1B: esc(start); return;
            case 0x1D: gs(start); return;
            case 0x1C: fs(start); return;
            case 0x10: dle(start); return;
            // NUL pads, FF and CAN act in page mode only, DC2 and DC4 are
            // flow control: nothing on paper in standard mode.
            case 0x00: case 0x0C: case 0x18: case 0x11: case 0x12: case 0x13: case 0x14:
                ++p_.out().silent;
                return;
            default: break;
        }
        if (b < 0x20 || b == 0x7F) {
            skip(start, hexByte(b), 0);
            return;
        }
        if (b >= 0x80) {
            if (const size_t n = utf8Length(in_, start); n > 0) {
                const char32_t cp = utf8Decode(in_, start, n);
                pos_ = start + n;
                if (p_.utf8Mode_) {
                    p_.character(cp);
                    return;
                }
                if (looksLikeUtf8(cp, n)) ++p_.out().utf8Sequences;
                for (size_t i = 0; i < n; ++i) p_.text(in_[start + i]);
                return;
            }
        }
        p_.text(b);
    }

    // ESC * m nL nH: 8 or 24 dots high, at single or double density; at
    // 203 dpi a single-density dot is two dots wide, an 8-dot one three high.
    void bitImage(size_t start, const std::string& name) {
        auto head = params(start, name, 3);
        if (!head) return;
        const int m = (*head)[0];
        const int cols = (*head)[1] | (*head)[2] << 8;
        const bool tall = m == 32 || m == 33;
        if (m != 0 && m != 1 && !tall) return skip(start, name + " " + std::to_string(m), 0);
        const size_t bytes = static_cast<size_t>(cols) * (tall ? 3 : 1);
        auto data = params(start, name, bytes);
        if (!data) return;
        const Bitmap raw = columnBits(*data, cols, tall ? 24 : 8);
        p_.lineImage(scaled(raw, m == 0 || m == 32 ? 2 : 1, tall ? 1 : 3, p_.area() + 2 * cols));
    }

    void esc(size_t start) {
        if (pos_ >= in_.size()) return skip(start, "ESC", 1);
        const std::uint8_t c = in_[pos_++];
        const std::string name = commandName("ESC", c);
        std::optional<std::uint8_t> n;
        switch (c) {
            case '@': p_.reset(); return;
            case 'a':
                if ((n = param(start, name))) {
                    const int v = *n >= '0' ? *n - '0' : *n;
                    if (v >= 0 && v <= 2) p_.align_ = v;
                }
                return;
            case 'E': if ((n = param(start, name))) p_.emphasized_ = *n & 1; return;
            case 'G': if ((n = param(start, name))) p_.doubleStrike_ = *n & 1; return;
            case '!':
                if ((n = param(start, name))) {
                    p_.fontB_ = *n & 0x01;
                    p_.emphasized_ = *n & 0x08;
                    p_.hmul_ = *n & 0x10 ? 2 : 1;
                    p_.wmul_ = *n & 0x20 ? 2 : 1;
                    p_.underline_ = *n & 0x80 ? 1 : 0;
                }
                return;
            case '-':
                if ((n = param(start, name))) p_.underline_ = *n >= '0' ? (*n - '0') % 3 : *n % 3;
                return;
            case 'M':
                if ((n = param(start, name))) p_.fontB_ = ((*n >= '0' ? *n - '0' : *n) & 1) != 0;
                return;
            case 'd': if ((n = param(start, name))) p_.feedLines(*n); return;
            case 'J': if ((n = param(start, name))) p_.feedDots(*n); return;
            case '2': p_.spacing_ = kDefaultSpacing; return;
            case '3': if ((n = param(start, name))) p_.spacing_ = *n; return;
            case ' ': if ((n = param(start, name))) p_.rightSpacing_ = *n; return;
            case '$':
                if (auto w = params(start, name, 2)) p_.absolutePosition((*w)[0] | (*w)[1] << 8);
                return;
            case '\\':
                if (auto w = params(start, name, 2)) p_.relativePosition(static_cast<std::int16_t>((*w)[0] | (*w)[1] << 8));
                return;
            case 'D': {  // tab stops, in columns, ascending, up to NUL
                std::vector<int> stops;
                while (pos_ < in_.size() && in_[pos_] != 0 && stops.size() < 32) {
                    if (stops.empty() || in_[pos_] > stops.back()) stops.push_back(in_[pos_]);
                    ++pos_;
                }
                if (pos_ >= in_.size()) return skip(start, name, 1);
                ++pos_;
                p_.tabs_ = std::move(stops);
                return;
            }
            case 't':
                if ((n = param(start, name)) && !p_.setCodePage(*n)) {
                    p_.out().skipped.push_back({start, base::textf("ESC t %d", static_cast<int>(*n))});
                }
                return;
            case 'i': case 'm': p_.cut(0); return;
            case '*': return bitImage(start, name);
            case '{':
                if ((n = param(start, name)) && (*n & 1)) note(start, "ESC { 1: cabeza abajo, no se dibuja así");
                else if (n) ++p_.out().silent;
                return;
            case 'V':
                if ((n = param(start, name)) && (*n == 1 || *n == 2 || *n == '1' || *n == '2')) {
                    note(start, "ESC V: giro de 90°, no se dibuja así");
                } else if (n) {
                    ++p_.out().silent;
                }
                return;
            case 'R':
                if ((n = param(start, name)) && *n != 0) note(start, base::textf("ESC R %d: juego internacional, se dibuja el de EE. UU.", static_cast<int>(*n)));
                else if (n) ++p_.out().silent;
                return;
            case '&': {  // user-defined characters: y c1 c2, then per character x and x*y bytes
                const size_t y = at(pos_), c1 = at(pos_ + 1), c2 = at(pos_ + 2);
                size_t len = 3;
                for (size_t ch = c1; ch <= c2 && c2 - c1 < 96 && pos_ + len < in_.size(); ++ch) {
                    len += 1 + at(pos_ + len) * y;
                }
                return silent(start, name, len);
            }
            // Known, nothing on paper: page mode, peripherals, the drawer,
            // status, user characters on or off, italic (ESC 4 and 5 on the
            // printers that have it), the buzzer.
            case 'L': case 'S': case 0x0C: case '4': case '5': case 'v': return silent(start, name, 0);
            case 'U': case '=': case '%': case '?': case 'T': case 'r': case 'u': case 'e': case 'K':
                return silent(start, name, 1);
            case 'c': case 'B': return silent(start, name, 2);
            case 'p':
                // ESC p m t1 t2; some encoders leave out the pulse times and
                // send the next command at once. The printer's default pulse
                // is as good: nothing on paper either way.
                if (pos_ + 1 < in_.size() && (in_[pos_ + 1] == 0x1B || in_[pos_ + 1] == 0x1D)) {
                    return silent(start, name, 1);
                }
                return silent(start, name, 3);
            case 'W': return silent(start, name, 8);
            case '(': return silent(start, name, 3 + word(pos_ + 1));
            default: return skip(start, name, 0);
        }
    }

    // GS k m: a bar code at the height, module width and HRI position set
    // before, aligned as ESC a says.
    void barcode(size_t start, const std::string& name) {
        if (pos_ >= in_.size()) return skip(start, name, 1);
        const int m = in_[pos_++];
        std::span<const std::uint8_t> data;
        if (m <= 6) {
            size_t end = pos_;
            while (end < in_.size() && in_[end] != 0) ++end;
            if (end >= in_.size()) return skip(start, name, in_.size() - pos_ + 1);
            data = in_.subspan(pos_, end - pos_);
            pos_ = end + 1;
        } else if (m >= 65 && m <= 78) {
            auto len = param(start, name);
            if (!len) return;
            auto d = params(start, name, *len);
            if (!d) return;
            data = *d;
        } else {
            return skip(start, name + " " + std::to_string(m), 0);
        }
        static constexpr std::pair<SymbolKind, const char*> kinds[] = {
            {SymbolKind::UpcA, "UPC-A"},      {SymbolKind::UpcE, "UPC-E"}, {SymbolKind::Ean13, "EAN-13"},
            {SymbolKind::Ean8, "EAN-8"},      {SymbolKind::Code39, "CODE39"}, {SymbolKind::Itf, "ITF"},
            {SymbolKind::Codabar, "CODABAR"}, {SymbolKind::Code93, "CODE93"}, {SymbolKind::Code128, "CODE128"},
        };
        const int index = m <= 6 ? m : m - 65;
        if (index > 8) {
            note(start, base::textf("GS k %d: GS1 DataBar y GS1-128 no se dibujan", m));
            return;
        }
        const auto [kind, label] = kinds[index];
        Bytes text(data.begin(), data.end());
        if (kind == SymbolKind::Code39) {
            // The printer takes the start and stop asterisks as given or adds them.
            if (!text.empty() && text.front() == '*') text.erase(text.begin());
            if (!text.empty() && text.back() == '*') text.pop_back();
        }
        if (kind == SymbolKind::Code128) {
            auto plain = code128Text(data);
            if (!plain) return note(start, "GS k CODE128: los datos no empiezan con {A, {B o {C");
            text = std::move(*plain);
        }
        // The lengths the printer takes; zint would read others as add-ons.
        static constexpr std::pair<size_t, size_t> lengths[] = {{11, 12}, {6, 8}, {12, 13}, {7, 8}};
        if (index < 4 && (text.size() < lengths[index].first || text.size() > lengths[index].second)) {
            return note(start, base::textf("GS k %s: %d dígitos; la impresora no lo imprime", label,
                                           static_cast<int>(text.size())));
        }
        auto sym = encodeSymbol(kind, text);
        if (!sym) return note(start, base::textf("GS k %s: %s; la impresora no lo imprime", label, sym.error().message()));
        Bitmap bm = symbolBitmap(*sym, p_.barModule_, std::max(1, p_.barHeight_) );
        if (bm.w > p_.area()) {
            return note(start, base::textf("GS k %s: %d puntos de ancho, más que el papel; la impresora no lo imprime",
                                           label, bm.w));
        }
        const std::u32string hri = widen(sym->text);
        const int pos = p_.hriPosition_;
        p_.block(bm, base::textf("[código de barras %s: %s]", label, printable(text)),
                 pos == 1 || pos == 3 ? hri : std::u32string{}, pos == 2 || pos == 3 ? hri : std::u32string{},
                 p_.hriFontB_);
    }

    // CODE128 data as the printer takes it: {A, {B or {C chooses the set, {{
    // is a brace, in set C each byte is a pair of digits; FNC codes are dropped.
    static std::optional<Bytes> code128Text(std::span<const std::uint8_t> d) {
        if (d.size() < 2 || d[0] != '{' || (d[1] != 'A' && d[1] != 'B' && d[1] != 'C')) return std::nullopt;
        Bytes out;
        char set = 0;
        for (size_t i = 0; i < d.size(); ++i) {
            if (d[i] == '{' && i + 1 < d.size()) {
                const std::uint8_t c = d[++i];
                if (c == 'A' || c == 'B' || c == 'C') set = static_cast<char>(c);
                else if (c == '{') out.push_back('{');
                continue;
            }
            if (set == 'C') {
                if (d[i] > 99) return std::nullopt;
                out.push_back(static_cast<std::uint8_t>('0' + d[i] / 10));
                out.push_back(static_cast<std::uint8_t>('0' + d[i] % 10));
            } else {
                out.push_back(d[i]);
            }
        }
        return out;
    }

    // GS ( k: QR (cn 49) and PDF417 (cn 48) set-up, store and print.
    void symbolFunction(size_t start, std::span<const std::uint8_t> f) {
        if (f.size() < 2) return;
        const int cn = f[0], fn = f[1];
        const auto arg = [&](size_t i) { return i < f.size() ? static_cast<int>(f[i]) : -1; };
        auto& qr = p_.qr_;
        auto& pdf = p_.pdf_;
        if (cn == 49) {
            switch (fn) {
                case 67: if (arg(2) >= 1 && arg(2) <= 16) qr.module = arg(2); break;
                case 69: if (arg(2) >= 48 && arg(2) <= 51) qr.level = arg(2) - 47; break;
                case 80: qr.data.assign(f.begin() + std::min<size_t>(3, f.size()), f.end()); break;
                case 81: {
                    if (qr.data.empty()) return;
                    SymbolOptions o;
                    o.qrLevel = qr.level;
                    auto sym = encodeSymbol(SymbolKind::Qr, qr.data, o);
                    if (!sym) return note(start, base::textf("GS ( k QR: %s; la impresora no lo imprime", sym.error().message()));
                    Bitmap bm = symbolBitmap(*sym, qr.module, qr.module);
                    if (bm.w > p_.area()) return note(start, "GS ( k QR: más ancho que el papel; la impresora no lo imprime");
                    p_.block(bm, "[QR: " + printable(qr.data) + "]");
                    return;
                }
                default: break;  // model, size query
            }
            ++p_.out().silent;
            return;
        }
        if (cn == 48) {
            switch (fn) {
                case 65: if (arg(2) >= 0 && arg(2) <= 30) pdf.columns = arg(2); break;
                case 66: if (arg(2) == 0 || (arg(2) >= 3 && arg(2) <= 90)) pdf.rows = arg(2); break;
                case 67: if (arg(2) >= 2 && arg(2) <= 8) pdf.module = arg(2); break;
                case 68: if (arg(2) >= 2 && arg(2) <= 8) pdf.rowHeight = arg(2); break;
                case 69: if (arg(2) == 48 && arg(3) >= 48 && arg(3) <= 56) pdf.level = arg(3) - 48; else if (arg(2) == 49) pdf.level = -1; break;
                case 70: pdf.truncated = arg(2) == 1; break;
                case 80: pdf.data.assign(f.begin() + std::min<size_t>(3, f.size()), f.end()); break;
                case 81: {
                    if (pdf.data.empty()) return;
                    SymbolOptions o;
                    o.pdfColumns = pdf.columns;
                    o.pdfRows = pdf.rows;
                    o.pdfLevel = pdf.level;
                    o.pdfTruncated = pdf.truncated;
                    auto sym = encodeSymbol(SymbolKind::Pdf417, pdf.data, o);
                    if (!sym) return note(start, base::textf("GS ( k PDF417: %s; la impresora no lo imprime", sym.error().message()));
                    Bitmap bm = symbolBitmap(*sym, pdf.module, pdf.module * pdf.rowHeight);
                    if (bm.w > p_.area()) return note(start, "GS ( k PDF417: más ancho que el papel; la impresora no lo imprime");
                    p_.block(bm, "[PDF417: " + printable(pdf.data) + "]");
                    return;
                }
                default: break;
            }
            ++p_.out().silent;
            return;
        }
        if (fn == 81) return note(start, base::textf("GS ( k %d: este código 2-D no se dibuja", cn));
        ++p_.out().silent;
    }

    // GS ( L and GS 8 L: graphics in the print buffer (store 112/113, print
    // 50) and in the printer's memory (define 67/83, print 69/85).
    void graphicsFunction(size_t start, std::span<const std::uint8_t> f) {
        if (f.size() < 2) return;
        const int fn = f[1];
        const auto arg = [&](size_t i) { return i < f.size() ? static_cast<int>(f[i]) : 0; };
        switch (fn) {
            case 112: case 113: {  // a bx by c xL xH yL yH d...
                if (f.size() < 10) break;
                const int bx = arg(3) == 2 ? 2 : 1, by = arg(4) == 2 ? 2 : 1, color = arg(5);
                const int w = arg(6) | arg(7) << 8, h = arg(8) | arg(9) << 8;
                if (color != 49) break;  // the other colours are for two-colour printers
                if (arg(2) != 48) {
                    note(start, base::textf("GS ( L %d: imagen en tonos de gris, no se dibuja", fn));
                    return;
                }
                auto d = f.subspan(10);
                const Bitmap raw = fn == 112 ? rasterBits(d, std::min(w, 65535), h) : columnBits(d, w, h);
                stored_ = scaled(raw, bx, by, p_.area());
                break;
            }
            case 2: case 50:
                if (stored_) {
                    p_.block(*stored_, base::textf("[imagen %d×%d]", stored_->w, stored_->h));
                    stored_.reset();
                }
                break;
            case 67: case 83: {  // m fn a kc1 kc2 b xL xH yL yH c d...
                if (f.size() < 11) break;
                const int w = arg(6) | arg(7) << 8, h = arg(8) | arg(9) << 8;
                if (arg(2) != 48) break;
                auto d = f.subspan(11);
                nv_[{fn, arg(3) << 8 | arg(4)}] = rasterBits(d, w, h);
                break;
            }
            case 69: case 85: {  // m fn kc1 kc2 x y
                const int key = arg(2) << 8 | arg(3);
                auto it = nv_.find({fn == 69 ? 67 : 83, key});
                if (it == nv_.end()) {
                    note(start, base::textf("GS ( L %d: la imagen %c%c está guardada en la impresora, no en estos datos",
                                            fn, static_cast<char>(arg(2)), static_cast<char>(arg(3))));
                    return;
                }
                const Bitmap img = scaled(it->second, arg(4) == 2 ? 2 : 1, arg(5) == 2 ? 2 : 1, p_.area());
                p_.block(img, base::textf("[imagen %d×%d]", img.w, img.h));
                return;
            }
            default: break;
        }
        ++p_.out().silent;
    }

    // GS v 0 m xL xH yL yH: a raster image, m doubling width (1, 49),
    // height (2, 50) or both (3, 51).
    void raster(size_t start, const std::string& name) {
        auto head = params(start, name, 6);
        if (!head) return;
        const int m = (*head)[1] & 3;
        const size_t wb = (*head)[2] | (*head)[3] << 8, h = (*head)[4] | (*head)[5] << 8;
        auto d = params(start, name, wb * h);
        if (!d) return;
        const int w = static_cast<int>(std::min<size_t>(wb * 8, static_cast<size_t>(p_.area()) + 16));
        Bitmap raw = blankBitmap(w, static_cast<int>(h));
        for (size_t y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                if (((*d)[y * wb + static_cast<size_t>(x) / 8] >> (7 - x % 8)) & 1) raw.set(x, static_cast<int>(y));
        const Bitmap img = scaled(raw, m & 1 ? 2 : 1, m & 2 ? 2 : 1, p_.area());
        p_.block(img, base::textf("[imagen %d×%d]", img.w, img.h));
    }

    void gs(size_t start) {
        if (pos_ >= in_.size()) return skip(start, "GS", 1);
        const std::uint8_t c = in_[pos_++];
        const std::string name = commandName("GS", c);
        std::optional<std::uint8_t> n;
        switch (c) {
            case '!':
                if ((n = param(start, name))) {
                    p_.wmul_ = ((*n >> 4) & 7) + 1;
                    p_.hmul_ = (*n & 7) + 1;
                }
                return;
            case 'B': if ((n = param(start, name))) p_.reverse_ = *n & 1; return;
            case 'V':
                if ((n = param(start, name))) {
                    int feedFirst = 0;
                    if (*n == 65 || *n == 66 || *n == 97 || *n == 98 || *n == 103 || *n == 104) {
                        auto f = param(start, name);
                        if (!f) return;
                        feedFirst = *f;
                    }
                    p_.cut(feedFirst);
                }
                return;
            case 'h': if ((n = param(start, name)) && *n >= 1) p_.barHeight_ = *n; return;
            case 'w': if ((n = param(start, name)) && *n >= 1 && *n <= 6) p_.barModule_ = *n; return;
            case 'H': if ((n = param(start, name))) p_.hriPosition_ = *n >= '0' ? (*n - '0') & 3 : *n & 3; return;
            case 'f': if ((n = param(start, name))) p_.hriFontB_ = ((*n >= '0' ? *n - '0' : *n) & 1) != 0; return;
            case 'L':
                if (auto w = params(start, name, 2)) p_.leftMargin_ = (*w)[0] | (*w)[1] << 8;
                return;
            case 'W':
                if (auto w = params(start, name, 2)) {
                    const int v = (*w)[0] | (*w)[1] << 8;
                    p_.areaWidth_ = v == 0 ? p_.out().width : v;
                }
                return;
            case 'k': return barcode(start, name);
            case 'v': {
                if (at(pos_) != '0' && pos_ < in_.size()) return skip(start, name, 1);
                return raster(start, name);
            }
            case '(': {  // GS ( X pL pH payload
                if (pos_ + 3 > in_.size()) return skip(start, name, 3);
                const std::uint8_t fnc = in_[pos_];
                const size_t len = word(pos_ + 1);
                pos_ += 3;
                const std::string full = name + " " + static_cast<char>(fnc < 0x20 || fnc > 0x7E ? '?' : fnc);
                auto payload = params(start, full, len);
                if (!payload) return;
                if (fnc == 'k') return symbolFunction(start, *payload);
                if (fnc == 'L') return graphicsFunction(start, *payload);
                if (std::string_view("ACDEHKMNPQz").find(static_cast<char>(fnc)) != std::string_view::npos) {
                    ++p_.out().silent;
                    return;
                }
                p_.out().skipped.push_back({start, full});
                return;
            }
            case '8': {  // GS 8 L p1..p4 payload: GS ( L with a longer length
                if (pos_ + 5 > in_.size()) return skip(start, name, 5);
                const std::uint8_t fnc = in_[pos_];
                const size_t len = at(pos_ + 1) | at(pos_ + 2) << 8 | at(pos_ + 3) << 16 | at(pos_ + 4) << 24;
                pos_ += 5;
                auto payload = params(start, name + " L", len);
                if (!payload) return;
                if (fnc == 'L') return graphicsFunction(start, *payload);
                p_.out().skipped.push_back({start, name});
                return;
            }
            case '*': {  // GS * x y: a downloaded image of x*8 by y*8 dots, by columns
                auto head = params(start, name, 2);
                if (!head) return;
                const int w = (*head)[0] * 8, h = (*head)[1] * 8;
                auto d = params(start, name, static_cast<size_t>(w) * static_cast<size_t>(h) / 8);
                if (!d) return;
                downloaded_ = columnBits(*d, w, h);
                ++p_.out().silent;
                return;
            }
            case '/': {
                if (!(n = param(start, name))) return;
                if (!downloaded_) {
                    note(start, "GS /: la imagen está guardada en la impresora, no en estos datos");
                    return;
                }
                const int m = *n >= '0' ? *n - '0' : *n;
                const Bitmap img = scaled(*downloaded_, m & 1 ? 2 : 1, m & 2 ? 2 : 1, p_.area());
                p_.block(img, base::textf("[imagen %d×%d]", img.w, img.h));
                return;
            }
            // Known, nothing on paper: status, automatic status back, printer
            // information, smoothing, motion units, page-mode positions,
            // macros, counters, the start of the line.
            case ':': case 'c': return silent(start, name, 0);
            case 'a': case 'r': case 'I': case 'b': case 'E': case 'j': case 'T': case 'z': case 'Z':
                return silent(start, name, 1);
            case 'P': case '$': case '\\': return silent(start, name, 2);
            case '^': return silent(start, name, 3);
            case 'g': return silent(start, name, 4);  // GS g 0 / GS g 2 m nL nH
            default: return skip(start, name, 0);
        }
    }

    void fs(size_t start) {
        if (pos_ >= in_.size()) return skip(start, "FS", 1);
        const std::uint8_t c = in_[pos_++];
        const std::string name = commandName("FS", c);
        switch (c) {
            // Kanji mode on and off, its code system, print modes, underline
            // and spacing: the renderer has no Kanji fonts, a printer without
            // Kanji ignores them.
            case '&': case '.': return silent(start, name, 0);
            case '!': case '-': case 'W': case 'C': return silent(start, name, 1);
            case 'S': return silent(start, name, 2);
            case 'p':
                if (pos_ + 2 > in_.size()) return skip(start, name, 2);
                note(start, base::textf("FS p %d: la imagen está guardada en la impresora, no en estos datos",
                                        static_cast<int>(in_[pos_])));
                pos_ += 2;
                return;
            case '(': {
                if (pos_ + 3 > in_.size()) return skip(start, name, 3);
                const std::uint8_t fnc = in_[pos_];
                const size_t len = word(pos_ + 1);
                pos_ += 3;
                auto payload = params(start, name, len);
                if (!payload) return;
                // FS ( C fn 48 m: 2 is UTF-8 on the printers that read it.
                if (fnc == 'C' && payload->size() >= 2 && (*payload)[0] == 48) {
                    p_.utf8Mode_ = (*payload)[1] == 2 || (*payload)[1] == '2';
                }
                ++p_.out().silent;
                return;
            }
            default: return skip(start, name, 0);
        }
    }

    void dle(size_t start) {
        if (pos_ >= in_.size()) return skip(start, "DLE", 1);
        const std::uint8_t c = in_[pos_++];
        const std::string name = c == 0x04 ? "DLE EOT" : c == 0x05 ? "DLE ENQ" : c == 0x14 ? "DLE DC4"
                                                                                          : commandName("DLE", c);
        switch (c) {
            case 0x04: case 0x05: return silent(start, name, 1);
            case 0x14: return silent(start, name, 3);
            default: return skip(start, name, 0);
        }
    }

    std::span<const std::uint8_t> in_;
    Printer& p_;
    size_t pos_ = 0;
    std::optional<Bitmap> stored_;      // GS ( L in the print buffer
    std::optional<Bitmap> downloaded_;  // GS *
    std::map<std::pair<int, int>, Bitmap> nv_;  // GS ( L defined by key
};

}  // namespace

Result<Rendering> render(std::span<const std::uint8_t> input, const Options& options) {
    if (options.widthDots <= 0) return fail(base::textf("ancho de papel no válido: %d", options.widthDots));
    auto glyphs = Glyphs::open(options);
    if (!glyphs) return fail(glyphs.error());
    Printer printer(*glyphs, options.widthDots);
    Reader(input, printer).run();
    return std::move(printer).finish();
}

Result<Bytes> encodePNG(const Rendering& r) {
    if (r.width <= 0 || r.height <= 0) return fail("no hay nada impreso que guardar");
    png_image img{};
    img.version = PNG_IMAGE_VERSION;
    img.width = static_cast<png_uint_32>(r.width);
    img.height = static_cast<png_uint_32>(r.height);
    img.format = PNG_FORMAT_GRAY;
    png_alloc_size_t size = 0;
    if (!png_image_write_to_memory(&img, nullptr, &size, 0, r.dots.data(), 0, nullptr)) {
        return fail(base::textf("no se pudo codificar el PNG: %s", img.message));
    }
    Bytes out(size);
    if (!png_image_write_to_memory(&img, out.data(), &size, 0, r.dots.data(), 0, nullptr)) {
        return fail(base::textf("no se pudo codificar el PNG: %s", img.message));
    }
    out.resize(size);
    return out;
}

}  // namespace velmora::ticket
