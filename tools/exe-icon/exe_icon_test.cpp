// The exe's checked-in icon is the tray's green disc: same ICO header, same
// pixels (the PNG is compared decoded, so another zlib may pack it differently).
#include <gtest/gtest.h>
#include <png.h>

#include "base/fs.h"
#include "tray/icon.h"
#include "tray/status.h"

namespace {

using velmora::tray::Bytes;

Bytes decodeRGBA(const std::uint8_t* data, size_t size, unsigned* w, unsigned* h) {
    png_image img{};
    img.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&img, data, size)) return {};
    img.format = PNG_FORMAT_RGBA;
    Bytes out(PNG_IMAGE_SIZE(img));
    if (!png_image_finish_read(&img, nullptr, out.data(), 0, nullptr)) return {};
    *w = img.width;
    *h = img.height;
    return out;
}

TEST(ExeIcon, CheckedInIconIsTheGreenTrayDisc) {
    auto file = velmora::base::readFile(VELMORA_EXE_ICON);
    ASSERT_TRUE(file.has_value()) << file.error().message();
    const Bytes have(file->begin(), file->end());
    const Bytes want = velmora::tray::iconBytes(velmora::tray::kGreen);
    ASSERT_GT(have.size(), 22u);
    // Header and directory entry, but for the size of the PNG.
    EXPECT_TRUE(std::equal(have.begin(), have.begin() + 14, want.begin()));
    EXPECT_EQ(have[14] | have[15] << 8 | have[16] << 16 | have[17] << 24, static_cast<int>(have.size() - 22));
    EXPECT_TRUE(std::equal(have.begin() + 18, have.begin() + 22, want.begin() + 18));

    unsigned hw = 0, hh = 0, ww = 0, wh = 0;
    const Bytes havePixels = decodeRGBA(have.data() + 22, have.size() - 22, &hw, &hh);
    const Bytes wantPixels = decodeRGBA(want.data() + 22, want.size() - 22, &ww, &wh);
    ASSERT_FALSE(wantPixels.empty());
    EXPECT_EQ(hw, 32u);
    EXPECT_EQ(hh, 32u);
    EXPECT_EQ(havePixels, wantPixels) << "rewrite it: build/native/tools/exe-icon/exe-icon src/app/velmora-print-agent.ico";
}

}  // namespace
