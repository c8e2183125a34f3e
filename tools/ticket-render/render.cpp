#include "render.h"

#include "base/format.h"

#include <ft2build.h>
#include FT_FREETYPE_H
#include <iconv.h>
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

// ---- code pages -----------------------------------------------------------

using CodePage = std::array<char32_t, 128>;  // bytes 0x80-0xFF

const char* codePageName(int n) {
    switch (n) {
        case 0: return "CP437";
        case 2: return "CP850";
        case 3: return "CP860";
        case 4: return "CP863";
        case 5: return "CP865";
        case 16: return "CP1252";
        case 17: return "CP866";
        case 18: return "CP852";
        case 19: return "CP858";
        default: return nullptr;
    }
}

// The upper half of a code page through glibc's iconv; bytes the page leaves
// undefined become U+FFFD.
std::optional<CodePage> loadCodePage(const char* name) {
    iconv_t cd = iconv_open("UTF-32LE", name);
    if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
    CodePage page{};
    for (int b = 0x80; b <= 0xFF; ++b) {
        char in = static_cast<char>(b);
        std::array<unsigned char, 8> out{};
        char* inp = &in;
        size_t inLeft = 1;
        char* outp = reinterpret_cast<char*>(out.data());
        size_t outLeft = out.size();
        iconv(cd, nullptr, nullptr, nullptr, nullptr);
        const bool ok = iconv(cd, &inp, &inLeft, &outp, &outLeft) != static_cast<size_t>(-1) &&
                        out.size() - outLeft == 4;
        page[b - 0x80] = ok ? static_cast<char32_t>(out[0] | out[1] << 8 | out[2] << 16 | out[3] << 24)
                            : U'\uFFFD';
    }
    iconv_close(cd);
    return page;
}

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

// ---- the printer ----------------------------------------------------------

struct Cell {
    char32_t cp;
    bool bold, fontB, reverse;
    int underline, wmul, hmul;
    int width() const { return (fontB ? kFontB.cellW : kFontA.cellW) * wmul; }
    int height() const { return (fontB ? kFontB.cellH : kFontA.cellH) * hmul; }
};

constexpr std::uint8_t kWhite = 255, kBlack = 0, kCutGrey = 150;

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
        lineWidth_ = 0;
        align_ = 0;
        emphasized_ = doubleStrike_ = fontB_ = reverse_ = false;
        underline_ = 0;
        wmul_ = hmul_ = 1;
        spacing_ = kDefaultSpacing;
        setCodePage(0);
    }

    bool setCodePage(int n) {
        const char* name = codePageName(n);
        if (name == nullptr) return false;
        auto it = pages_.find(n);
        if (it == pages_.end()) {
            auto page = loadCodePage(name);
            if (!page) return false;
            it = pages_.emplace(n, *page).first;
        }
        page_ = &it->second;
        return true;
    }

    void text(std::uint8_t b) {
        // Without iconv's tables (a stripped system) the upper half reads as U+FFFD.
        add(b < 0x80 ? static_cast<char32_t>(b) : page_ ? (*page_)[b - 0x80] : U'\uFFFD');
    }

    void tab() {
        const int step = kFontA.cellW * kTabCells;
        const int target = (lineWidth_ / step + 1) * step;
        if (target > out_.width) return;
        while (lineWidth_ < target) {
            const int before = lineWidth_;
            add(U' ');
            // A space too wide for the paper, or one that wrapped the line,
            // ends the tab: the target belonged to the old line.
            if (lineWidth_ <= before) return;
        }
    }

    // LF: print the line and move to the next one.
    void lineFeed() {
        if (line_.empty()) {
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
        feed(n * spacing_);
    }

    // ESC J n
    void feedDots(int n) {
        const int h = line_.empty() ? 0 : printLine();
        feed(std::max(0, n - h));
    }

    // GS V, ESC i, ESC m: whatever waits in the line is printed first.
    void cut(int feedFirst) {
        if (!line_.empty()) lineFeed();
        feed(feedFirst);
        if (!grow(1)) return;
        const size_t row = static_cast<size_t>(out_.height - 1) * static_cast<size_t>(out_.width);
        for (int x = 0; x < out_.width; ++x) {
            if (x % 8 < 5) out_.dots[row + static_cast<size_t>(x)] = kCutGrey;
        }
        ++out_.cuts;
    }

    size_t pending() const { return line_.size(); }

    int align_ = 0;
    bool emphasized_ = false, doubleStrike_ = false, fontB_ = false, reverse_ = false;
    int underline_ = 0, wmul_ = 1, hmul_ = 1, spacing_ = kDefaultSpacing;

private:
    void add(char32_t cp) {
        Cell c{cp, emphasized_ || doubleStrike_, fontB_, reverse_, underline_, wmul_, hmul_};
        // The printer wraps a full line by itself.
        if (!line_.empty() && lineWidth_ + c.width() > out_.width) lineFeed();
        if (c.width() > out_.width) return;
        // ESC a counts only at the start of a line.
        if (line_.empty()) lineAlign_ = align_;
        line_.push_back(c);
        lineWidth_ += c.width();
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

    // Draws the waiting line, cells standing on a common bottom; returns its height.
    int printLine() {
        int h = 0;
        for (const Cell& c : line_) h = std::max(h, c.height());
        const int top = out_.height;
        if (out_.truncated || !grow(h)) {
            line_.clear();
            lineWidth_ = 0;
            return h;
        }
        int x = lineAlign_ == 1 ? (out_.width - lineWidth_) / 2 : lineAlign_ == 2 ? out_.width - lineWidth_ : 0;
        for (const Cell& c : line_) {
            const Glyph& g = glyphs_.get(c.cp, c.bold, c.fontB);
            const int y0 = top + h - c.height();
            const std::uint8_t ink = c.reverse ? kWhite : kBlack;
            if (c.reverse) {
                for (int dy = 0; dy < c.height(); ++dy)
                    for (int dx = 0; dx < c.width(); ++dx) put(x + dx, y0 + dy, kBlack);
            }
            for (int gy = 0; gy < g.h; ++gy) {
                for (int gx = 0; gx < g.w; ++gx) {
                    if (!g.ink[static_cast<size_t>(gy * g.w + gx)]) continue;
                    for (int sy = 0; sy < c.hmul; ++sy)
                        for (int sx = 0; sx < c.wmul; ++sx) put(x + gx * c.wmul + sx, y0 + gy * c.hmul + sy, ink);
                }
            }
            for (int u = 0; u < c.underline; ++u) {
                for (int dx = 0; dx < c.width(); ++dx) put(x + dx, top + h - 1 - u, ink);
            }
            x += c.width();
        }
        line_.clear();
        lineWidth_ = 0;
        return h;
    }

    Glyphs& glyphs_;
    Rendering out_;
    std::vector<Cell> line_;
    int lineWidth_ = 0;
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

class Reader {
public:
    Reader(std::span<const std::uint8_t> in, Printer& p) : in_(in), p_(p) {}

    void run() {
        while (pos_ < in_.size()) step();
    }

private:
    // Marks the command at start as skipped and jumps over n more bytes; a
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

    // The parameter bytes of an honoured command, or nullopt (and the command
    // counted as incomplete) when the data ends first.
    std::optional<std::uint8_t> param(size_t start, std::string_view name) {
        if (pos_ >= in_.size()) {
            skip(start, std::string(name), 1);
            return std::nullopt;
        }
        return in_[pos_++];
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
            default: break;
        }
        if (b < 0x20 || b == 0x7F) {
            skip(start, hexByte(b), 0);
            return;
        }
        if (b >= 0x80) {
            if (const size_t n = utf8Length(in_, start); n > 0) {
                ++p_.out().utf8Sequences;
                for (size_t i = 0; i < n; ++i) p_.text(in_[start + i]);
                pos_ = start + n;
                return;
            }
        }
        p_.text(b);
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
                if ((n = param(start, name))) p_.fontB_ = (*n >= '0' ? *n - '0' : *n) != 0;
                return;
            case 'd': if ((n = param(start, name))) p_.feedLines(*n); return;
            case 'J': if ((n = param(start, name))) p_.feedDots(*n); return;
            case '2': p_.spacing_ = kDefaultSpacing; return;
            case '3': if ((n = param(start, name))) p_.spacing_ = *n; return;
            case 't':
                if ((n = param(start, name)) && !p_.setCodePage(*n)) {
                    p_.out().skipped.push_back({start, base::textf("ESC t %d", static_cast<int>(*n))});
                }
                return;
            case 'i': case 'm': p_.cut(0); return;
            // Known, not drawn: skipped with their parameters.
            case 'L': case 'S': case 0x0C: return skip(start, name, 0);
            case ' ': case 'R': case 'U': case 'V': case '{': case 'r': case 'T': case 'e':
            case '=': case '%': case '?': case 'K':
                return skip(start, name, 1);
            case '$': case '\\': case 'c': case 'B': return skip(start, name, 2);
            case 'p': return skip(start, name, 3);
            case 'W': return skip(start, name, 8);
            case '*': {
                const size_t dots = word(pos_ + 1);
                return skip(start, name, 3 + dots * (at(pos_) <= 1 ? 1 : 3));
            }
            case 'D': {
                size_t n2 = 0;
                while (pos_ + n2 < in_.size() && in_[pos_ + n2] != 0 && n2 < 32) ++n2;
                return skip(start, name, n2 + 1);
            }
            default: return skip(start, name, 0);
        }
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
            case 'H': case 'h': case 'w': case 'f': case 'a': case 'r': case 'I': case 'b':
            case '/': case 'E': case 'j':
                return skip(start, name, 1);
            case 'L': case 'W': case '$': case '\\': case 'P': return skip(start, name, 2);
            case '^': return skip(start, name, 3);
            case '(': return skip(start, name, 3 + word(pos_ + 1));
            case '*': return skip(start, name, 2 + at(pos_) * at(pos_ + 1) * 8);
            case 'v':  // GS v 0 m xL xH yL yH: a raster image
                return skip(start, name, 6 + word(pos_ + 2) * word(pos_ + 4));
            case '8': {  // GS 8 L p1..p4 data: a graphics function with a long length
                const size_t len = at(pos_ + 1) | at(pos_ + 2) << 8 | at(pos_ + 3) << 16 | at(pos_ + 4) << 24;
                return skip(start, name, 5 + len);
            }
            case 'k': {  // a bar code: NUL-terminated or counted
                const size_t m = at(pos_);
                if (m <= 6) {
                    size_t n2 = 1;
                    while (pos_ + n2 < in_.size() && in_[pos_ + n2] != 0) ++n2;
                    return skip(start, name, n2 + 1);
                }
                return skip(start, name, 2 + at(pos_ + 1));
            }
            default: return skip(start, name, 0);
        }
    }

    void fs(size_t start) {
        if (pos_ >= in_.size()) return skip(start, "FS", 1);
        const std::uint8_t c = in_[pos_++];
        const std::string name = commandName("FS", c);
        switch (c) {
            case '&': case '.': return skip(start, name, 0);
            case '!': case '-': case 'W': case 'C': return skip(start, name, 1);
            case 'S': case 'p': return skip(start, name, 2);
            case '(': return skip(start, name, 3 + word(pos_ + 1));
            default: return skip(start, name, 0);
        }
    }

    void dle(size_t start) {
        if (pos_ >= in_.size()) return skip(start, "DLE", 1);
        const std::uint8_t c = in_[pos_++];
        const std::string name = c == 0x04 ? "DLE EOT" : c == 0x05 ? "DLE ENQ" : c == 0x14 ? "DLE DC4"
                                                                                          : commandName("DLE", c);
        switch (c) {
            case 0x04: case 0x05: return skip(start, name, 1);
            case 0x14: return skip(start, name, 3);
            default: return skip(start, name, 0);
        }
    }

    std::span<const std::uint8_t> in_;
    Printer& p_;
    size_t pos_ = 0;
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
