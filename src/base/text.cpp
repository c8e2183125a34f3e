/*
 * Converts between code points and UTF-8 bytes, and builds trimming, quoting and escaping on top
 * of that. Every scan walks a string by the widths decodeRune returns. An invalid byte always
 * comes back as U+FFFD with width 1, and that is how validation, replacement, quoting and escaping
 * tell a bad byte from a real U+FFFD, which is 3 bytes wide. On Windows, widen and narrow convert
 * to and from UTF-16.
 */
#include "base/text.h"

#include <cstdio>

#ifdef _WIN32
#include <windows.h>
#endif

namespace velmora::base {

// i must be below s.size(). The lead byte gives the number of continuation bytes and the smallest
// code point that many may encode; anything below it is an overlong form. Example: E0 80 80
// decodes to 0, which is below 0x800, so it is refused.
Rune decodeRune(std::string_view s, size_t i) {
    const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char c0 = b(i);
    if (c0 < 0x80) return {c0, 1};
    const Rune bad{kReplacementChar, 1};
    size_t need;
    char32_t cp;
    char32_t min;
    if (c0 >= 0xC2 && c0 <= 0xDF) {
        need = 1; cp = c0 & 0x1F; min = 0x80;
    } else if (c0 >= 0xE0 && c0 <= 0xEF) {
        need = 2; cp = c0 & 0x0F; min = 0x800;
    } else if (c0 >= 0xF0 && c0 <= 0xF4) {
        need = 3; cp = c0 & 0x07; min = 0x10000;
    } else {
        return bad;
    }
    // The last continuation byte sits at i + need, so that index must be below s.size(). A
    // truncated tail gives width 1, and the caller then steps past one byte.
    if (i + need >= s.size()) return bad;
    for (size_t k = 1; k <= need; ++k) {
        const unsigned char c = b(i + k);
        if ((c & 0xC0) != 0x80) return bad;
        cp = (cp << 6) | (c & 0x3F);
    }
    // Also refuses values above U+10FFFF, which an F4 lead with a high second byte can produce,
    // and UTF-16 surrogates.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return bad;
    return {cp, need + 1};
}

// Values that cannot be encoded become U+FFFD, so the output is valid UTF-8. Example: 0xE9 is
// below 0x800 and gives C3 A9.
void appendUTF8(std::string& out, char32_t cp) {
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = kReplacementChar;
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

bool validUTF8(std::string_view s) {
    for (size_t i = 0; i < s.size();) {
        Rune r = decodeRune(s, i);
        // Only width 1 marks a bad byte: a correctly encoded U+FFFD decodes with width 3 and
        // counts as valid.
        if (r.cp == kReplacementChar && r.width == 1) return false;
        i += r.width;
    }
    return true;
}

// Each invalid byte becomes three bytes of U+FFFD, so out may grow past the reserved size. Valid
// sequences are copied byte for byte.
std::string toValidUTF8(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size();) {
        Rune r = decodeRune(s, i);
        if (r.cp == kReplacementChar && r.width == 1) {
            appendUTF8(out, kReplacementChar);
        } else {
            out.append(s.substr(i, r.width));
        }
        i += r.width;
    }
    return out;
}

bool isSpace(char32_t cp) {
    switch (cp) {
        case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
        case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
        case 0x202F: case 0x205F: case 0x3000:
            return true;
        default:
            return cp >= 0x2000 && cp <= 0x200A;
    }
}

bool isPrint(char32_t cp) {
    if (cp < 0x20 || cp == 0x7F) return false;
    if (cp < 0x7F) return true;
    if (cp < 0xA0) return false;  // C1 controls
    if (isSpace(cp)) return false;  // only the ASCII space prints
    // Format characters, private use, noncharacters and the like.
    struct Range { char32_t lo, hi; };
    static constexpr Range notPrint[] = {
        {0xAD, 0xAD},       {0x600, 0x605},     {0x61C, 0x61C},     {0x6DD, 0x6DD},
        {0x70F, 0x70F},     {0x890, 0x891},     {0x8E2, 0x8E2},     {0x180E, 0x180E},
        {0x200B, 0x200F},   {0x202A, 0x202E},   {0x2060, 0x206F},   {0xD800, 0xF8FF},
        {0xFDD0, 0xFDEF},   {0xFEFF, 0xFEFF},   {0xFFF0, 0xFFFB},   {0xFFFE, 0xFFFF},
        {0x110BD, 0x110BD}, {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3},
        {0x1D173, 0x1D17A}, {0xE0000, 0xE0FFF}, {0xF0000, 0x10FFFF},
    };
    for (const Range& r : notPrint) {
        if (cp >= r.lo && cp <= r.hi) return false;
    }
    if ((cp & 0xFFFE) == 0xFFFE) return false;  // U+xFFFE and U+xFFFF of every plane
    return true;
}

// Invalid bytes are never spaces, so they stop the trim at either end.
std::string_view trimSpace(std::string_view s) {
    size_t start = 0;
    while (start < s.size()) {
        Rune r = decodeRune(s, start);
        if (!isSpace(r.cp)) break;
        start += r.width;
    }
    size_t end = s.size();
    while (end > start) {
        // Step back to the start of the last character.
        size_t k = end - 1;
        while (k > start && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80 && end - k < 4) --k;
        Rune r = decodeRune(s, k);
        // The step back covers at most three continuation bytes. If the character decoded at k
        // does not end exactly at end, the last byte counts alone as invalid and the trim stops.
        // Example: for a followed by 80, k lands on a, which ends one byte early, so the 80 is
        // kept.
        if (k + r.width != end) {
            r = {kReplacementChar, 1};
            k = end - 1;
        }
        if (!isSpace(r.cp)) break;
        end = k;
    }
    return s.substr(start, end - start);
}

// chars is a set of bytes, not characters. When every byte of s is trimmed, the result is an empty
// view.
std::string_view trimRight(std::string_view s, std::string_view chars) {
    size_t end = s.find_last_not_of(chars);
    return end == std::string_view::npos ? std::string_view{} : s.substr(0, end + 1);
}

std::string_view trimLeft(std::string_view s, std::string_view chars) {
    size_t start = s.find_first_not_of(chars);
    return start == std::string_view::npos ? std::string_view{} : s.substr(start);
}

namespace {

// The escape of one character that is not shown as it stands.
void appendEscape(std::string& out, char32_t c) {
    switch (c) {
        case '\a': out += "\\a"; return;
        case '\b': out += "\\b"; return;
        case '\f': out += "\\f"; return;
        case '\n': out += "\\n"; return;
        case '\r': out += "\\r"; return;
        case '\t': out += "\\t"; return;
        case '\v': out += "\\v"; return;
        default: break;
    }
    char buf[16];
    if (c < ' ' || c == 0x7F) {
        std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(c));
    } else if (c < 0x10000) {
        std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(c));
    } else {
        std::snprintf(buf, sizeof buf, "\\U%08x", static_cast<unsigned>(c));
    }
    out += buf;
}

// Example: 0xE9 gives \xe9.
void appendByteEscape(std::string& out, unsigned char c) {
    static constexpr char hex[] = "0123456789abcdef";
    out += "\\x";
    out.push_back(hex[c >> 4]);
    out.push_back(hex[c & 0xF]);
}

// A byte that does not start a valid character (a real U+FFFD is 3 bytes wide).
bool invalid(const Rune& r) { return r.width == 1 && r.cp == kReplacementChar; }

}  // namespace

// Example: the bytes a, a double quote and FF give "a\"\xff". Printable characters keep their
// original bytes.
std::string quote(std::string_view s) {
    std::string out;
    out.reserve(s.size() + 2);
    out.push_back('"');
    for (size_t i = 0; i < s.size();) {
        Rune r = decodeRune(s, i);
        if (invalid(r)) {
            appendByteEscape(out, static_cast<unsigned char>(s[i]));
            i += 1;
            continue;
        }
        const char32_t c = r.cp;
        if (c == '"' || c == '\\') {
            out.push_back('\\');
            out.push_back(static_cast<char>(c));
        } else if (isPrint(c)) {
            out.append(s.substr(i, r.width));
        } else {
            appendEscape(out, c);
        }
        i += r.width;
    }
    out.push_back('"');
    return out;
}

bool isBidiControl(char32_t cp) {
    return cp == 0x061C || cp == 0x200E || cp == 0x200F || (cp >= 0x202A && cp <= 0x202E) ||
           (cp >= 0x2066 && cp <= 0x2069);
}

std::string escapeControls(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size();) {
        Rune r = decodeRune(s, i);
        if (invalid(r)) {
            appendByteEscape(out, static_cast<unsigned char>(s[i]));
            i += 1;
            continue;
        }
        const char32_t c = r.cp;
        if (c < 0x20 || (c >= 0x7F && c < 0xA0) || isBidiControl(c)) {
            appendEscape(out, c);
        } else {
            out.append(s.substr(i, r.width));
        }
        i += r.width;
    }
    return out;
}

std::string dropBidiControls(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size();) {
        Rune r = decodeRune(s, i);
        // An invalid byte decodes to U+FFFD, which is not a bidi control, so it is copied
        // unchanged and the result may still be invalid UTF-8.
        if (!isBidiControl(r.cp)) out.append(s.substr(i, r.width));
        i += r.width;
    }
    return out;
}

// Takes whole characters while they fit. Example: h, é, l, l, o (6 bytes) with maxBytes 2 stops
// before the 2-byte é and returns "h".
std::string_view clampUTF8(std::string_view s, size_t maxBytes) {
    if (s.size() <= maxBytes) return s;
    size_t cut = 0;
    while (cut < s.size()) {
        size_t w = decodeRune(s, cut).width;
        if (cut + w > maxBytes) break;
        cut += w;
    }
    return s.substr(0, cut);
}

// Only A-Z are folded; every other byte, non-ASCII included, must match exactly.
bool equalFoldASCII(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

#ifdef _WIN32
std::wstring widen(std::string_view utf8) {
    if (utf8.empty()) return {};
    // The first call measures the UTF-16 length and the second fills a buffer of that size.
    int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring out(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
    return out;
}

std::string narrow(std::wstring_view wide) {
    if (wide.empty()) return {};
    // The same two steps: measure the UTF-8 length, then convert into the buffer.
    int n = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0,
                                nullptr, nullptr);
    std::string out(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), out.data(), n,
                        nullptr, nullptr);
    return out;
}
#endif

}  // namespace velmora::base
