/*
 * Draws the tray disc into an RGBA buffer, encodes it as a minimal PNG and wraps that PNG in a
 * one-entry ICO. circlePNG fills the pixels, filters each row with filterRows, deflates the rows
 * with zlib and frames the IHDR, IDAT and IEND chunks through putChunk. wrapICO then puts the
 * directory in front of those bytes. The little-endian writers serve the ICO header; the
 * big-endian one serves PNG, whose integers are big-endian.
 */
#include "tray/icon.h"

#include <zlib.h>

#include <array>
#include <cstdlib>
#include <string_view>

namespace velmora::tray {

namespace {

constexpr int kSize = 32;

void put32be(Bytes& out, std::uint32_t v) {
    out.push_back(static_cast<std::uint8_t>(v >> 24));
    out.push_back(static_cast<std::uint8_t>(v >> 16));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
}

void put16le(Bytes& out, std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
}

void put32le(Bytes& out, std::uint32_t v) {
    put16le(out, static_cast<std::uint16_t>(v));
    put16le(out, static_cast<std::uint16_t>(v >> 16));
}

// The CRC covers the type and the data but not the length, so it starts counting after the four
// length bytes. An empty data vector, as for IEND, gives a 12-byte chunk.
void putChunk(Bytes& out, std::string_view type, const Bytes& data) {
    put32be(out, static_cast<std::uint32_t>(data.size()));
    const size_t start = out.size();
    out.insert(out.end(), type.begin(), type.end());
    out.insert(out.end(), data.begin(), data.end());
    uLong crc = crc32(0L, Z_NULL, 0);
    crc = crc32(crc, out.data() + start, static_cast<uInt>(out.size() - start));
    put32be(out, static_cast<std::uint32_t>(crc));
}

// Returns whichever of left, up and upper-left is nearest to left + up - upper-left, with ties
// going to left, then up. For a=10, b=20, c=5: p is 25 and the distances are 15, 5 and 20, so 20
// is returned.
std::uint8_t paeth(int a, int b, int c) {
    const int p = a + b - c;
    const int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
    if (pa <= pb && pa <= pc) return static_cast<std::uint8_t>(a);
    if (pb <= pc) return static_cast<std::uint8_t>(b);
    return static_cast<std::uint8_t>(c);
}

// Filters each scanline with whichever of the five PNG filters gives the
// smallest sum of absolute signed bytes, the usual heuristic for truecolour.
Bytes filterRows(const Bytes& pixels, size_t stride, size_t rows) {
    constexpr size_t bpp = 4;
    Bytes out;
    out.reserve(rows * (stride + 1));
    const Bytes zero(stride, 0);
    std::array<Bytes, 5> cand;
    for (auto& c : cand) c.resize(stride);
    for (size_t y = 0; y < rows; ++y) {
        const std::uint8_t* cur = pixels.data() + y * stride;
        // The first row has no row above, so up and upper-left read as zero.
        const std::uint8_t* up = y == 0 ? zero.data() : pixels.data() + (y - 1) * stride;
        for (size_t i = 0; i < stride; ++i) {
            // The first four bytes of a row have no left pixel and count as zero.
            const int a = i >= bpp ? cur[i - bpp] : 0;
            const int b = up[i];
            const int c = i >= bpp ? up[i - bpp] : 0;
            cand[0][i] = cur[i];
            cand[1][i] = static_cast<std::uint8_t>(cur[i] - a);
            cand[2][i] = static_cast<std::uint8_t>(cur[i] - b);
            // a + b is summed in int, so it cannot wrap before halving.
            cand[3][i] = static_cast<std::uint8_t>(cur[i] - (a + b) / 2);
            cand[4][i] = static_cast<std::uint8_t>(cur[i] - paeth(a, b, c));
        }
        size_t best = 0;
        long bestSum = -1;
        for (size_t f = 0; f < cand.size(); ++f) {
            long sum = 0;
            for (std::uint8_t v : cand[f]) sum += std::abs(static_cast<int>(static_cast<std::int8_t>(v)));
            // bestSum starts at -1 so the first candidate is taken. After that only a strictly
            // smaller sum replaces it, so a tie keeps the lower-numbered filter.
            if (bestSum < 0 || sum < bestSum) {
                bestSum = sum;
                best = f;
            }
        }
        // Each row becomes one filter-type byte and then stride bytes, rows * (stride + 1) in all,
        // as reserved above.
        out.push_back(static_cast<std::uint8_t>(best));
        out.insert(out.end(), cand[best].begin(), cand[best].end());
    }
    return out;
}

}  // namespace

Bytes circlePNG(Color c) {
    constexpr size_t stride = kSize * 4;
    Bytes pixels(stride * kSize, 0);
    for (int y = 0; y < kSize; ++y) {
        for (int x = 0; x < kSize; ++x) {
            int k = 0;
            for (int i = 0; i < 4; ++i) {
                for (int j = 0; j < 4; ++j) {
                    // Takes 16 samples on a 4 x 4 grid inside the pixel, measured from the centre
                    // (16, 16). 196 is the radius 14 squared. A pixel with no sample inside stays
                    // all zero and fully transparent.
                    const double dx = x + (i + 0.5) / 4 - 16;
                    const double dy = y + (j + 0.5) / 4 - 16;
                    if (dx * dx + dy * dy <= 196) ++k;
                }
            }
            if (k == 0) continue;
            std::uint8_t* p = pixels.data() + static_cast<size_t>(y) * stride + static_cast<size_t>(x) * 4;
            p[0] = c.r;
            p[1] = c.g;
            p[2] = c.b;
            // Alpha is the covered share of the pixel: 16 of 16 samples give 255, 8 give 127, 1
            // gives 15.
            p[3] = static_cast<std::uint8_t>(k * 255 / 16);
        }
    }

    const Bytes raw = filterRows(pixels, stride, kSize);
    // zlen starts at the worst-case bound. compress2 lowers it to the real length, which the
    // resize then keeps.
    uLongf zlen = compressBound(static_cast<uLong>(raw.size()));
    Bytes idat(zlen);
    if (compress2(idat.data(), &zlen, raw.data(), static_cast<uLong>(raw.size()), Z_DEFAULT_COMPRESSION) != Z_OK) {
        return {};
    }
    idat.resize(zlen);

    Bytes ihdr;
    put32be(ihdr, kSize);
    put32be(ihdr, kSize);
    ihdr.push_back(8);  // bit depth
    ihdr.push_back(6);  // colour type: truecolour with alpha
    ihdr.push_back(0);  // deflate
    ihdr.push_back(0);  // adaptive filtering
    ihdr.push_back(0);  // no interlace

    Bytes png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    putChunk(png, "IHDR", ihdr);
    putChunk(png, "IDAT", idat);
    putChunk(png, "IEND", {});
    return png;
}

Bytes wrapICO(const Bytes& png) {
    // Six bytes of directory plus one sixteen-byte entry, so the PNG starts at offset 22, which is
    // written as the image offset.
    constexpr std::uint32_t kHeader = 6 + 16;
    Bytes out;
    out.reserve(kHeader + png.size());
    put16le(out, 0);   // reserved
    put16le(out, 1);   // icon
    put16le(out, 1);   // one image
    out.push_back(kSize);
    out.push_back(kSize);
    out.push_back(0);  // no palette
    out.push_back(0);  // reserved
    put16le(out, 1);   // colour planes
    put16le(out, 32);  // bits per pixel
    put32le(out, static_cast<std::uint32_t>(png.size()));
    put32le(out, kHeader);
    out.insert(out.end(), png.begin(), png.end());
    return out;
}

Bytes iconBytes(Color c) { return wrapICO(circlePNG(c)); }

}  // namespace velmora::tray
