// Multipart parsing throughput against a plain copy of the same bytes through
// the same buffer sizes (the floor any reader pays).
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <string>

#include "net/multipart.h"

namespace {

using namespace wendaro;

// A form with one large file part, served from one 1 MiB block repeated so
// that gigabytes pass without gigabytes of memory.
class RepeatedBody : public net::BodyReader {
public:
    RepeatedBody(const std::string& head, const std::string& block, std::size_t reps, const std::string& tail)
        : head_(head), block_(block), tail_(tail), reps_(reps) {}
    Result<std::size_t> read(char* buf, std::size_t n) override {
        for (;;) {
            const std::string* cur = stage_ == 0 ? &head_ : stage_ == 1 ? &block_ : stage_ == 2 ? &tail_ : nullptr;
            if (!cur) return 0;
            if (pos_ < cur->size()) {
                std::size_t k = std::min({n, cur->size() - pos_, std::size_t(1) << 16});
                std::memcpy(buf, cur->data() + pos_, k);
                pos_ += k;
                return k;
            }
            pos_ = 0;
            if (stage_ == 1 && ++rep_ < reps_) continue;
            ++stage_;
        }
    }
private:
    const std::string &head_, &block_, &tail_;
    std::size_t reps_, rep_ = 0, pos_ = 0;
    int stage_ = 0;
};

std::string block(bool text) {
    std::string b(1 << 20, '\0');
    std::mt19937 rng(1);
    for (auto& c : b) c = text ? "abcdefghijklmnopqrstuvwxyz0123456789 .,\r\n"[rng() % 42] : static_cast<char>(rng());
    return b;
}

const std::string boundary = "0f3c9a1e5b7d2c4a6e8f0b1d3c5e7a9f0b2d4c6e8a1c3e5f7b9d0a2c4e6f8a";
const std::string head = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"x.bin\"\r\n"
                                           "Content-Type: application/octet-stream\r\n\r\n";
const std::string tail = "\r\n--" + boundary + "--\r\n";
constexpr std::size_t reps = 256;  // 256 MiB per iteration

void readForm(benchmark::State& state, bool text) {
    const std::string b = block(text);
    std::string buf(1 << 20, '\0');
    for (auto _ : state) {
        RepeatedBody body(head, b, reps, tail);
        net::MultipartReader r(boundary, body);
        auto p = r.nextPart();
        if (!p || !*p) state.SkipWithError("no part");
        std::size_t total = 0;
        for (;;) {
            auto n = (*p)->read(buf.data(), buf.size());
            if (!n || *n == 0) break;
            total += *n;
        }
        if (total != reps * b.size()) state.SkipWithError("short part");
        benchmark::DoNotOptimize(buf.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * reps * b.size()));
}

void BM_MultipartBinary(benchmark::State& state) { readForm(state, false); }
void BM_MultipartText(benchmark::State& state) { readForm(state, true); }

// The reference: the same body copied through the same buffers, no parsing.
void BM_CopyReference(benchmark::State& state) {
    const std::string b = block(false);
    std::string stage(256 << 10, '\0'), buf(1 << 20, '\0');
    for (auto _ : state) {
        RepeatedBody body(head, b, reps, tail);
        for (;;) {
            auto n = body.read(stage.data(), stage.size());
            if (!n || *n == 0) break;
            std::memcpy(buf.data(), stage.data(), *n);
        }
        benchmark::DoNotOptimize(buf.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * reps * b.size()));
}

BENCHMARK(BM_CopyReference)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_MultipartBinary)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_MultipartText)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
