#include "desktop/png.h"

#include <png.h>

#include <fmt/format.h>
#include <new>

namespace wendaro::desktop {

namespace {

constexpr png_uint_32 kMaxSide = 32768;

// Frees what the simplified API holds on every way out.
struct ImageGuard {
    png_image image{};
    ImageGuard() { image.version = PNG_IMAGE_VERSION; }
    ~ImageGuard() { png_image_free(&image); }
    ImageGuard(const ImageGuard&) = delete;
    ImageGuard& operator=(const ImageGuard&) = delete;
};

Error pngError(const png_image& image) { return Error(std::string("png: ") + image.message); }

bool alphaAllZero(const RGBAImage& image) {
    for (int y = 0; y < image.height; ++y) {
        const std::uint8_t* p = image.at(0, y);
        for (int x = 0; x < image.width; ++x, p += 4)
            if (p[3] != 0) return false;
    }
    return true;
}

}  // namespace

Result<std::string> EncodePNG(const RGBAImage& image) {
    if (image.empty()) return fail(fmt::format("png: cannot encode a {}x{} image", image.width, image.height));
    ImageGuard g;
    g.image.width = static_cast<png_uint_32>(image.width);
    g.image.height = static_cast<png_uint_32>(image.height);
    g.image.format = PNG_FORMAT_RGBA;
    g.image.flags = PNG_IMAGE_FLAG_FAST;
    // Row strides count components: one byte each here.
    const auto stride = static_cast<png_int_32>(image.stride);
    png_alloc_size_t size = 0;
    // The first call measures, the second writes.
    if (!png_image_write_to_memory(&g.image, nullptr, &size, 0, image.pix.data(), stride, nullptr))
        return fail(pngError(g.image));
    std::string out(size, '\0');
    if (!png_image_write_to_memory(&g.image, out.data(), &size, 0, image.pix.data(), stride, nullptr))
        return fail(pngError(g.image));
    out.resize(size);
    return out;
}

Result<RGBAImage> DecodePNG(std::string_view png) {
    ImageGuard g;
    if (!png_image_begin_read_from_memory(&g.image, png.data(), png.size())) return fail(pngError(g.image));
    const png_uint_32 w = g.image.width, h = g.image.height;
    if (w < 1 || h < 1 || w > kMaxSide || h > kMaxSide || std::int64_t{w} * h > kMaxDecodedPixels)
        return fail(fmt::format("png: image too large ({}x{})", w, h));
    g.image.format = PNG_FORMAT_RGBA;
    RGBAImage img;
    try {
        // Not cleared: the decoder writes every pixel.
        img.width = static_cast<int>(w);
        img.height = static_cast<int>(h);
        img.stride = std::size_t{w} * 4;
        img.pix.resize(img.stride * h);
    } catch (const std::bad_alloc&) {
        return fail(fmt::format("png: image too large ({}x{})", w, h));
    }
    if (!png_image_finish_read(&g.image, nullptr, img.pix.data(), static_cast<png_int_32>(img.stride), nullptr))
        return fail(pngError(g.image));
    return img;
}

Result<std::string> PNGFromDIB(std::string_view dib) {
    auto img = DecodeDIB(dib);
    if (!img) return fail(img.error());
    if (alphaAllZero(*img))
        for (int y = 0; y < img->height; ++y) {
            std::uint8_t* p = img->at(0, y);
            for (int x = 0; x < img->width; ++x, p += 4) p[3] = 255;
        }
    return EncodePNG(*img);
}

Result<std::string> DIBFromPNG(std::string_view png) {
    auto img = DecodePNG(png);
    if (!img) return fail(img.error());
    return EncodeDIB(*img);
}

}  // namespace wendaro::desktop
