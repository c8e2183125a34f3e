// Text helpers over UTF-8 byte strings.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace velmora::base {

inline constexpr char32_t kReplacementChar = 0xFFFD;

// Decodes one code point at s[i]; an invalid or truncated sequence (overlong forms
// and surrogates included) yields U+FFFD with width 1.
struct Rune {
    char32_t cp;
    size_t width;
};
Rune decodeRune(std::string_view s, size_t i);
void appendUTF8(std::string& out, char32_t cp);
bool validUTF8(std::string_view s);
// Every invalid byte replaced by U+FFFD.
std::string toValidUTF8(std::string_view s);

// Go's unicode.IsSpace: ASCII blanks, U+0085, U+00A0 and the Unicode space separators.
bool isSpace(char32_t cp);
// Go's strconv.IsPrint: letters, marks, numbers, punctuation, symbols and the ASCII space.
bool isPrint(char32_t cp);

std::string_view trimSpace(std::string_view s);
std::string_view trimRight(std::string_view s, std::string_view chars);
std::string_view trimLeft(std::string_view s, std::string_view chars);

// Go's %q: double quotes, backslash escapes, printable Unicode kept, invalid bytes as \xNN.
std::string quote(std::string_view s);

// The characters that reorder text on screen: U+061C, U+200E, U+200F,
// U+202A-U+202E and U+2066-U+2069.
bool isBidiControl(char32_t cp);
// A text from outside made safe for a terminal or a log: control characters
// (C0, DEL, C1) and bidirectional controls written as escapes (\n, \x1b,
// \u202e), invalid bytes as \xNN; everything else, backslashes included, as
// it stands, so escaping twice changes nothing.
std::string escapeControls(std::string_view s);
// s without its bidirectional controls, for names shown in the menu and dialogs.
std::string dropBidiControls(std::string_view s);

// The longest prefix of s of at most maxBytes bytes that does not split a UTF-8 character.
std::string_view clampUTF8(std::string_view s, size_t maxBytes);

// Letter case folding for ASCII only, as used when matching keys.
bool equalFoldASCII(std::string_view a, std::string_view b);

#ifdef _WIN32
std::wstring widen(std::string_view utf8);
std::string narrow(std::wstring_view wide);
#endif

}  // namespace velmora::base
