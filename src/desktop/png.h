// PNG through libpng, for the image/png form of images on the X clipboard,
// and the conversions between it and the CF_DIB block the wire carries.
// Pure functions over values: thread-safe, never throwing, never logging.
// Built where libpng is linked (the Linux tree).
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"
#include "desktop/image.h"

namespace wendaro::desktop {

// An RGBA PNG of the image, compressed for speed rather than size: clipboard
// pictures are handed over at once and thrown away. Fails on an empty image.
Result<std::string> EncodePNG(const RGBAImage& image);

// Any PNG libpng reads (palette, grey, 16-bit, interlaced) as 8-bit RGBA.
// Fails with "png: image too large (WxH)" before allocating when the header
// gives more than kMaxDecodedPixels pixels or a side beyond 32768, and with
// "png: <libpng's message>" on damaged data.
Result<RGBAImage> DecodePNG(std::string_view png);

// A CF_DIB block as PNG. A 32-bit DIB whose fourth bytes are all 0 carries
// no alpha (as BI_RGB captures leave it), so it becomes opaque.
Result<std::string> PNGFromDIB(std::string_view dib);
// A PNG as the 32-bit DIB EncodeDIB writes.
Result<std::string> DIBFromPNG(std::string_view png);

}  // namespace wendaro::desktop
