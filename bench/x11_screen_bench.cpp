// Screen frames of the X11 desktop on an Xvfb of the benchmark's own
// (1920 x 1080, a Tk window on it): one 1440-wide frame at quality 72
// (capture, scale, pointer, encode) against the reference of the same work
// done by the libraries alone, xcb_shm_get_image of the whole screen plus
// TurboJPEG's encode of a 1440-wide frame with a reused handle and buffer.
#include <benchmark/benchmark.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <turbojpeg.h>
#include <xcb/shm.h>

#include <fmt/format.h>

#include "desktop/image.h"
#include "platform/x11/screen.h"
#include "x_fixture.h"

namespace {

using namespace wendaro;

constexpr int kWidth = 1440;
constexpr int kQuality = 72;

struct Desk {
    x11test::XServer server;
    std::unique_ptr<x11test::Child> window;
    Desk() {
        window = std::make_unique<x11test::Child>(
            std::vector<std::string>{"python3", WENDARO_X11_CLIENT, "#3a7bd5", "900x600+200+150"},
            server.clientEnvironment());
        (void)window->lineWhere([](const std::string& l) { return l == "ready"; });
    }
};

Desk& desk() {
    static Desk d;
    return d;
}

void BM_X11CaptureScreenJPEG(benchmark::State& state) {
    auto screen = platform::x11::Screen::Open(desk().server.display());
    if (!screen) {
        state.SkipWithError(screen.error().message().c_str());
        return;
    }
    std::size_t bytes = 0;
    for (auto _ : state) {
        auto f = (*screen)->CaptureScreenJPEG(kWidth, kQuality);
        if (!f) {
            state.SkipWithError(f.error().message().c_str());
            return;
        }
        bytes = f->jpeg.size();
        benchmark::DoNotOptimize(f->jpeg.data());
    }
    state.counters["jpeg_kb"] = double(bytes) / 1024;
}

void BM_ShmGetImagePlusTurboJPEG(benchmark::State& state) {
    xcb_connection_t* c = xcb_connect(desk().server.display().c_str(), nullptr);
    const xcb_screen_t* s = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    const std::size_t size = std::size_t{s->width_in_pixels} * s->height_in_pixels * 4;
    const int id = shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
    auto* data = static_cast<std::uint8_t*>(shmat(id, nullptr, 0));
    const xcb_shm_seg_t seg = xcb_generate_id(c);
    free(xcb_request_check(c, xcb_shm_attach_checked(c, seg, id, 0)));
    shmctl(id, IPC_RMID, nullptr);
    // The frame TurboJPEG encodes: the screen scaled once, outside the loop.
    auto getImage = [&] {
        free(xcb_shm_get_image_reply(c,
                                     xcb_shm_get_image(c, s->root, 0, 0, s->width_in_pixels, s->height_in_pixels, ~0u,
                                                       XCB_IMAGE_FORMAT_Z_PIXMAP, seg, 0),
                                     nullptr));
    };
    getImage();
    const desktop::RGBAImage frame = desktop::downscaleNearest(
        desktop::BGRAtoRGBA(data, size, s->width_in_pixels, s->height_in_pixels), kWidth);
    tjhandle tj = tjInitCompress();
    unsigned char* out = tjAlloc(static_cast<int>(tjBufSize(frame.width, frame.height, TJSAMP_420)));
    for (auto _ : state) {
        getImage();
        unsigned long outSize = tjBufSize(frame.width, frame.height, TJSAMP_420);
        tjCompress2(tj, frame.pix.data(), frame.width, static_cast<int>(frame.stride), frame.height, TJPF_RGBA, &out,
                    &outSize, TJSAMP_420, kQuality, TJFLAG_NOREALLOC);
        benchmark::DoNotOptimize(out);
    }
    tjFree(out);
    tjDestroy(tj);
    xcb_shm_detach(c, seg);
    shmdt(data);
    xcb_disconnect(c);
}

BENCHMARK(BM_X11CaptureScreenJPEG)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ShmGetImagePlusTurboJPEG)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
