// Screen frames on the headless 1920 x 1080 desktop:
// - one 1440-wide frame at quality 72 (capture, scale, encode) against
//   TurboJPEG's own encode of the same picture, with a reused handle and
//   output buffer, as the reference;
// - the frame rate one motion-JPEG stream (30 fps asked, 1440 wide, quality
//   72) sustains from a real HTTP server on loopback whose threads are pinned
//   to one core, read by a consumer pinned to another, with the server
//   core's busy share.
#include <benchmark/benchmark.h>
#include <pthread.h>
#include <sched.h>
#include <turbojpeg.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <thread>

#include "desktop/image.h"
#include "net/http.h"
#include "node/node.h"
#include "platform/headless/desktop.h"
#include "platform/system.h"
#include "proto/peer_api.h"

namespace {

using namespace wendaro;

constexpr int kWidth = 1440;
constexpr int kQuality = 72;

// A private headless desktop with the default 1920 x 1080 synthetic screen.
const std::filesystem::path& benchDir() {
    static const auto dir = std::filesystem::temp_directory_path() / ("wendaro-screen-bench-" + std::to_string(::getpid()));
    return dir;
}

const std::shared_ptr<platform::headless::HeadlessDesktop>& benchDesktop() {
    static const auto desktop =
        std::make_shared<platform::headless::HeadlessDesktop>(platform::headless::Options{.dir = benchDir().string()});
    return desktop;
}

void BM_CaptureScreenJPEG(benchmark::State& state) {
    std::size_t bytes = 0;
    for (auto _ : state) {
        auto f = benchDesktop()->CaptureScreenJPEG(kWidth, kQuality);
        if (!f) {
            state.SkipWithError(f.error().message().c_str());
            return;
        }
        bytes = f->jpeg.size();
        benchmark::DoNotOptimize(f->jpeg.data());
    }
    state.counters["jpeg_kb"] = double(bytes) / 1024;
}

// The reference: the pixels of a captured frame, encoded by TurboJPEG alone.
void BM_TurboJPEGEncodeSameFrame(benchmark::State& state) {
    auto frame = benchDesktop()->CaptureScreenJPEG(kWidth, kQuality);
    if (!frame) {
        state.SkipWithError(frame.error().message().c_str());
        return;
    }
    auto img = desktop::DecodeJPEG(frame->jpeg);
    if (!img) {
        state.SkipWithError(img.error().message().c_str());
        return;
    }
    tjhandle tj = tjInitCompress();
    unsigned long capacity = tjBufSize(img->width, img->height, TJSAMP_444);
    auto* out = tjAlloc(static_cast<int>(capacity));
    unsigned long size = 0;
    for (auto _ : state) {
        size = capacity;
        if (tjCompress2(tj, img->pix.data(), img->width, static_cast<int>(img->stride), img->height, TJPF_RGBX, &out,
                        &size, TJSAMP_420, kQuality, TJFLAG_NOREALLOC) != 0) {
            state.SkipWithError(tjGetErrorStr2(tj));
            break;
        }
        benchmark::DoNotOptimize(out);
    }
    state.counters["jpeg_kb"] = double(size) / 1024;
    tjFree(out);
    tjDestroy(tj);
}

bool pinTo(int cpu) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    return pthread_setaffinity_np(pthread_self(), sizeof set, &set) == 0;
}

double cpuSeconds(clockid_t clock) {
    timespec ts{};
    clock_gettime(clock, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// One stream for the benchmark's run time; frames per second as the counter.
void BM_StreamFPS(benchmark::State& state) {
    if (std::thread::hardware_concurrency() < 2) {
        state.SkipWithError("needs two cores");
        return;
    }
    node::NodeOptions cfg;
    auto dataDir = benchDir() / "node";
    cfg.dataDir = dataDir.string();
    cfg.settings.recvDir = (dataDir / "recv").string();
    cfg.settings.token = "tok";
    cfg.desktop = platform::wholeDesktop(benchDesktop());
    cfg.system = platform::NewSystem();
    auto peer = node::Node::NewNode(std::move(cfg));
    auto listener = net::Listener::listen("127.0.0.1:0");
    if (!listener) {
        state.SkipWithError(listener.error().message().c_str());
        return;
    }
    std::string url = "http://" + listener->address() + proto::kPeerScreenStream.path + "?fps=30&w=1440&q=72";
    net::Server server(peer->Handler());
    // The server's threads (acceptor, connection, watcher) inherit core 0.
    std::thread serving;
    {
        std::thread([&] {
            pinTo(0);
            serving = std::thread([&, l = std::move(*listener)]() mutable { (void)server.serve(std::move(l)); });
        }).join();
    }
    pinTo(1);

    net::Client client;
    std::int64_t frames = 0;
    double wall = 0, serverCPU = 0;
    for (auto _ : state) {
        auto ctx = Context::withTimeout(Context::background(), std::chrono::seconds(60));
        net::ClientRequest req;
        req.url = url;
        req.headers.set("X-Sync-Token", "tok");
        auto resp = client.send(ctx, std::move(req));
        if (!resp || resp->status != 200) {
            state.SkipWithError("stream request failed");
            break;
        }
        std::vector<char> buf(1 << 20);
        std::string window;
        auto start = Clock::now();
        double cpu0 = cpuSeconds(CLOCK_PROCESS_CPUTIME_ID) - cpuSeconds(CLOCK_THREAD_CPUTIME_ID);
        // Counts part headers for five seconds.
        while (Clock::now() - start < std::chrono::seconds(5)) {
            auto n = resp->body->read(buf.data(), buf.size());
            if (!n || *n == 0) break;
            window.append(buf.data(), *n);
            for (std::size_t pos = 0; (pos = window.find("--frame\r\n", pos)) != std::string::npos; pos += 9) ++frames;
            window.erase(0, window.size() > 8 ? window.size() - 8 : 0);
        }
        wall += std::chrono::duration<double>(Clock::now() - start).count();
        serverCPU += cpuSeconds(CLOCK_PROCESS_CPUTIME_ID) - cpuSeconds(CLOCK_THREAD_CPUTIME_ID) - cpu0;
        ctx->cancel();
    }
    state.counters["fps"] = double(frames) / wall;
    state.counters["server_core_busy"] = serverCPU / wall;
    (void)server.shutdown(Clock::now() + std::chrono::seconds(2));
    serving.join();
}

BENCHMARK(BM_CaptureScreenJPEG)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_TurboJPEGEncodeSameFrame)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_StreamFPS)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
