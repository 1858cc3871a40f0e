// gunzip with its output limit. Input: one byte choosing the limit, then the
// stream. A lower limit only cuts the output (to exactly limit + 1 bytes),
// never changes it; what inflates gzips and inflates back unchanged.
#include <array>
#include <cstdint>
#include <string_view>

#include "desktop/gzip.h"
#include "fuzz_support.h"

using namespace wendaro;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    static constexpr std::array<std::size_t, 8> kLimits{0, 1, 2, 17, 100, 4096, 65536, 65537};
    const std::size_t limit = kLimits[data[0] % kLimits.size()];
    constexpr std::size_t kWide = 4 << 20;
    std::string_view stream(reinterpret_cast<const char*>(data + 1), size - 1);

    auto cut = desktop::GunzipBytes(stream, limit);
    auto wide = desktop::GunzipBytes(stream, kWide);
    if (cut) FUZZ_CHECK(cut->size() <= limit + 1, std::to_string(cut->size()));
    if (wide) FUZZ_CHECK(wide->size() <= kWide + 1, std::to_string(wide->size()));
    if (wide && wide->size() <= limit) {
        FUZZ_CHECK(cut.has_value(), cut ? "" : cut.error().message());
        FUZZ_CHECK(*cut == *wide, "");
    }
    if (cut && wide && cut->size() == limit + 1) FUZZ_CHECK(wide->starts_with(*cut), "");
    if (wide && wide->size() <= kWide) {
        auto gz = desktop::GzipBytes(*wide);
        FUZZ_CHECK(gz.has_value(), gz ? "" : gz.error().message());
        auto back = desktop::GunzipBytes(*gz, wide->size());
        FUZZ_CHECK(back && *back == *wide, back ? "" : back.error().message());
    }
    return 0;
}
