// The readers of file lists and BMP files other X clients put on the
// clipboard. Paths read are written back and read again unchanged; a BMP's
// DIB turns into a BMP holding that DIB.
#include <cstdint>
#include <string_view>

#include "desktop/selection_formats.h"
#include "fuzz_support.h"

using namespace wendaro;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    for (const auto& paths : {desktop::ParseURIList(text), desktop::ParseGnomeCopiedFiles(text)}) {
        for (const auto& p : paths) {
            FUZZ_CHECK(!p.empty() && p.front() == '/', p);
            FUZZ_CHECK(p.find('\0') == std::string::npos, p);
        }
        FUZZ_CHECK(desktop::ParseURIList(desktop::BuildURIList(paths)) == paths, "uri-list round trip");
        if (!paths.empty())
            FUZZ_CHECK(desktop::ParseGnomeCopiedFiles(desktop::BuildGnomeCopiedFiles(paths)) == paths,
                       "gnome-copied-files round trip");
    }
    if (auto dib = desktop::DIBFromBMP(text)) {
        if (auto bmp = desktop::BMPFromDIB(*dib)) {
            auto back = desktop::DIBFromBMP(*bmp);
            FUZZ_CHECK(back.has_value() && *back == *dib, "BMP round trip");
        }
    }
    FUZZ_CHECK(desktop::Latin1ToUTF8(desktop::UTF8ToLatin1(desktop::Latin1ToUTF8(text))) == desktop::Latin1ToUTF8(text),
               "Latin-1 round trip");
    return 0;
}
