// Folder ZIP against Info-ZIP's `zip -r -1` on the same tree: 500 MiB, half
// random bytes and half text, plus a few hundred small files. Prints the time
// ratio at the end (the budget is at most 0.5).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <string>

#include "core/files.h"
#include "net/zip.h"

namespace {

namespace fs = std::filesystem;
using namespace wendaro;

struct Tree {
    fs::path root;
    std::uint64_t bytes = 0;
    Tree() {
        root = fs::temp_directory_path() / ("wendaro-zip-bench-" + std::to_string(std::random_device{}()));
        std::mt19937_64 rng(1);
        static const char* words[] = {"agent ", "device ", "clipboard ", "screen ", "folder ", "token ",
                                      "relay ", "peer ", "archive ", "stream ", "window ", "upload ",
                                      "\n", "the ", "a ", "of ", "2024-05-01 ", "12:00:01 ", "GET ", "/api/"};
        auto text = [&](std::size_t n) {
            std::string s;
            s.reserve(n + 16);
            while (s.size() < n) s += words[rng() % 20];
            s.resize(n);
            return s;
        };
        auto random = [&](std::size_t n) {
            std::string s(n, '\0');
            for (std::size_t i = 0; i + 8 <= n; i += 8) {
                std::uint64_t v = rng();
                std::memcpy(&s[i], &v, 8);
            }
            return s;
        };
        auto put = [&](const std::string& rel, const std::string& data) {
            auto p = root / fsPath(rel);
            fs::create_directories(p.parent_path());
            auto f = OutFile::open(utf8Path(p), OutFile::Mode::truncate);
            if (!f || !f->write(data) || !f->close()) std::abort();
            bytes += data.size();
        };
        for (int i = 0; i < 50; ++i) {
            std::string dir = "set" + std::to_string(i % 5) + "/";
            put(dir + "file" + std::to_string(i) + (i % 2 ? ".bin" : ".log"),
                i % 2 ? random(10 << 20) : text(10 << 20));
        }
        for (int i = 0; i < 300; ++i) put("small/" + std::to_string(i) + ".txt", text(1000 + 37 * i));
    }
    ~Tree() {
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }
};

Tree& tree() {
    static Tree t;
    return t;
}

std::map<std::string, double> secondsPerRun;

void record(benchmark::State& state, const std::string& name, double seconds, std::uint64_t out) {
    secondsPerRun[name] = seconds / static_cast<double>(state.iterations());
    state.SetBytesProcessed(static_cast<std::int64_t>(tree().bytes) * state.iterations());
    state.counters["archive_MiB"] = static_cast<double>(out) / (1 << 20);
}

// Arg: compression workers (0: the calling thread alone; -1: one per core).
void BM_ZipDirectory(benchmark::State& state) {
    Tree& t = tree();
    net::ZipOptions opt;
    opt.workers = static_cast<int>(state.range(0));
    double total = 0;
    std::uint64_t out = 0;
    for (auto _ : state) {
        out = 0;
        auto start = std::chrono::steady_clock::now();
        auto st = net::zipDirectory(utf8Path(t.root), [&](std::string_view d) -> Status {
            out += d.size();
            return {};
        }, Context::background(), opt);
        total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (!st) state.SkipWithError(st.error().message().c_str());
    }
    record(state, "zipDirectory workers=" + std::to_string(opt.workers), total, out);
}

void BM_InfoZip(benchmark::State& state) {
    Tree& t = tree();
    std::string cmd = "cd '" + utf8Path(t.root) + "' && zip -q -r -1 - . | wc -c";
    double total = 0;
    std::uint64_t out = 0;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        FILE* p = popen(cmd.c_str(), "r");
        char buf[64] = {};
        if (!p || !fgets(buf, sizeof buf, p)) state.SkipWithError("zip did not run");
        if (p) pclose(p);
        total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        out = std::strtoull(buf, nullptr, 10);
    }
    record(state, "zip -r -1", total, out);
}

BENCHMARK(BM_InfoZip)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_ZipDirectory)->Arg(-1)->Arg(0)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    tree();  // built once, outside the timed runs
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    auto ref = secondsPerRun.find("zip -r -1");
    if (ref == secondsPerRun.end()) return 0;
    for (auto& [name, secs] : secondsPerRun) {
        if (name != ref->first)
            std::printf("%s / zip -r -1 time ratio: %.3f (budget 0.5)\n", name.c_str(), secs / ref->second);
    }
    return 0;
}
