// Portable picture conversions: the Windows CF_DIB block to and from an RGBA
// raster, nearest-neighbour scaling, raw BGRA capture buffers, and JPEG
// through TurboJPEG. Pure functions over values: every one is thread-safe,
// owns nothing beyond its arguments and its result, and reports failures as
// Error values (never throws, never logs).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"

namespace wendaro::desktop {

// An RGBA raster: origin (0, 0), rows top to bottom, 4 bytes per pixel
// (R, G, B, A). `stride` is the byte distance between rows, at least
// width * 4. A default-constructed image is the empty (absent) image.
// Allocates pixel memory without clearing it, so that a decoder that writes
// every byte anyway does not touch each page twice: resize(n) leaves the new
// bytes as they are; assign(n, 0), as make() does, clears them.
template <class T>
struct UninitAllocator : std::allocator<T> {
    template <class U>
    struct rebind {
        using other = UninitAllocator<U>;
    };
    UninitAllocator() = default;
    template <class U>
    UninitAllocator(const UninitAllocator<U>&) noexcept {}
    template <class U>
    void construct(U* p) noexcept {
        ::new (static_cast<void*>(p)) U;
    }
    template <class U, class... Args>
    void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
};

struct RGBAImage {
    int width = 0;
    int height = 0;
    std::size_t stride = 0;
    std::vector<std::uint8_t, UninitAllocator<std::uint8_t>> pix;

    // A zero-filled image of the given size; empty when either side is < 1.
    static RGBAImage make(int width, int height);
    bool empty() const { return width <= 0 || height <= 0; }
    std::uint8_t* at(int x, int y) { return pix.data() + static_cast<std::size_t>(y) * stride + static_cast<std::size_t>(x) * 4; }
    const std::uint8_t* at(int x, int y) const {
        return pix.data() + static_cast<std::size_t>(y) * stride + static_cast<std::size_t>(x) * 4;
    }
};

// The size of BITMAPINFOHEADER; the smallest DIB header accepted or written.
inline constexpr std::size_t kDIBHeaderSize = 40;

// Decodes a CF_DIB block (BI_RGB, 24 or 32 bits per pixel, any header size
// from 40 up, bottom-up or top-down). The fourth byte of 32-bit pixels is kept
// as alpha; 24-bit pixels get alpha 255. Fails with a Chinese message naming
// the first check that failed.
Result<RGBAImage> DecodeDIB(std::string_view dib);

// A 32-bit bottom-up BI_RGB DIB (40-byte header, alpha written as 255).
// Empty for an empty image. Never fails.
std::string EncodeDIB(const RGBAImage& image);

// JPEG of a DIB, scaled down to maxWidth when 0 < maxWidth < width. A quality
// outside 1..100 means 70.
Result<std::string> DIBToJPEG(std::string_view dib, int maxWidth, int quality);

// Decodes a JPEG into a 32-bit DIB of the same size.
Result<std::string> JPEGToDIB(std::string_view jpeg);

// Nearest-neighbour scaling to targetWidth (height keeps the aspect, at least
// 1). A target of 0 or below, or not below the width, returns a copy of the
// image unchanged. Never enlarges.
RGBAImage downscaleNearest(const RGBAImage& image, int targetWidth);

// Top-down, unpadded B,G,R,x rows (as GetDIBits delivers them) to RGBA with
// alpha 255. Pixels the buffer is too short for stay transparent black;
// width or height below 1 gives the empty image.
RGBAImage BGRAtoRGBA(std::string_view buffer, int width, int height);
RGBAImage BGRAtoRGBA(const std::uint8_t* data, std::size_t size, int width, int height);
// downscaleNearest(BGRAtoRGBA(...), targetWidth) in one pass that reads only
// the source pixels the frame keeps, for captures. The pixel memory of
// `reuse` (a frame of an earlier capture) is taken over, so that a stream of
// frames does not fault in fresh pages for each.
RGBAImage ScaleBGRAtoRGBA(const std::uint8_t* data, std::size_t size, int width, int height, int targetWidth,
                          RGBAImage reuse = {});

// Baseline JPEG at quality 1..100 (the caller chooses; values outside are
// clamped). The alpha byte is not encoded.
Result<std::string> EncodeJPEG(const RGBAImage& image, int quality);
// The most pixels a decoded JPEG may have. Pictures from peers are screen
// frames, and a frame is at most the captured screen: the capture keeps
// buffers up to FrameBufferPool::kMaxPooled (128 MiB of 4-byte pixels), one
// 8K screen or four 4K ones. A header asking for more is refused before any
// memory is taken, so a few hundred bytes cannot make the decoder allocate
// gigabytes.
inline constexpr std::int64_t kMaxDecodedPixels = std::int64_t{128} << 20 >> 2;

// Decodes any JPEG TurboJPEG reads into an RGBA image with alpha 255. Fails
// with "jpeg: image too large (WxH)" when the header gives more than
// kMaxDecodedPixels pixels or a side beyond 32768, before allocating.
Result<RGBAImage> DecodeJPEG(std::string_view jpeg);

}  // namespace wendaro::desktop
