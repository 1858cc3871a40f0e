// The CF_DIB decoder. A decoded image encodes to a DIB that decodes to the
// same colours; small images also go through the JPEG path clipboard
// pictures take.
#include <cstdint>
#include <string_view>

#include "desktop/image.h"
#include "fuzz_support.h"

using namespace wendaro;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view dib(reinterpret_cast<const char*>(data), size);
    auto img = desktop::DecodeDIB(dib);
    if (!img) return 0;
    FUZZ_CHECK(img->width > 0 && img->height > 0, "");
    FUZZ_CHECK(img->pix.size() == img->stride * static_cast<std::size_t>(img->height), "");

    auto again = desktop::DecodeDIB(desktop::EncodeDIB(*img));
    FUZZ_CHECK(again.has_value(), again ? "" : again.error().message());
    FUZZ_CHECK(again->width == img->width && again->height == img->height, "");
    for (std::size_t i = 0; i < img->pix.size(); i += 4)
        FUZZ_CHECK(again->pix[i] == img->pix[i] && again->pix[i + 1] == img->pix[i + 1] &&
                       again->pix[i + 2] == img->pix[i + 2] && again->pix[i + 3] == 255,
                   "pixel " + std::to_string(i / 4));

    if (static_cast<std::int64_t>(img->width) * img->height <= 64 * 64) {
        auto jpeg = desktop::DIBToJPEG(dib, img->width / 2, 50);
        FUZZ_CHECK(jpeg.has_value(), jpeg ? "" : jpeg.error().message());
        auto back = desktop::JPEGToDIB(*jpeg);
        FUZZ_CHECK(back.has_value(), back ? "" : back.error().message());
    }
    return 0;
}
