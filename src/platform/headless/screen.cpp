// The headless screen: a synthetic picture whose size comes from
// WENDARO_HEADLESS_SCREEN ("WIDTHxHEIGHT", default 1920x1080).
#include <cstdio>

#include "platform/platform.h"

namespace wendaro::platform {

Result<ScreenDims> ScreenSize() {
    ScreenDims dims{1920, 1080};
    std::string spec = Getenv("WENDARO_HEADLESS_SCREEN");
    if (!spec.empty()) {
        int w = 0, h = 0;
        char extra = 0;
        if (std::sscanf(spec.c_str(), "%dx%d%c", &w, &h, &extra) != 2 || w <= 0 || h <= 0 || w > 16384 || h > 16384)
            return fail("invalid WENDARO_HEADLESS_SCREEN: " + spec);
        dims = {w, h};
    }
    return dims;
}

}  // namespace wendaro::platform
