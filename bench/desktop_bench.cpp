// Clipboard image preparation: GzipBytes of a 32 MiB DIB plus the payload hash,
// against zlib's own level-1 compress2 of the same bytes as the reference.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstdint>
#include <string>

#include "desktop/gzip.h"
#include "desktop/image.h"
#include "proto/records.h"
#include "proto/sync.h"

namespace {

using namespace wendaro;

// A screenshot-like 4096 x 2048 picture (32 MiB of pixels): flat panels,
// gradients and a band of busy "text" pixels, so that it compresses the way
// desktop captures do rather than as pure noise or pure zeros.
const std::string& sampleDIB() {
    static const std::string dib = [] {
        desktop::RGBAImage img = desktop::RGBAImage::make(4096, 2048);
        std::uint32_t rng = 12345;
        for (int y = 0; y < img.height; ++y)
            for (int x = 0; x < img.width; ++x) {
                auto* p = img.at(x, y);
                if (y < 300) {  // title bars and panels
                    p[0] = 40, p[1] = 44, p[2] = 52;
                } else if (y < 1200) {  // a wallpaper gradient
                    p[0] = static_cast<std::uint8_t>(x / 16), p[1] = static_cast<std::uint8_t>(y / 8),
                    p[2] = static_cast<std::uint8_t>((x + y) / 24);
                } else {  // text on white
                    rng = rng * 1664525u + 1013904223u;
                    const bool ink = (rng >> 28) < 3 && (y % 18) < 12;
                    const std::uint8_t v = ink ? static_cast<std::uint8_t>(rng >> 8) % 90 : 255;
                    p[0] = p[1] = p[2] = v;
                }
                p[3] = 255;
            }
        return desktop::EncodeDIB(img);
    }();
    return dib;
}

// What a copied image costs before it is sent: the gzip stream and the
// payload hash, which covers the compressed bytes.
void BM_GzipBytesAndHashClip(benchmark::State& state) {
    const std::string& dib = sampleDIB();
    std::size_t out = 0;
    for (auto _ : state) {
        auto z = desktop::GzipBytes(dib);
        if (!z) {
            state.SkipWithError(z.error().message().c_str());
            return;
        }
        std::string digest = proto::HashClip(proto::kClipDibGz, *z);
        benchmark::DoNotOptimize(digest);
        out = z->size();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * dib.size()));
    state.counters["ratio_out"] = double(out) / double(dib.size());
}

// GzipBytes alone, to tell the compressor's share from the hash's.
void BM_GzipBytes(benchmark::State& state) {
    const std::string& dib = sampleDIB();
    for (auto _ : state) {
        auto z = desktop::GzipBytes(dib);
        benchmark::DoNotOptimize(z);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * dib.size()));
}

void BM_ZlibCompress2Level1(benchmark::State& state) {
    const std::string& dib = sampleDIB();
    std::string dest(compressBound(static_cast<uLong>(dib.size())), '\0');
    uLongf len = 0;
    for (auto _ : state) {
        len = static_cast<uLongf>(dest.size());
        const int rc = compress2(reinterpret_cast<Bytef*>(dest.data()), &len,
                                 reinterpret_cast<const Bytef*>(dib.data()), static_cast<uLong>(dib.size()), 1);
        if (rc != Z_OK) {
            state.SkipWithError("compress2 failed");
            return;
        }
        benchmark::DoNotOptimize(dest.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * dib.size()));
    state.counters["ratio_out"] = double(len) / double(dib.size());
}

BENCHMARK(BM_GzipBytesAndHashClip)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_GzipBytes)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_ZlibCompress2Level1)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
