#include "desktop/image.h"

#include <turbojpeg.h>

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <fmt/format.h>
#include <memory>
#include <new>

namespace wendaro::desktop {

namespace {

std::uint32_t le32(const unsigned char* p) {
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}
std::uint16_t le16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }

void put32(unsigned char* p, std::uint32_t v) {
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
    p[2] = static_cast<unsigned char>(v >> 16);
    p[3] = static_cast<unsigned char>(v >> 24);
}
void put16(unsigned char* p, std::uint16_t v) {
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
}

// Largest side DecodeDIB accepts; decoded JPEGs are held to it too, so that
// everything JPEGToDIB produces can be decoded again.
constexpr int kMaxSide = 32768;

struct TjDeleter {
    void operator()(void* h) const { tjDestroy(h); }
};
using TjHandle = std::unique_ptr<void, TjDeleter>;

Error tjError(void* handle) { return Error(std::string("jpeg: ") + tjGetErrorStr2(handle)); }

}  // namespace

RGBAImage RGBAImage::make(int width, int height) {
    RGBAImage img;
    if (width < 1 || height < 1) return img;
    img.width = width;
    img.height = height;
    img.stride = static_cast<std::size_t>(width) * 4;
    img.pix.assign(img.stride * static_cast<std::size_t>(height), 0);
    return img;
}

Result<RGBAImage> DecodeDIB(std::string_view dib) {
    const auto* p = reinterpret_cast<const unsigned char*>(dib.data());
    const std::size_t n = dib.size();
    if (n < kDIBHeaderSize) return fail(fmt::format("DIB 数据过短 ({} 字节)", n));
    const std::uint32_t headerSize = le32(p);
    if (headerSize < kDIBHeaderSize || headerSize > n) return fail(fmt::format("不支持的 DIB 头大小 {}", headerSize));
    const auto width = static_cast<std::int32_t>(le32(p + 4));
    const auto height = static_cast<std::int32_t>(le32(p + 8));
    if (width <= 0 || height == 0 || width > kMaxSide || height < -kMaxSide || height > kMaxSide)
        return fail(fmt::format("DIB 尺寸无效 {}x{}", width, height));
    const std::uint32_t compression = le32(p + 16);
    if (compression != 0) return fail(fmt::format("不支持的 DIB 压缩方式 {}（仅支持 BI_RGB）", compression));
    const std::uint16_t bits = le16(p + 14);
    if (bits != 24 && bits != 32) return fail(fmt::format("不支持的 DIB 位深 {}（仅支持 24/32 位）", bits));

    const int rows = height < 0 ? -height : height;
    const std::uint64_t rowSize = ((std::uint64_t(width) * bits + 31) / 32) * 4;
    const std::uint64_t needed = headerSize + std::uint64_t(rows) * rowSize;
    if (n < needed) return fail(fmt::format("DIB 数据长度不足: 需要 {} 字节, 实际 {}", needed, n));

    RGBAImage img;
    try {
        img = RGBAImage::make(width, rows);
    } catch (const std::bad_alloc&) {
        return fail(fmt::format("DIB 尺寸无效 {}x{}", width, height));
    }
    const int bpp = bits / 8;
    for (int y = 0; y < rows; ++y) {
        const int stored = height > 0 ? rows - 1 - y : y;
        const unsigned char* src = p + headerSize + std::uint64_t(stored) * rowSize;
        std::uint8_t* dst = img.at(0, y);
        for (int x = 0; x < width; ++x, src += bpp, dst += 4) {
            dst[0] = src[2];
            dst[1] = src[1];
            dst[2] = src[0];
            dst[3] = bpp == 4 ? src[3] : 255;
        }
    }
    return img;
}

std::string EncodeDIB(const RGBAImage& image) {
    if (image.empty()) return {};
    const std::size_t w = static_cast<std::size_t>(image.width);
    const std::size_t h = static_cast<std::size_t>(image.height);
    const std::size_t pixelBytes = w * h * 4;
    std::string out;
    // The size is returned from the captured values: GCC 12's library hands
    // the callback the capacity, which can exceed the size asked for.
    const std::size_t total = kDIBHeaderSize + pixelBytes;
    out.resize_and_overwrite(total, [&](char* buf, std::size_t) {
        auto* p = reinterpret_cast<unsigned char*>(buf);
        std::memset(p, 0, kDIBHeaderSize);
        put32(p, kDIBHeaderSize);
        put32(p + 4, static_cast<std::uint32_t>(image.width));
        put32(p + 8, static_cast<std::uint32_t>(image.height));
        put16(p + 12, 1);
        put16(p + 14, 32);
        put32(p + 20, static_cast<std::uint32_t>(pixelBytes));
        unsigned char* dst = p + kDIBHeaderSize;
        for (std::size_t r = 0; r < h; ++r) {
            const std::uint8_t* src = image.at(0, static_cast<int>(h - 1 - r));
            for (std::size_t x = 0; x < w; ++x, src += 4, dst += 4) {
                dst[0] = src[2];
                dst[1] = src[1];
                dst[2] = src[0];
                dst[3] = 255;
            }
        }
        return total;
    });
    return out;
}

RGBAImage downscaleNearest(const RGBAImage& image, int targetWidth) {
    if (targetWidth <= 0 || targetWidth >= image.width) return image;
    const double scaled = double(image.height) * double(targetWidth) / double(image.width) + 0.5;
    const int newHeight = std::max(1, static_cast<int>(scaled));
    RGBAImage out = RGBAImage::make(targetWidth, newHeight);
    for (int y = 0; y < newHeight; ++y) {
        const int sy = static_cast<int>(std::int64_t(image.height) * y / newHeight);
        const std::uint8_t* srcRow = image.at(0, sy);
        std::uint8_t* dst = out.at(0, y);
        for (int x = 0; x < targetWidth; ++x, dst += 4) {
            const int sx = static_cast<int>(std::int64_t(image.width) * x / targetWidth);
            std::memcpy(dst, srcRow + std::size_t(sx) * 4, 4);
        }
    }
    return out;
}

RGBAImage BGRAtoRGBA(const std::uint8_t* data, std::size_t size, int width, int height) {
    if (width < 1 || height < 1) return {};
    RGBAImage img = RGBAImage::make(width, height);
    const std::size_t w = static_cast<std::size_t>(width);
    for (std::size_t y = 0; y < std::size_t(height) && y * w * 4 < size; ++y) {
        std::uint8_t* dst = img.at(0, static_cast<int>(y));
        for (std::size_t x = 0; x < w; ++x, dst += 4) {
            const std::size_t i = (y * w + x) * 4;
            if (i + 3 >= size) break;
            dst[0] = data[i + 2];
            dst[1] = data[i + 1];
            dst[2] = data[i];
            dst[3] = 255;
        }
    }
    return img;
}

namespace {

// B, G, R, x (a little-endian word as X and GDI store pixels) to R, G, B, 255.
static_assert(std::endian::native == std::endian::little, "pixels are read as little-endian words");
constexpr std::uint32_t rgbaOfBGRX(std::uint32_t p) {
    return (p & 0x0000FF00u) | ((p >> 16) & 0xFFu) | ((p & 0xFFu) << 16) | 0xFF000000u;
}

}  // namespace

RGBAImage ScaleBGRAtoRGBA(const std::uint8_t* data, std::size_t size, int width, int height, int targetWidth,
                          RGBAImage reuse) {
    if (width < 1 || height < 1) return {};
    if (targetWidth <= 0 || targetWidth >= width) targetWidth = width;
    // The same rows and columns downscaleNearest picks.
    const double scaled = double(height) * double(targetWidth) / double(width) + 0.5;
    const int newHeight = targetWidth == width ? height : std::max(1, static_cast<int>(scaled));
    // Not cleared: every pixel is written below.
    RGBAImage out = std::move(reuse);
    out.width = targetWidth;
    out.height = newHeight;
    out.stride = static_cast<std::size_t>(targetWidth) * 4;
    out.pix.resize(out.stride * static_cast<std::size_t>(newHeight));
    std::vector<std::uint32_t> columns(static_cast<std::size_t>(targetWidth));
    for (int x = 0; x < targetWidth; ++x)
        columns[x] = static_cast<std::uint32_t>(std::int64_t(width) * x / targetWidth);
    // Locals, so that the compiler keeps them in registers: stores through
    // byte pointers may alias anything in memory.
    const std::uint32_t* const cols = columns.data();
    const std::size_t rowBytes = static_cast<std::size_t>(width) * 4;
    std::uint8_t* const pixels = out.pix.data();
    for (int y = 0; y < newHeight; ++y) {
        const auto sourceRow = static_cast<std::size_t>(std::int64_t(height) * y / newHeight);
        const std::uint8_t* const src = data + sourceRow * rowBytes;
        std::uint8_t* const dst = pixels + static_cast<std::size_t>(y) * out.stride;
        int x = 0;
        // Rows the buffer holds whole go four pixels at a time: blocks of a
        // fixed size are what the compiler turns into vector code at -O2.
        if (static_cast<std::size_t>(src - data) + rowBytes <= size) {
            for (; x + 4 <= targetWidth; x += 4) {
                std::uint32_t p[4], q[4];
                for (int k = 0; k < 4; ++k) std::memcpy(&p[k], src + std::size_t{cols[x + k]} * 4, 4);
                for (int k = 0; k < 4; ++k) q[k] = rgbaOfBGRX(p[k]);
                std::memcpy(dst + static_cast<std::size_t>(x) * 4, q, sizeof q);
            }
        }
        for (; x < targetWidth; ++x) {
            const std::size_t i = static_cast<std::size_t>(src - data) + std::size_t{cols[x]} * 4;
            std::uint32_t p = 0;  // beyond the buffer: transparent black
            if (i + 3 < size) {
                std::memcpy(&p, data + i, 4);
                p = rgbaOfBGRX(p);
            }
            std::memcpy(dst + static_cast<std::size_t>(x) * 4, &p, 4);
        }
    }
    return out;
}

RGBAImage BGRAtoRGBA(std::string_view buffer, int width, int height) {
    return BGRAtoRGBA(reinterpret_cast<const std::uint8_t*>(buffer.data()), buffer.size(), width, height);
}

Result<std::string> EncodeJPEG(const RGBAImage& image, int quality) {
    if (image.empty() || image.width > kMaxSide || image.height > kMaxSide)
        return fail(fmt::format("jpeg: cannot encode a {}x{} image", image.width, image.height));
    TjHandle tj(tjInitCompress());
    if (!tj) return fail(tjError(nullptr));
    unsigned char* buf = nullptr;
    unsigned long size = 0;
    const int rc = tjCompress2(tj.get(), image.pix.data(), image.width, static_cast<int>(image.stride), image.height,
                               TJPF_RGBA, &buf, &size, TJSAMP_420, std::clamp(quality, 1, 100), 0);
    std::unique_ptr<unsigned char, decltype(&tjFree)> owned(buf, &tjFree);
    if (rc != 0) return fail(tjError(tj.get()));
    return std::string(reinterpret_cast<const char*>(buf), size);
}

Result<RGBAImage> DecodeJPEG(std::string_view jpeg) {
    TjHandle tj(tjInitDecompress());
    if (!tj) return fail(tjError(nullptr));
    const auto* src = reinterpret_cast<const unsigned char*>(jpeg.data());
    int width = 0, height = 0, subsamp = 0, colorspace = 0;
    if (tjDecompressHeader3(tj.get(), src, static_cast<unsigned long>(jpeg.size()), &width, &height, &subsamp,
                            &colorspace) != 0)
        return fail(tjError(tj.get()));
    // The header alone decides the allocation: refuse sizes no clipboard
    // bitmap can have rather than trying to allocate them.
    if (width < 1 || height < 1 || width > kMaxSide || height > kMaxSide ||
        std::int64_t{width} * height > kMaxDecodedPixels)
        return fail(fmt::format("jpeg: image too large ({}x{})", width, height));
    RGBAImage img;
    try {
        // Not cleared: the decoder writes every pixel.
        img.width = width;
        img.height = height;
        img.stride = static_cast<std::size_t>(width) * 4;
        img.pix.resize(img.stride * static_cast<std::size_t>(height));
    } catch (const std::bad_alloc&) {
        return fail(fmt::format("jpeg: image too large ({}x{})", width, height));
    }
    if (tjDecompress2(tj.get(), src, static_cast<unsigned long>(jpeg.size()), img.pix.data(), width,
                      static_cast<int>(img.stride), height, TJPF_RGBA, 0) != 0)
        return fail(tjError(tj.get()));
    return img;
}

Result<std::string> DIBToJPEG(std::string_view dib, int maxWidth, int quality) {
    auto img = DecodeDIB(dib);
    if (!img) return fail(img.error());
    if (maxWidth > 0 && maxWidth < img->width) *img = downscaleNearest(*img, maxWidth);
    if (quality < 1 || quality > 100) quality = 70;
    return EncodeJPEG(*img, quality);
}

Result<std::string> JPEGToDIB(std::string_view jpeg) {
    auto img = DecodeJPEG(jpeg);
    if (!img) return fail(img.error());
    return EncodeDIB(*img);
}

}  // namespace wendaro::desktop
