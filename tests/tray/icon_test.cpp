/*
 * Checks the tray's disc image and its icon file by reading back what circlePNG and iconBytes
 * produce. decodePNG parses the PNG bytes into an Image, failing the current test on any broken
 * chunk, CRC, header field or filter. The tests then look at single pixels, the alpha pattern and
 * its symmetry, and pixel counts. The last test checks the ICO bytes field by field around the
 * same PNG.
 */
#include "tray/icon.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdlib>
#include <string>

using namespace velmora::tray;

namespace {

// Decoded picture whose rows follow one another with no filter byte, so at() finds pixel (x, y) at
// byte (y * width + x) * 4, with alpha as the fourth byte.
struct Image {
    int width = 0, height = 0;
    Bytes rgba;  // unfiltered, 4 bytes per pixel
    const std::uint8_t* at(int x, int y) const { return rgba.data() + (static_cast<size_t>(y) * width + x) * 4; }
    int alpha(int x, int y) const { return at(x, y)[3]; }
};

// PNG stores chunk lengths, the IHDR size and CRCs big-endian.
std::uint32_t be32(const Bytes& b, size_t at) {
    return std::uint32_t{b[at]} << 24 | std::uint32_t{b[at + 1]} << 16 | std::uint32_t{b[at + 2]} << 8 | b[at + 3];
}

// Reads n bytes little-endian, as ICO fields are stored, starting from the last byte; for bytes
// 0x16 0x00, n = 2 gives 22.
std::uint32_t le(const Bytes& b, size_t at, int n) {
    std::uint32_t v = 0;
    for (int i = n - 1; i >= 0; --i) v = v << 8 | b[at + static_cast<size_t>(i)];
    return v;
}

// A small PNG reader for what circlePNG writes: 8-bit RGBA, not interlaced.
// Checks the signature, chunk CRCs and order, then inflates and unfilters.
Image decodePNG(const Bytes& png) {
    Image img;
    static const std::uint8_t sig[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    EXPECT_TRUE(png.size() > 8 && std::equal(std::begin(sig), std::end(sig), png.begin()));
    Bytes idat;
    std::string order;
    size_t pos = 8;
    // Each chunk needs 12 bytes beyond its data (4 length, 4 type, 4 CRC), so a shorter tail
    // cannot hold one and ends the walk.
    while (pos + 12 <= png.size()) {
        const std::uint32_t len = be32(png, pos);
        if (pos + 12 + len > png.size()) {
            ADD_FAILURE() << "chunk runs past the end";
            return img;
        }
        const std::string type(png.begin() + static_cast<long>(pos) + 4, png.begin() + static_cast<long>(pos) + 8);
        const std::uint8_t* data = png.data() + pos + 8;
        // The CRC covers the type and the data but not the length, hence the start at pos + 4 and
        // len + 4 bytes.
        const uLong crc = crc32(crc32(0L, Z_NULL, 0), png.data() + pos + 4, len + 4);
        EXPECT_EQ(crc, be32(png, pos + 8 + len)) << type;
        // A type is added only when it differs from the last one added, so a run of IDAT chunks
        // counts once and the order stays comparable with "IHDRIDATIEND".
        if (order.empty() || order.substr(order.size() - 4) != type) order += type;
        if (type == "IHDR") {
            EXPECT_EQ(len, 13u);
            img.width = static_cast<int>(be32(png, pos + 8));
            img.height = static_cast<int>(be32(png, pos + 12));
            EXPECT_EQ(data[8], 8) << "bit depth";
            EXPECT_EQ(data[9], 6) << "colour type";
            EXPECT_EQ(data[10], 0) << "compression";
            EXPECT_EQ(data[11], 0) << "filter method";
            EXPECT_EQ(data[12], 0) << "interlace";
        } else if (type == "IDAT") {
            idat.insert(idat.end(), data, data + len);
        }
        pos += 12 + len;
    }
    EXPECT_EQ(pos, png.size());
    EXPECT_EQ(order, "IHDRIDATIEND");
    if (img.width <= 0 || img.height <= 0) return img;

    const size_t stride = static_cast<size_t>(img.width) * 4;
    // Each row carries one leading filter byte; a 32-pixel row takes 1 + 128 = 129 bytes, 4128 for
    // the whole image.
    Bytes raw((stride + 1) * static_cast<size_t>(img.height));
    uLongf rawLen = static_cast<uLongf>(raw.size());
    EXPECT_EQ(uncompress(raw.data(), &rawLen, idat.data(), static_cast<uLong>(idat.size())), Z_OK);
    EXPECT_EQ(rawLen, raw.size());

    img.rgba.assign(stride * static_cast<size_t>(img.height), 0);
    for (size_t y = 0; y < static_cast<size_t>(img.height); ++y) {
        const std::uint8_t filter = raw[y * (stride + 1)];
        const std::uint8_t* in = raw.data() + y * (stride + 1) + 1;
        std::uint8_t* cur = img.rgba.data() + y * stride;
        const std::uint8_t* up = y == 0 ? nullptr : cur - stride;
        for (size_t i = 0; i < stride; ++i) {
            // a is the same channel one pixel to the left, b the byte above, c the one above-left;
            // each is 0 outside the image, as the PNG filters expect.
            const int a = i >= 4 ? cur[i - 4] : 0;
            const int b = up ? up[i] : 0;
            const int c = (up && i >= 4) ? up[i - 4] : 0;
            int pred = 0;
            switch (filter) {
                case 0: pred = 0; break;
                case 1: pred = a; break;
                case 2: pred = b; break;
                // Integer division floors the average, so a = 5 and b = 8 predict 6.
                case 3: pred = (a + b) / 2; break;
                case 4: {
                    // Paeth prediction: ties go to a first, then b, so p = a + b - c = 10 with a =
                    // 10, b = 10 picks a.
                    const int p = a + b - c;
                    const int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
                    pred = (pa <= pb && pa <= pc) ? a : (pb <= pc ? b : c);
                    break;
                }
                default: ADD_FAILURE() << "filter type " << int(filter); return img;
            }
            // The sum wraps modulo 256 through the cast, which is what undoes the filter's own
            // subtraction.
            cur[i] = static_cast<std::uint8_t>(in[i] + pred);
        }
    }
    return img;
}

}  // namespace

TEST(Icon, DiscPixels) {
    const Color green{0x2E, 0xA0, 0x43, 0xFF};
    const Image img = decodePNG(circlePNG(green));
    ASSERT_EQ(img.width, 32);
    ASSERT_EQ(img.height, 32);

    for (int y : {0, 1, 30, 31}) {
        for (int x = 0; x < 32; ++x) {
            const std::uint8_t* p = img.at(x, y);
            EXPECT_TRUE(p[0] == 0 && p[1] == 0 && p[2] == 0 && p[3] == 0) << x << "," << y;
        }
    }
    for (int x = 0; x < 32; ++x) {
        // Row 16 crosses the centre, where the disc covers columns 2 to 29 in full and nothing
        // outside them.
        EXPECT_EQ(img.alpha(x, 16), (x >= 2 && x <= 29) ? 255 : 0) << "row 16, column " << x;
    }
    // Top edge of the disc: ten partly covered pixels in columns 11 to 20, mirrored around the
    // middle.
    const int row2[] = {63, 143, 191, 239, 255, 255, 239, 191, 143, 63};
    for (int x = 0; x < 32; ++x) {
        EXPECT_EQ(img.alpha(x, 2), (x >= 11 && x <= 20) ? row2[x - 11] : 0) << "row 2, column " << x;
    }

    int opaque = 0, partial = 0;
    for (int y = 0; y < 32; ++y) {
        for (int x = 0; x < 32; ++x) {
            const int a = img.alpha(x, y);
            EXPECT_EQ(a, img.alpha(31 - x, y)) << x << "," << y;
            EXPECT_EQ(a, img.alpha(x, 31 - y)) << x << "," << y;
            bool coverage = false;
            // Alpha must be k * 255 / 16 for some k from 0 to 16; the row-2 values 63, 143, 191
            // and 239 are k = 4, 9, 12 and 15.
            for (int k = 0; k <= 16; ++k) coverage = coverage || a == k * 255 / 16;
            EXPECT_TRUE(coverage) << "alpha " << a << " at " << x << "," << y;
            if (a == 255) ++opaque;
            if (a > 0 && a < 255) ++partial;
            const std::uint8_t* p = img.at(x, y);
            if (a > 0) {
                EXPECT_TRUE(p[0] == green.r && p[1] == green.g && p[2] == green.b) << x << "," << y;
            } else {
                EXPECT_TRUE(p[0] == 0 && p[1] == 0 && p[2] == 0) << x << "," << y;
            }
        }
    }
    // 568 full pixels and 80 partial ones make the 648 visible pixels that the next test expects
    // for every colour.
    EXPECT_EQ(opaque, 568);
    EXPECT_EQ(partial, 80);
}

TEST(Icon, ColourBytesWhateverTheAlphaGiven) {
    const Color colours[] = {
        {0x9E, 0x9E, 0x9E, 0xFF}, {0xD3, 0x2F, 0x2F, 0x00}, {0x01, 0xFE, 0x80, 0x7F}, {0xFF, 0xFF, 0xFF, 0x10},
    };
    for (const Color& c : colours) {
        const Image img = decodePNG(circlePNG(c));
        ASSERT_EQ(img.rgba.size(), 32u * 32u * 4u);
        int visible = 0;
        for (int y = 0; y < 32; ++y) {
            for (int x = 0; x < 32; ++x) {
                const std::uint8_t* p = img.at(x, y);
                if (p[3] == 0) continue;
                ++visible;
                EXPECT_TRUE(p[0] == c.r && p[1] == c.g && p[2] == c.b) << x << "," << y << " alpha " << int(c.a);
            }
        }
        EXPECT_EQ(visible, 568 + 80);
        Color opaque = c;
        opaque.a = 0xFF;
        // The colour's alpha byte changes nothing: the bytes match those written for the same
        // colour at 0xFF.
        EXPECT_EQ(circlePNG(c), circlePNG(opaque)) << "alpha byte " << int(c.a);
    }
}

TEST(Icon, IcoWrapsThePNG) {
    const Color red{0xD3, 0x2F, 0x2F, 0xFF};
    const Bytes png = circlePNG(red);
    const Bytes ico = iconBytes(red);
    // The ICO adds a 6-byte header and one 16-byte directory entry, so the PNG starts at offset
    // 22.
    ASSERT_EQ(ico.size(), png.size() + 22);
    EXPECT_EQ(le(ico, 0, 2), 0u);   // reserved
    EXPECT_EQ(le(ico, 2, 2), 1u);   // icon
    EXPECT_EQ(le(ico, 4, 2), 1u);   // one image
    EXPECT_EQ(ico[6], 32);          // width
    EXPECT_EQ(ico[7], 32);          // height
    EXPECT_EQ(ico[8], 0);           // palette colours
    EXPECT_EQ(ico[9], 0);           // reserved
    EXPECT_EQ(le(ico, 10, 2), 1u);  // planes
    EXPECT_EQ(le(ico, 12, 2), 32u); // bits per pixel
    EXPECT_EQ(le(ico, 14, 4), png.size());
    EXPECT_EQ(le(ico, 18, 4), 22u);
    EXPECT_TRUE(std::equal(png.begin(), png.end(), ico.begin() + 22));
    EXPECT_EQ(wrapICO(png), ico);
}
