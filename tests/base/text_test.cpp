/*
 * Table tests for the text helpers: quote, clampUTF8, trimSpace and trimRight, validUTF8 and
 * toValidUTF8, and escapeControls with dropBidiControls. Each case gives an input and the expected
 * output, so a failing row prints its input.
 */
#include "base/text.h"

#include <gtest/gtest.h>

using namespace velmora::base;

TEST(Text, QuoteLikeGo) {
    struct Case { std::string in, want; };
    const Case cases[] = {
        {"", "\"\""},
        {"Cocina", "\"Cocina\""},
        {"di \"hola\"", "\"di \\\"hola\\\"\""},
        {"C:\\x\\", "\"C:\\\\x\\\\\""},
        {"a\nb\tc\r\x07\x1b\x7f", "\"a\\nb\\tc\\r\\a\\x1b\\x7f\""},
        {std::string("\x00", 1), "\"\\x00\""},
        {"ñandú ☕ 🍕", "\"ñandú ☕ 🍕\""},
        {"\xff\xfe", "\"\\xff\\xfe\""},
        {"\xe2\x82", "\"\\xe2\\x82\""},             // truncated sequence
        {"\xed\xa0\x80", "\"\\xed\\xa0\\x80\""},    // encoded surrogate
        {"\xc0\xaf", "\"\\xc0\\xaf\""},             // overlong
        {"a\u00a0b\u200bc\ufeff", "\"a\\u00a0b\\u200bc\\ufeff\""},
        {"\U000F0000", "\"\\U000f0000\""},
        {"\u0085", "\"\\u0085\""},
    };
    for (const Case& c : cases) EXPECT_EQ(quote(c.in), c.want) << c.in;
}

TEST(Text, ClampNeverSplitsACharacter) {
    struct Case { std::string in; size_t max; std::string want; };
    // The cut backs up to a character boundary. "añb" with max 2 has "añ" taking 3 bytes, so only
    // "a" fits. The three-byte ☕ with max 2 leaves "".
    const Case cases[] = {
        {"abc", 5, "abc"},
        {"abc", 3, "abc"},
        {"abc", 2, "ab"},
        {"añb", 2, "a"},        // ñ is two bytes
        {"añb", 3, "añ"},
        {"☕x", 2, ""},
        {"a\xffz", 2, "a\xff"},  // an invalid byte counts as one
        {"🍕", 3, ""},
        {"", 0, ""},
    };
    for (const Case& c : cases) EXPECT_EQ(clampUTF8(c.in, c.max), c.want) << c.in << " " << c.max;
}

TEST(Text, TrimSpaceUsesUnicodeSpaces) {
    EXPECT_EQ(trimSpace(" \t\n ab c\r\n"), "ab c");
    EXPECT_EQ(trimSpace("\u00a0\u3000x\u2003"), "x");
    EXPECT_EQ(trimSpace("   "), "");
    // Invalid bytes are not spaces, so they are kept.
    EXPECT_EQ(trimSpace("\xffx\xff"), "\xffx\xff");
    // Every trailing '/' is removed, not just one.
    EXPECT_EQ(trimRight("https://a///", "/"), "https://a");
}

TEST(Text, ValidUTF8) {
    EXPECT_TRUE(validUTF8("ñandú"));
    EXPECT_FALSE(validUTF8("a\xffz"));
    // The single invalid byte becomes one U+FFFD.
    EXPECT_EQ(toValidUTF8("a\xffz"), "a\uFFFDz");
}

// Texts from a server or a printer name, as a terminal, a log or the menu gets them.
TEST(Text, HostileTextsShownSafely) {
    struct Case { const char* name; std::string in, escaped, noBidi; };
    // Unlike quote, escapeControls adds no surrounding quotes and keeps backslashes and double
    // quotes, but it escapes C0, C1 and DEL characters, bidi controls and invalid bytes.
    const Case cases[] = {
        {"plain", "Código vencido: pedí otro", "Código vencido: pedí otro", "Código vencido: pedí otro"},
        {"terminal escapes", "\x1b[2J\x1b]0;hola\x07listo", "\\x1b[2J\\x1b]0;hola\\alisto", "\x1b[2J\x1b]0;hola\x07listo"},
        {"line breaks", "a\r\nListo.", "a\\r\\nListo.", "a\r\nListo."},
        {"C1 CSI and DEL", "a\xc2\x9b" "31mb\x7f", "a\\u009b31mb\\x7f", "a\xc2\x9b" "31mb\x7f"},
        {"right-to-left override", "Parrilla \u202eetroN", "Parrilla \\u202eetroN", "Parrilla etroN"},
        {"every bidi control",
         "\u061c\u200e\u200f\u202a\u202b\u202c\u202d\u202e\u2066\u2067\u2068\u2069x",
         "\\u061c\\u200e\\u200f\\u202a\\u202b\\u202c\\u202d\\u202e\\u2066\\u2067\\u2068\\u2069x", "x"},
        {"invalid bytes", "a\xff\x9b", "a\\xff\\x9b", "a\xff\x9b"},
        {"backslashes and quotes kept", "C:\\x \"y\"", "C:\\x \"y\"", "C:\\x \"y\""},
        {"Arabic letters kept", "مطعم", "مطعم", "مطعم"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(escapeControls(c.in), c.escaped) << c.name;
        // Backslashes are left alone, so escaping the already escaped text changes nothing.
        EXPECT_EQ(escapeControls(escapeControls(c.in)), c.escaped) << c.name << ": twice";
        // dropBidiControls removes only the bidi controls; terminal escapes, line breaks and
        // invalid bytes pass through.
        EXPECT_EQ(dropBidiControls(c.in), c.noBidi) << c.name;
    }
}
