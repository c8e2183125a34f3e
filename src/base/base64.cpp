/*
 * Converts between bytes and standard base64 text. Encoding packs every three input bytes into
 * four alphabet characters and pads a one- or two-byte tail with "=". Decoding reverses this four
 * characters at a time through a lookup table built at compile time. It reports the byte offset of
 * the first character it rejects.
 */
#include "base/base64.h"

#include <array>
#include <cstdint>

#include "base/format.h"

namespace velmora::base {

namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Bytes outside the alphabet map to -1, and each alphabet character maps to its index 0 to 63.
constexpr std::array<int8_t, 256> decodeTable() {
    std::array<int8_t, 256> t{};
    for (auto& v : t) v = -1;
    for (size_t i = 0; i < kAlphabet.size(); ++i) t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int8_t>(i);
    return t;
}
constexpr auto kDecode = decodeTable();

Error badByte(size_t at) { return errorf("base64 no válido en el byte %d", at); }

}  // namespace

std::string base64Encode(std::string_view bytes) {
    std::string out;
    // Four characters for each started group of three bytes: 4 bytes need (4+2)/3*4 = 8.
    out.reserve((bytes.size() + 2) / 3 * 4);
    size_t i = 0;
    const auto b = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(bytes[k])); };
    for (; i + 3 <= bytes.size(); i += 3) {
        // The three bytes form one 24-bit value, which is cut into four 6-bit alphabet indices.
        const uint32_t v = b(i) << 16 | b(i + 1) << 8 | b(i + 2);
        out.push_back(kAlphabet[v >> 18 & 63]);
        out.push_back(kAlphabet[v >> 12 & 63]);
        out.push_back(kAlphabet[v >> 6 & 63]);
        out.push_back(kAlphabet[v & 63]);
    }
    const size_t rest = bytes.size() - i;
    // A single byte 0x4D gives v = 0x4D0000 and indices 19 and 16, so the output is "TQ==".
    if (rest == 1) {
        const uint32_t v = b(i) << 16;
        out.push_back(kAlphabet[v >> 18 & 63]);
        out.push_back(kAlphabet[v >> 12 & 63]);
        out.append("==");
    } else if (rest == 2) {
        const uint32_t v = b(i) << 16 | b(i + 1) << 8;
        out.push_back(kAlphabet[v >> 18 & 63]);
        out.push_back(kAlphabet[v >> 12 & 63]);
        out.push_back(kAlphabet[v >> 6 & 63]);
        out.push_back('=');
    }
    return out;
}

Result<std::string> base64Decode(std::string_view text) {
    std::string out;
    out.reserve(text.size() / 4 * 3);
    for (size_t i = 0; i < text.size(); i += 4) {
        int8_t d[4];
        int pad = 0;
        for (size_t k = 0; k < 4; ++k) {
            // A truncated final group is reported at the text's length.
            if (i + k >= text.size()) return fail(badByte(text.size()));  // truncated group
            const char c = text[i + k];
            if (c == '=') {
                // Padding only in the last group, only in its last two places, and
                // nothing but padding after it.
                if (i + 4 != text.size() || k < 2) return fail(badByte(i + k));
                ++pad;
                d[k] = 0;
                continue;
            }
            if (pad > 0) return fail(badByte(i + k));
            d[k] = kDecode[static_cast<unsigned char>(c)];
            if (d[k] < 0) return fail(badByte(i + k));
        }
        const uint32_t v = static_cast<uint32_t>(d[0]) << 18 | static_cast<uint32_t>(d[1]) << 12 |
                           static_cast<uint32_t>(d[2]) << 6 | static_cast<uint32_t>(d[3]);
        out.push_back(static_cast<char>(v >> 16 & 0xFF));
        if (pad == 2) {
            // With two pads only the first byte is real. "TR==" leaves a set bit from R's low four
            // bits and is rejected.
            if ((v & 0xFFFF) != 0) return fail(badByte(i + 1));  // bits beyond the last byte
            continue;
        }
        out.push_back(static_cast<char>(v >> 8 & 0xFF));
        if (pad == 1) {
            if ((v & 0xFF) != 0) return fail(badByte(i + 2));
            continue;
        }
        out.push_back(static_cast<char>(v & 0xFF));
    }
    // Empty text decodes to an empty string.
    return out;
}

}  // namespace velmora::base
