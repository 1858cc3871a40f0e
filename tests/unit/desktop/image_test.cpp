#include "desktop/image.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "test_support.h"

namespace wendaro::desktop {
namespace {

void put32(std::string& s, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) s[at + i] = static_cast<char>(v >> (8 * i));
}
void put16(std::string& s, std::size_t at, std::uint16_t v) {
    s[at] = static_cast<char>(v);
    s[at + 1] = static_cast<char>(v >> 8);
}
std::uint32_t get32(std::string_view s, std::size_t at) {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= std::uint32_t(static_cast<unsigned char>(s[at + i])) << (8 * i);
    return v;
}
std::uint16_t get16(std::string_view s, std::size_t at) {
    return static_cast<std::uint16_t>(static_cast<unsigned char>(s[at]) | static_cast<unsigned char>(s[at + 1]) << 8);
}

// A DIB header of headerSize bytes (fields beyond 40 zero) and room for `pixelBytes`.
std::string dibHeader(std::uint32_t headerSize, std::int32_t w, std::int32_t h, std::uint16_t bits,
                      std::uint32_t compression, std::size_t pixelBytes) {
    std::string s(headerSize + pixelBytes, '\0');
    put32(s, 0, headerSize);
    put32(s, 4, static_cast<std::uint32_t>(w));
    put32(s, 8, static_cast<std::uint32_t>(h));
    put16(s, 12, 1);
    put16(s, 14, bits);
    put32(s, 16, compression);
    return s;
}

std::array<std::uint8_t, 4> px(const RGBAImage& img, int x, int y) {
    const auto* p = img.at(x, y);
    return {p[0], p[1], p[2], p[3]};
}

// A test picture with distinct values per pixel and channel.
RGBAImage pattern(int w, int h) {
    RGBAImage img = RGBAImage::make(w, h);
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

TEST(DecodeDIB, RejectsInOrderWithExactMessages) {
    struct Case {
        const char* name;
        std::string dib;
        std::string message;
    };
    std::string bigHeader = dibHeader(40, 1, 1, 32, 0, 20);
    put32(bigHeader, 0, 61);
    std::string shortRows = dibHeader(40, 3, 2, 24, 0, 24);
    shortRows.pop_back();
    // Fails several checks: the header size is reported, being checked first.
    std::string badHeaderAndSize = dibHeader(40, 0, 0, 8, 1, 0);
    put32(badHeaderAndSize, 0, 39);
    const std::vector<Case> cases = {
        {"too short", std::string(39, '\0'), "DIB 数据过短 (39 字节)"},
        {"empty", "", "DIB 数据过短 (0 字节)"},
        {"header below 40", badHeaderAndSize, "不支持的 DIB 头大小 39"},
        {"header beyond block", bigHeader, "不支持的 DIB 头大小 61"},
        {"height 0", dibHeader(40, 2, 0, 32, 0, 0), "DIB 尺寸无效 2x0"},
        {"width 0", dibHeader(40, 0, 5, 32, 0, 0), "DIB 尺寸无效 0x5"},
        {"negative width", dibHeader(40, -4, 5, 32, 0, 0), "DIB 尺寸无效 -4x5"},
        {"width too large", dibHeader(40, 32769, 1, 32, 0, 0), "DIB 尺寸无效 32769x1"},
        {"height too tall", dibHeader(40, 1, -32769, 32, 0, 0), "DIB 尺寸无效 1x-32769"},
        {"bit fields", dibHeader(40, 1, 1, 32, 3, 4), "不支持的 DIB 压缩方式 3（仅支持 BI_RGB）"},
        {"compression before depth", dibHeader(40, 1, 1, 8, 1, 4), "不支持的 DIB 压缩方式 1（仅支持 BI_RGB）"},
        {"palette", dibHeader(40, 1, 1, 8, 0, 4), "不支持的 DIB 位深 8（仅支持 24/32 位）"},
        {"16 bits", dibHeader(40, 1, 1, 16, 0, 4), "不支持的 DIB 位深 16（仅支持 24/32 位）"},
        {"rows short", shortRows, "DIB 数据长度不足: 需要 64 字节, 实际 63"},
    };
    for (const auto& c : cases) {
        auto r = DecodeDIB(c.dib);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().message(), c.message) << c.name;
    }
}

TEST(DecodeDIB, RowOrderDepthAndHeaderSize) {
    // 24 bits, 3 wide: 9 pixel bytes + 3 padding per row.
    std::string bottomUp = dibHeader(40, 3, 2, 24, 0, 24);
    std::string topDown = dibHeader(40, 3, -2, 24, 0, 24);
    for (int row = 0; row < 2; ++row)
        for (int x = 0; x < 3; ++x)
            for (int c = 0; c < 3; ++c) {
                // Stored row `row`, pixel x: B, G, R = 10*row + x, +100, +200.
                const char v = static_cast<char>(10 * row + x + 100 * c);
                bottomUp[40 + row * 12 + x * 3 + c] = v;
                topDown[40 + row * 12 + x * 3 + c] = v;
            }
    auto up = DecodeDIB(bottomUp);
    auto down = DecodeDIB(topDown);
    ASSERT_TRUE(up && down);
    EXPECT_EQ(up->width, 3);
    EXPECT_EQ(up->height, 2);
    // Positive height: the first stored row is the bottom one.
    EXPECT_EQ(px(*up, 1, 1), (std::array<std::uint8_t, 4>{201, 101, 1, 255}));
    EXPECT_EQ(px(*up, 2, 0), (std::array<std::uint8_t, 4>{212, 112, 12, 255}));
    EXPECT_EQ(px(*down, 1, 0), (std::array<std::uint8_t, 4>{201, 101, 1, 255}));
    EXPECT_EQ(px(*down, 2, 1), (std::array<std::uint8_t, 4>{212, 112, 12, 255}));

    // A 124-byte header (BITMAPV5HEADER): pixels start at 124; the fourth byte is alpha.
    std::string v5 = dibHeader(124, 2, -1, 32, 0, 8 + 5);  // extra bytes beyond the rows are ignored
    const unsigned char pixels[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    v5.replace(124, 8, reinterpret_cast<const char*>(pixels), 8);
    auto img = DecodeDIB(v5);
    ASSERT_TRUE(img) << img.error().message();
    EXPECT_EQ(px(*img, 0, 0), (std::array<std::uint8_t, 4>{3, 2, 1, 4}));
    EXPECT_EQ(px(*img, 1, 0), (std::array<std::uint8_t, 4>{7, 6, 5, 8}));
}

TEST(EncodeDIB, LayoutAndRoundTrip) {
    RGBAImage img = RGBAImage::make(2, 2);
    const std::uint8_t values[2][2][4] = {{{1, 2, 3, 9}, {4, 5, 6, 9}}, {{7, 8, 9, 9}, {10, 11, 12, 0}}};
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 2; ++x) std::memcpy(img.at(x, y), values[y][x], 4);
    const std::string dib = EncodeDIB(img);
    ASSERT_EQ(dib.size(), 56u);
    EXPECT_EQ(get32(dib, 0), 40u);
    EXPECT_EQ(get32(dib, 4), 2u);
    EXPECT_EQ(get32(dib, 8), 2u);
    EXPECT_EQ(get16(dib, 12), 1);
    EXPECT_EQ(get16(dib, 14), 32);
    EXPECT_EQ(get32(dib, 16), 0u);
    EXPECT_EQ(get32(dib, 20), 16u);
    for (std::size_t at : {24, 28, 32, 36}) EXPECT_EQ(get32(dib, at), 0u);
    // First stored pixel: bottom-left, as B, G, R, 255 whatever the alpha.
    EXPECT_EQ(dib.substr(40, 8), std::string("\x09\x08\x07\xff\x0c\x0b\x0a\xff", 8));
    EXPECT_EQ(dib.substr(48, 8), std::string("\x03\x02\x01\xff\x06\x05\x04\xff", 8));

    auto back = DecodeDIB(dib);
    ASSERT_TRUE(back);
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 2; ++x)
            EXPECT_EQ(px(*back, x, y), (std::array<std::uint8_t, 4>{values[y][x][0], values[y][x][1], values[y][x][2], 255}));

    EXPECT_TRUE(EncodeDIB(RGBAImage{}).empty());
    EXPECT_TRUE(EncodeDIB(RGBAImage::make(0, 5)).empty());
}

#ifndef _WIN32
// Reads the DIB with a separate reader (Python's struct module), which prints
// the size and the top-down RGBA pixels as hex.
TEST(EncodeDIB, IndependentReaderAgrees) {
    testing::TempDir dir;
    const RGBAImage img = pattern(5, 3);
    {
        std::ofstream f(dir.file("img.dib"), std::ios::binary);
        const std::string dib = EncodeDIB(img);
        f.write(dib.data(), static_cast<std::streamsize>(dib.size()));
    }
    const std::string script =
        "import struct,sys\n"
        "b=open(sys.argv[1],'rb').read()\n"
        "size,w,h,planes,bits,comp,image=struct.unpack_from('<IiiHHII',b,0)\n"
        "assert size==40 and planes==1 and bits==32 and comp==0 and image==w*abs(h)*4 and len(b)==40+image\n"
        "rows=[b[40+r*w*4:40+(r+1)*w*4] for r in range(abs(h))]\n"
        "rows=rows[::-1] if h>0 else rows\n"
        "out=[]\n"
        "for row in rows:\n"
        "  for x in range(w):\n"
        "    B,G,R,A=row[4*x:4*x+4]\n"
        "    out.append('%02x%02x%02x%02x'%(R,G,B,A))\n"
        "print(w,abs(h),' '.join(out))\n";
    {
        std::ofstream f(dir.file("read.py"));
        f << script;
    }
    const std::string cmd = "python3 " + dir.file("read.py") + " " + dir.file("img.dib");
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string output;
    char buf[4096];
    while (std::size_t n = fread(buf, 1, sizeof buf, p)) output.append(buf, n);
    ASSERT_EQ(pclose(p), 0) << output;

    std::ostringstream want;
    want << "5 3";
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 5; ++x) {
            auto q = px(img, x, y);
            char hex[16];
            std::snprintf(hex, sizeof hex, " %02x%02x%02xff", q[0], q[1], q[2]);
            want << hex;
        }
    want << "\n";
    EXPECT_EQ(output, want.str());
}
#endif

TEST(DownscaleNearest, SizesAndSampling) {
    struct Case {
        int w, h, target, wantW, wantH;
    };
    for (const auto& c : std::vector<Case>{{1920, 1080, 480, 480, 270},
                                           {1000, 1, 10, 10, 1},
                                           {100, 50, 0, 100, 50},
                                           {100, 50, -3, 100, 50},
                                           {100, 50, 100, 100, 50},
                                           {100, 50, 400, 100, 50},
                                           {3, 2, 2, 2, 1}}) {
        auto out = downscaleNearest(RGBAImage::make(c.w, c.h), c.target);
        EXPECT_EQ(out.width, c.wantW) << c.w << "x" << c.h << " to " << c.target;
        EXPECT_EQ(out.height, c.wantH) << c.w << "x" << c.h << " to " << c.target;
    }
    // 4x4 to 2 wide: output (x, y) copies source (2x, 2y), all four bytes.
    const RGBAImage src = pattern(4, 4);
    const RGBAImage out = downscaleNearest(src, 2);
    ASSERT_EQ(out.height, 2);
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 2; ++x) EXPECT_EQ(px(out, x, y), px(src, 2 * x, 2 * y));
    const RGBAImage same = downscaleNearest(src, 4);
    EXPECT_EQ(same.pix, src.pix);
}

TEST(BGRAtoRGBA, ConvertsAndStopsAtBufferEnd) {
    const std::string full("\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f\x10", 16);
    RGBAImage img = BGRAtoRGBA(full, 2, 2);
    ASSERT_EQ(img.width, 2);
    EXPECT_EQ(px(img, 0, 0), (std::array<std::uint8_t, 4>{3, 2, 1, 255}));
    EXPECT_EQ(px(img, 1, 1), (std::array<std::uint8_t, 4>{15, 14, 13, 255}));

    // 10 bytes cover only the first two pixels; the third needs bytes 8..11.
    img = BGRAtoRGBA(full.substr(0, 10), 2, 2);
    EXPECT_EQ(px(img, 1, 0), (std::array<std::uint8_t, 4>{7, 6, 5, 255}));
    EXPECT_EQ(px(img, 0, 1), (std::array<std::uint8_t, 4>{0, 0, 0, 0}));
    EXPECT_EQ(px(img, 1, 1), (std::array<std::uint8_t, 4>{0, 0, 0, 0}));

    for (auto [w, h] : std::vector<std::pair<int, int>>{{0, 2}, {2, 0}, {-1, -1}}) {
        RGBAImage e = BGRAtoRGBA(full, w, h);
        EXPECT_TRUE(e.empty());
        EXPECT_EQ(e.width, 0);
        EXPECT_TRUE(e.pix.empty());
    }
}

TEST(ScaleBGRAtoRGBA, SameAsConvertingThenScaling) {
    struct Case {
        int w, h, target;
        std::size_t bytes;  // of the buffer; below w * h * 4 cuts it short
    } cases[] = {
        {1920, 1080, 1440, 1920 * 1080 * 4}, {37, 11, 10, 37 * 11 * 4}, {37, 11, 1, 37 * 11 * 4},
        {37, 11, 36, 37 * 11 * 4},           {37, 11, 37, 37 * 11 * 4}, {37, 11, 0, 37 * 11 * 4},
        {37, 11, -5, 37 * 11 * 4},           {37, 11, 10, 37 * 5 * 4 + 6}, {37, 11, 10, 0},
        {0, 11, 10, 64},                     {37, 0, 10, 64},
    };
    for (const auto& c : cases) {
        std::vector<std::uint8_t> buffer(c.bytes);
        for (std::size_t i = 0; i < buffer.size(); ++i) buffer[i] = static_cast<std::uint8_t>(i * 31 + i / 7);
        const RGBAImage want = downscaleNearest(BGRAtoRGBA(buffer.data(), buffer.size(), c.w, c.h), c.target);
        const RGBAImage got = ScaleBGRAtoRGBA(buffer.data(), buffer.size(), c.w, c.h, c.target);
        EXPECT_EQ(got.width, want.width) << c.w << "x" << c.h << " to " << c.target;
        EXPECT_EQ(got.height, want.height) << c.w << "x" << c.h << " to " << c.target;
        EXPECT_TRUE(got.pix == want.pix) << c.w << "x" << c.h << " to " << c.target << ", " << c.bytes << " bytes";
        // Into the memory of an earlier frame, larger or smaller: the same.
        for (auto [w, h] : {std::pair{64, 64}, std::pair{1, 1}}) {
            RGBAImage earlier = RGBAImage::make(w, h);
            for (auto& b : earlier.pix) b = 0xAB;
            const RGBAImage again = ScaleBGRAtoRGBA(buffer.data(), buffer.size(), c.w, c.h, c.target, std::move(earlier));
            EXPECT_TRUE(again.pix == want.pix && again.width == want.width && again.height == want.height)
                << c.w << "x" << c.h << " to " << c.target << " into " << w << "x" << h;
        }
    }
}

// Solid colour quadrants survive a JPEG round trip within a small tolerance.
RGBAImage quadrants(int w, int h) {
    RGBAImage img = RGBAImage::make(w, h);
    const std::uint8_t colours[4][3] = {{200, 30, 30}, {30, 200, 30}, {30, 30, 200}, {240, 240, 240}};
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const auto& c = colours[(y >= h / 2) * 2 + (x >= w / 2)];
            auto* p = img.at(x, y);
            p[0] = c[0], p[1] = c[1], p[2] = c[2], p[3] = 255;
        }
    return img;
}

void expectNear(const RGBAImage& got, const RGBAImage& want, int tolerance) {
    ASSERT_EQ(got.width, want.width);
    ASSERT_EQ(got.height, want.height);
    // Sample away from the quadrant edges, where JPEG blurs.
    for (int y : {want.height / 4, 3 * want.height / 4})
        for (int x : {want.width / 4, 3 * want.width / 4})
            for (int c = 0; c < 3; ++c)
                EXPECT_NEAR(got.at(x, y)[c], want.at(x, y)[c], tolerance) << x << "," << y << " channel " << c;
}

TEST(JPEG, DIBToJPEGScalesAndChoosesQuality) {
    const RGBAImage big = quadrants(64, 32);
    const std::string dib = EncodeDIB(big);

    auto full = DIBToJPEG(dib, 0, 80);
    ASSERT_TRUE(full) << full.error().message();
    auto decoded = DecodeJPEG(*full);
    ASSERT_TRUE(decoded) << decoded.error().message();
    expectNear(*decoded, big, 8);
    for (int x = 0; x < 4; ++x) EXPECT_EQ(decoded->at(x, 0)[3], 255);

    auto scaled = DIBToJPEG(dib, 16, 80);
    ASSERT_TRUE(scaled);
    decoded = DecodeJPEG(*scaled);
    ASSERT_TRUE(decoded);
    expectNear(*decoded, quadrants(16, 8), 8);
    // At or above the width: not scaled.
    decoded = DecodeJPEG(*DIBToJPEG(dib, 64, 80));
    EXPECT_EQ(decoded->width, 64);

    // Quality outside 1..100 means 70; the encoder is deterministic.
    const std::string at70 = *EncodeJPEG(*DecodeDIB(dib), 70);
    EXPECT_NE(at70, *EncodeJPEG(*DecodeDIB(dib), 95));
    for (int q : {0, -5, 101}) EXPECT_EQ(*DIBToJPEG(dib, 0, q), at70) << q;
    EXPECT_EQ(*DIBToJPEG(dib, 0, 100), *EncodeJPEG(*DecodeDIB(dib), 100));

    auto bad = DIBToJPEG(std::string(10, '\0'), 0, 70);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), "DIB 数据过短 (10 字节)");
}

TEST(JPEG, JPEGToDIBAndDecoderErrors) {
    const RGBAImage img = quadrants(40, 24);
    const std::string jpeg = *EncodeJPEG(img, 90);
    ASSERT_EQ(static_cast<unsigned char>(jpeg[0]), 0xFF);
    ASSERT_EQ(static_cast<unsigned char>(jpeg[1]), 0xD8);
    auto dib = JPEGToDIB(jpeg);
    ASSERT_TRUE(dib) << dib.error().message();
    EXPECT_EQ(dib->size(), 40u + 40 * 24 * 4);
    auto back = DecodeDIB(*dib);
    ASSERT_TRUE(back);
    expectNear(*back, img, 8);

    EXPECT_FALSE(JPEGToDIB(""));
    EXPECT_FALSE(JPEGToDIB("not a jpeg at all"));
    EXPECT_FALSE(JPEGToDIB(jpeg.substr(0, jpeg.size() / 2)));  // truncated

    // A header claiming a huge picture is refused before any allocation.
    std::string huge = jpeg;
    const auto sof = huge.find("\xFF\xC0");
    ASSERT_NE(sof, std::string::npos);
    huge[sof + 5] = '\x9C', huge[sof + 6] = '\x40';  // height 40000
    huge[sof + 7] = '\x9C', huge[sof + 8] = '\x40';  // width 40000
    auto r = JPEGToDIB(huge);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "jpeg: image too large (40000x40000)");

    // Within the side limit but beyond what any screen frame holds: refused
    // from the header as well (a few hundred bytes must not cost gigabytes).
    struct Dims {
        int width, height;
    };
    for (Dims d : {Dims{32768, 32768}, Dims{8193, 4096}, Dims{30000, 2000}, Dims{1200, 30000}}) {
        ASSERT_GT(std::int64_t{d.width} * d.height, kMaxDecodedPixels);
        std::string big = jpeg;
        big[sof + 5] = static_cast<char>(d.height >> 8), big[sof + 6] = static_cast<char>(d.height & 0xFF);
        big[sof + 7] = static_cast<char>(d.width >> 8), big[sof + 8] = static_cast<char>(d.width & 0xFF);
        auto refused = DecodeJPEG(big);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().message(), "jpeg: image too large (" + std::to_string(d.width) + "x" +
                                                 std::to_string(d.height) + ")");
    }
    // A whole 8K screen, the largest frame a capture makes, still decodes.
    auto frame = EncodeJPEG(quadrants(7680, 4320), 50);
    ASSERT_TRUE(frame);
    auto decoded = DecodeJPEG(*frame);
    ASSERT_TRUE(decoded) << decoded.error().message();
    EXPECT_EQ(decoded->width, 7680);
    EXPECT_EQ(decoded->height, 4320);

    EXPECT_FALSE(EncodeJPEG(RGBAImage{}, 70));
}

}  // namespace
}  // namespace wendaro::desktop
