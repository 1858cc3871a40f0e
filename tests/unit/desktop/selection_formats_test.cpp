#include "desktop/selection_formats.h"

#include <gtest/gtest.h>

#include "desktop/image.h"

namespace wendaro::desktop {
namespace {

using Paths = std::vector<std::string>;

TEST(SelectionFormats, FileURIEscapesAllButUnreservedAndSlash) {
    struct Case {
        std::string path, uri;
    } cases[] = {
        {"/tmp/a b.txt", "file:///tmp/a%20b.txt"},
        {"/home/用户/文件.txt", "file:///home/%E7%94%A8%E6%88%B7/%E6%96%87%E4%BB%B6.txt"},
        {"/a%b#c?d", "file:///a%25b%23c%3Fd"},
        {"/x-y_z.~w", "file:///x-y_z.~w"},
        {"/semi;colon,plus+", "file:///semi%3Bcolon%2Cplus%2B"},
    };
    for (const auto& c : cases) EXPECT_EQ(FileURI(c.path), c.uri) << c.path;
}

TEST(SelectionFormats, URIListRoundTripAndParsing) {
    const Paths paths{"/tmp/a b.txt", "/home/用户/文件.txt", "/r%d"};
    const std::string list = BuildURIList(paths);
    EXPECT_EQ(list, "file:///tmp/a%20b.txt\r\nfile:///home/%E7%94%A8%E6%88%B7/%E6%96%87%E4%BB%B6.txt\r\nfile:///r%25d\r\n");
    EXPECT_EQ(ParseURIList(list), paths);
    EXPECT_EQ(BuildURIList({}), "");

    struct Case {
        const char* name;
        std::string text;
        Paths paths;
    } cases[] = {
        {"LF only, no final line end", "file:///a\nfile:///b", {"/a", "/b"}},
        {"comments and blank lines", "# copied\r\n\r\nfile:///a\r\n", {"/a"}},
        {"localhost and the short form", "file://localhost/a\nfile:/b", {"/a", "/b"}},
        {"other hosts and schemes", "file://elsewhere/a\nhttp://x/y\nfile:///c", {"/c"}},
        {"lower-case escapes", "file:///%e4%b8%ad", {"/中"}},
        {"a broken escape stays", "file:///100%\nfile:///%zz", {"/100%", "/%zz"}},
        {"NUL left out", "file:///a%00b\nfile:///c", {"/c"}},
        {"empty", "", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(ParseURIList(c.text), c.paths) << c.name;
}

TEST(SelectionFormats, GnomeCopiedFiles) {
    EXPECT_EQ(BuildGnomeCopiedFiles({"/a b", "/c"}), "copy\nfile:///a%20b\nfile:///c");
    struct Case {
        const char* name;
        std::string text;
        Paths paths;
    } cases[] = {
        {"copy", "copy\nfile:///a%20b\nfile:///c", {"/a b", "/c"}},
        {"cut", "cut\nfile:///a\n", {"/a"}},
        {"CR LF", "copy\r\nfile:///a\r\n", {"/a"}},
        {"another verb", "move\nfile:///a", {}},
        {"verb only", "copy", {}},
        {"a plain uri-list", "file:///a\nfile:///b", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(ParseGnomeCopiedFiles(c.text), c.paths) << c.name;
}

TEST(SelectionFormats, Latin1) {
    EXPECT_EQ(Latin1ToUTF8("caf\xE9 \xFF"), "café ÿ");
    EXPECT_EQ(UTF8ToLatin1("café ÿ"), "caf\xE9 \xFF");
    // One "?" per character outside Latin-1, the surrogate pair included.
    EXPECT_EQ(UTF8ToLatin1("a中😀b"), "a??b");
    EXPECT_EQ(UTF8ToLatin1("x\xC3"), "x?");
}

std::string header(std::uint32_t size, std::uint16_t bits, std::uint32_t compression, std::uint32_t used,
                   std::size_t total) {
    std::string d(total, '\0');
    auto put32 = [&](std::size_t at, std::uint32_t v) {
        for (int i = 0; i < 4; ++i) d[at + i] = static_cast<char>(v >> (8 * i));
    };
    put32(0, size);
    put32(4, 1);
    put32(8, 1);
    d[12] = 1;
    d[14] = static_cast<char>(bits);
    put32(16, compression);
    put32(32, used);
    return d;
}

std::uint32_t le32(std::string_view s, std::size_t at) {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= std::uint32_t(static_cast<unsigned char>(s[at + i])) << (8 * i);
    return v;
}

TEST(SelectionFormats, BMPFileAroundTheDIB) {
    struct Case {
        const char* name;
        std::string dib;
        std::uint32_t offset;
    } cases[] = {
        {"32-bit", EncodeDIB(RGBAImage::make(2, 2)), 54},
        {"bit fields after a 40-byte header", header(40, 32, 3, 0, 40 + 12 + 4), 66},
        {"bit fields inside a V5 header", header(124, 32, 3, 0, 124 + 4), 138},
        {"full palette", header(40, 8, 0, 0, 40 + 1024 + 4), 14 + 40 + 1024},
        {"palette of two", header(40, 8, 0, 2, 40 + 8 + 4), 14 + 40 + 8},
    };
    for (const auto& c : cases) {
        auto bmp = BMPFromDIB(c.dib);
        ASSERT_TRUE(bmp) << c.name << ": " << bmp.error().message();
        EXPECT_EQ(bmp->substr(0, 2), "BM") << c.name;
        EXPECT_EQ(le32(*bmp, 2), kBMPFileHeaderSize + c.dib.size()) << c.name;
        EXPECT_EQ(le32(*bmp, 6), 0u) << c.name;
        EXPECT_EQ(le32(*bmp, 10), c.offset) << c.name;
        EXPECT_EQ(bmp->substr(kBMPFileHeaderSize), c.dib) << c.name;
        auto dib = DIBFromBMP(*bmp);
        ASSERT_TRUE(dib) << c.name;
        EXPECT_EQ(*dib, c.dib) << c.name;
    }

    struct Refusal {
        const char* name;
        std::string dib;
        std::string message;
    } refusals[] = {
        {"short", std::string(39, '\0'), "DIB 数据过短 (39 字节)"},
        {"header beyond the block", header(64, 32, 0, 0, 40), "不支持的 DIB 头大小 64"},
        {"palette beyond the block", header(40, 8, 0, 0, 40 + 16), "DIB 数据长度不足: 需要 1064 字节, 实际 56"},
    };
    for (const auto& r : refusals) {
        auto bmp = BMPFromDIB(r.dib);
        ASSERT_FALSE(bmp) << r.name;
        EXPECT_EQ(bmp.error().message(), r.message) << r.name;
    }
    for (const std::string& bmp : {std::string("BM") + std::string(51, '\0'), std::string("XX") + std::string(60, '\0')}) {
        auto dib = DIBFromBMP(bmp);
        ASSERT_FALSE(dib);
        EXPECT_EQ(dib.error().message(), "不是 BMP 文件 (" + std::to_string(bmp.size()) + " 字节)");
    }
}

}  // namespace
}  // namespace wendaro::desktop
