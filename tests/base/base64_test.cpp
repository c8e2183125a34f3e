/*
 * Tests base64Encode and base64Decode as exact inverses over fixed vectors and over every byte
 * value. It also checks that decoding accepts only canonical, padded text in the standard
 * alphabet, with no whitespace. Each refusal names the position of the bad byte.
 */
#include "base/base64.h"

#include <gtest/gtest.h>

using namespace velmora::base;

TEST(Base64, EncodesAndDecodesTheStandardVectors) {
    struct Case {
        std::string plain, encoded;
    };
    const Case cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
        {std::string("\x00\xff\xfe\x3e\x3f", 5), "AP/+Pj8="},
        {"ñ☕", "w7HimJU="},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(base64Encode(c.plain), c.encoded);
        auto d = base64Decode(c.encoded);
        ASSERT_TRUE(d.has_value()) << c.encoded << ": " << d.error().message();
        EXPECT_EQ(*d, c.plain);
    }
    std::string all;
    for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
    // Bytes 0 to 255 in order, as chars; the round trip must return them unchanged, including
    // values above 127.
    EXPECT_EQ(base64Decode(base64Encode(all)).value(), all);
}

TEST(Base64, RejectsAnythingButCanonicalText) {
    struct Case {
        std::string in;
        std::string why;
    };
    // Padding tells how many bytes the last group holds, so the unused low bits of its final data
    // character must be zero: 'h' (index 33) leaves a bit set where 'g' (32) leaves none.
    const Case cases[] = {
        {"Zg", "missing padding"},
        {"Zg=", "short padding"},
        {"Zg===", "extra padding"},
        {"Zm9v====", "a group of padding"},
        {"Z===", "three padding characters"},
        {"=Zm9", "padding first"},
        {"Zg==Zg==", "padding before the end"},
        {"Zm=v", "data after padding"},
        {"Zh==", "non-zero bits after one byte"},
        {"Zm9=", "non-zero bits after two bytes"},
        {"Zm9v\n", "line end"},
        {"Zm9v\r\nYmFy", "line end inside"},
        {"Zm 9v", "blank"},
        {" Zm9v", "leading blank"},
        {"Zm-v", "URL alphabet"},
        {"Zm_v", "URL alphabet"},
        {std::string("Zm9\0", 4), "NUL"},
        {"Zm9\xc3\xb1", "non-ASCII"},
    };
    for (const Case& c : cases) {
        auto d = base64Decode(c.in);
        EXPECT_FALSE(d.has_value()) << c.why;
        if (!d) {
            EXPECT_TRUE(d.error().message().starts_with("base64 no válido en el byte ")) << d.error().message();
        }
    }
    // The position counts from zero: '*' is the fifth character, reported as byte 4.
    EXPECT_EQ(base64Decode("Zm9v*mFy").error().message(), "base64 no válido en el byte 4");
}
