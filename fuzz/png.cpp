// The PNG decoder, fed what other X clients put on the clipboard. A decoded
// picture encodes to a PNG that decodes to the same pixels, and becomes a
// DIB of its size.
#include <cstdint>
#include <string_view>

#include "desktop/png.h"
#include "fuzz_support.h"

using namespace wendaro;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view png(reinterpret_cast<const char*>(data), size);
    auto img = desktop::DecodePNG(png);
    if (!img) return 0;
    FUZZ_CHECK(img->width > 0 && img->height > 0, "");
    FUZZ_CHECK(img->pix.size() == img->stride * static_cast<std::size_t>(img->height), "");

    auto encoded = desktop::EncodePNG(*img);
    FUZZ_CHECK(encoded.has_value(), encoded ? "" : encoded.error().message());
    auto again = desktop::DecodePNG(*encoded);
    FUZZ_CHECK(again.has_value(), again ? "" : again.error().message());
    FUZZ_CHECK(again->width == img->width && again->height == img->height && again->pix == img->pix, "");

    auto dib = desktop::DIBFromPNG(png);
    FUZZ_CHECK(dib.has_value(), dib ? "" : dib.error().message());
    FUZZ_CHECK(dib->size() == 40 + img->pix.size(), "");
    return 0;
}
