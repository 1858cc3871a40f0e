#include "desktop/png.h"

#include <gtest/gtest.h>
#include <png.h>
#include <zlib.h>

#include <array>
#include <cstring>

namespace wendaro::desktop {
namespace {

std::array<std::uint8_t, 4> px(const RGBAImage& img, int x, int y) {
    const auto* p = img.at(x, y);
    return {p[0], p[1], p[2], p[3]};
}

RGBAImage pattern(int w, int h, std::size_t extraStride = 0) {
    RGBAImage img;
    img.width = w;
    img.height = h;
    img.stride = static_cast<std::size_t>(w) * 4 + extraStride;
    img.pix.assign(img.stride * static_cast<std::size_t>(h), 0xEE);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            auto* p = img.at(x, y);
            p[0] = static_cast<std::uint8_t>(x * 7 + y);
            p[1] = static_cast<std::uint8_t>(y * 13 + 1);
            p[2] = static_cast<std::uint8_t>(x ^ y);
            p[3] = static_cast<std::uint8_t>(x + y * 3);
        }
    return img;
}

void expectSamePixels(const RGBAImage& a, const RGBAImage& b) {
    ASSERT_EQ(a.width, b.width);
    ASSERT_EQ(a.height, b.height);
    for (int y = 0; y < a.height; ++y)
        for (int x = 0; x < a.width; ++x) ASSERT_EQ(px(a, x, y), px(b, x, y)) << x << "," << y;
}

// A 32-bit bottom-up DIB of the pixels (B, G, R, A each), as Windows
// captures write them.
std::string dib32(int w, int h, const std::vector<std::array<std::uint8_t, 4>>& bgra) {
    std::string d(40 + bgra.size() * 4, '\0');
    auto put32 = [&](std::size_t at, std::uint32_t v) {
        for (int i = 0; i < 4; ++i) d[at + i] = static_cast<char>(v >> (8 * i));
    };
    put32(0, 40);
    put32(4, static_cast<std::uint32_t>(w));
    put32(8, static_cast<std::uint32_t>(h));
    d[12] = 1;
    d[14] = 32;
    std::memcpy(d.data() + 40, bgra.data(), bgra.size() * 4);
    return d;
}

TEST(PNG, RoundTripKeepsEveryChannel) {
    for (std::size_t extra : {std::size_t{0}, std::size_t{12}}) {
        const RGBAImage img = pattern(37, 11, extra);
        auto png = EncodePNG(img);
        ASSERT_TRUE(png) << png.error().message();
        EXPECT_EQ(png->substr(0, 8), "\x89PNG\r\n\x1a\n");
        auto back = DecodePNG(*png);
        ASSERT_TRUE(back) << back.error().message();
        EXPECT_EQ(back->stride, 37u * 4);
        expectSamePixels(img, *back);
    }
}

TEST(PNG, OtherColourTypesBecomeRGBA) {
    // A grey PNG written by libpng itself.
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width = 3;
    image.height = 1;
    image.format = PNG_FORMAT_GRAY;
    const std::uint8_t grey[3] = {0, 128, 255};
    png_alloc_size_t size = 0;
    ASSERT_TRUE(png_image_write_to_memory(&image, nullptr, &size, 0, grey, 0, nullptr));
    std::string png(size, '\0');
    ASSERT_TRUE(png_image_write_to_memory(&image, png.data(), &size, 0, grey, 0, nullptr));
    png.resize(size);
    auto img = DecodePNG(png);
    ASSERT_TRUE(img) << img.error().message();
    ASSERT_EQ(img->width, 3);
    EXPECT_EQ(px(*img, 0, 0), (std::array<std::uint8_t, 4>{0, 0, 0, 255}));
    EXPECT_EQ(px(*img, 1, 0), (std::array<std::uint8_t, 4>{128, 128, 128, 255}));
    EXPECT_EQ(px(*img, 2, 0), (std::array<std::uint8_t, 4>{255, 255, 255, 255}));
}

// A valid PNG whose header claims the given size, with its CRC fixed up.
std::string withHeaderSize(std::string png, std::uint32_t w, std::uint32_t h) {
    auto put32be = [&](std::size_t at, std::uint32_t v) {
        for (int i = 0; i < 4; ++i) png[at + i] = static_cast<char>(v >> (24 - 8 * i));
    };
    // Signature (8), IHDR length (4), "IHDR" (4), then width and height.
    put32be(16, w);
    put32be(20, h);
    const auto crc = crc32(0, reinterpret_cast<const Bytef*>(png.data() + 12), 17);
    put32be(29, static_cast<std::uint32_t>(crc));
    return png;
}

TEST(PNG, Refusals) {
    auto small = EncodePNG(pattern(1, 1));
    ASSERT_TRUE(small);
    struct Case {
        const char* name;
        std::string png;
        std::string message;  // exact, or the prefix when it ends in "*"
    } cases[] = {
        {"too wide", withHeaderSize(*small, 40000, 1), "png: image too large (40000x1)"},
        {"too many pixels", withHeaderSize(*small, 16384, 16384), "png: image too large (16384x16384)"},
        {"not a PNG", "GIF89a and more bytes", "png: *"},
        {"empty", "", "png: *"},
        {"cut short", small->substr(0, small->size() - 20), "png: *"},
    };
    for (const auto& c : cases) {
        auto r = DecodePNG(c.png);
        ASSERT_FALSE(r) << c.name;
        const std::string m = c.message;
        if (m.ends_with('*'))
            EXPECT_TRUE(r.error().message().starts_with(m.substr(0, m.size() - 1))) << c.name << ": " << r.error().message();
        else
            EXPECT_EQ(r.error().message(), m) << c.name;
    }
    auto empty = EncodePNG(RGBAImage{});
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().message(), "png: cannot encode a 0x0 image");
}

TEST(PNG, FromAndToDIB) {
    // Alpha all 0: a capture that carries none, so the picture is opaque.
    auto noAlpha = PNGFromDIB(dib32(2, 1, {{1, 2, 3, 0}, {4, 5, 6, 0}}));
    ASSERT_TRUE(noAlpha) << noAlpha.error().message();
    auto opaque = DecodePNG(*noAlpha);
    ASSERT_TRUE(opaque);
    EXPECT_EQ(px(*opaque, 0, 0), (std::array<std::uint8_t, 4>{3, 2, 1, 255}));
    EXPECT_EQ(px(*opaque, 1, 0), (std::array<std::uint8_t, 4>{6, 5, 4, 255}));

    // Some alpha: kept as it is.
    auto withAlpha = PNGFromDIB(dib32(2, 1, {{1, 2, 3, 0}, {4, 5, 6, 128}}));
    ASSERT_TRUE(withAlpha);
    auto translucent = DecodePNG(*withAlpha);
    ASSERT_TRUE(translucent);
    EXPECT_EQ(px(*translucent, 0, 0), (std::array<std::uint8_t, 4>{3, 2, 1, 0}));
    EXPECT_EQ(px(*translucent, 1, 0), (std::array<std::uint8_t, 4>{6, 5, 4, 128}));

    // PNG to DIB is EncodeDIB of the decoded picture; DIB rows come
    // bottom-up, so the round trip keeps the picture's orientation.
    const RGBAImage img = pattern(5, 3);
    auto png = EncodePNG(img);
    ASSERT_TRUE(png);
    auto dib = DIBFromPNG(*png);
    ASSERT_TRUE(dib) << dib.error().message();
    EXPECT_EQ(*dib, EncodeDIB(img));
    auto again = PNGFromDIB(*dib);
    ASSERT_TRUE(again);
    auto decoded = DecodePNG(*again);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(*DIBFromPNG(*again), *dib);
    EXPECT_EQ(px(*decoded, 4, 2), (std::array<std::uint8_t, 4>{px(img, 4, 2)[0], px(img, 4, 2)[1], px(img, 4, 2)[2], 255}));

    auto badDIB = PNGFromDIB("short");
    ASSERT_FALSE(badDIB);
    EXPECT_EQ(badDIB.error().message(), "DIB 数据过短 (5 字节)");
    auto badPNG = DIBFromPNG("nope");
    ASSERT_FALSE(badPNG);
    EXPECT_TRUE(badPNG.error().message().starts_with("png: "));
}

}  // namespace
}  // namespace wendaro::desktop
