// The headless screen. Captures are built at the frame size directly: the
// still background of a frame size is made once, and each pooled frame keeps
// a copy of it; a capture draws only the moving box and the cursor, encodes,
// and copies the background back over the few rectangles it drew. So a
// capture costs little more than the JPEG encoder itself.
#include "platform/headless/screen.h"

#include <sys/stat.h>
#include <turbojpeg.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "core/files.h"
#include "desktop/image.h"
#include "desktop/screen.h"
#include "platform/headless/pointer.h"

namespace wendaro::platform::headless {

namespace {

struct ImageSource {
    std::string path;
    long long mtime = 0;
    long long size = 0;
    std::shared_ptr<const desktop::RGBAImage> image;
};

// The last decoded screen image, decoded again only when the file changes.
class ImageCache {
public:
    Result<ImageSource> get(const std::string& path) {
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0) return fail(pathError("stat", path, errno));
        long long mtime = static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
        std::lock_guard lock(mu_);
        if (cached_.image && cached_.path == path && cached_.mtime == mtime && cached_.size == st.st_size)
            return cached_;
        auto bytes = readFile(path);
        if (!bytes) return fail(bytes.error());
        auto image = desktop::DecodeJPEG(*bytes);
        if (!image) return fail(image.error().wrap("decode " + path));
        cached_ = {path, mtime, static_cast<long long>(st.st_size),
                   std::make_shared<const desktop::RGBAImage>(std::move(*image))};
        return cached_;
    }

private:
    std::mutex mu_;
    ImageSource cached_;
};

// What the screen shows right now.
struct Source {
    std::string key;  // names the picture; frames of equal key and size share a background
    int width = 0;
    int height = 0;
    std::shared_ptr<const desktop::RGBAImage> image;  // null: the synthetic picture
};

struct Rect {
    int x = 0, y = 0, w = 0, h = 0;
};

// Clips r to a w x h frame.
Rect clip(Rect r, int w, int h) {
    int x0 = std::max(r.x, 0), y0 = std::max(r.y, 0);
    int x1 = std::min(r.x + r.w, w), y1 = std::min(r.y + r.h, h);
    if (x1 <= x0 || y1 <= y0) return {};
    return {x0, y0, x1 - x0, y1 - y0};
}

// The synthetic background at frame size: colour gradients in mid tones (so
// the white and black cursor stands out) and a grid every 120 screen pixels.
void drawSynthetic(desktop::RGBAImage& img, int screenW, int screenH) {
    int fw = img.width, fh = img.height;
    std::vector<std::uint8_t> red(static_cast<std::size_t>(fw));
    std::vector<bool> vline(static_cast<std::size_t>(fw));
    for (int x = 0; x < fw; ++x) {
        red[static_cast<std::size_t>(x)] = static_cast<std::uint8_t>(40 + 160 * x / std::max(fw - 1, 1));
        long long sx0 = static_cast<long long>(x) * screenW / fw, sx1 = static_cast<long long>(x + 1) * screenW / fw;
        vline[static_cast<std::size_t>(x)] = sx0 / 120 != sx1 / 120 || x == 0;
    }
    for (int y = 0; y < fh; ++y) {
        long long sy0 = static_cast<long long>(y) * screenH / fh, sy1 = static_cast<long long>(y + 1) * screenH / fh;
        bool hline = sy0 / 120 != sy1 / 120 || y == 0;
        auto green = static_cast<std::uint8_t>(40 + 140 * y / std::max(fh - 1, 1));
        std::uint8_t* p = img.at(0, y);
        for (int x = 0; x < fw; ++x, p += 4) {
            bool line = hline || vline[static_cast<std::size_t>(x)];
            p[0] = line ? 30 : red[static_cast<std::size_t>(x)];
            p[1] = line ? 30 : green;
            p[2] = line ? 60 : 110;
            p[3] = 255;
        }
    }
}

// The screen image scaled to the frame by dropping pixels, as a stretched
// screen copy does.
void drawScaledImage(desktop::RGBAImage& img, const desktop::RGBAImage& src) {
    std::vector<int> sx(static_cast<std::size_t>(img.width));
    for (int x = 0; x < img.width; ++x)
        sx[static_cast<std::size_t>(x)] = static_cast<int>(static_cast<long long>(x) * src.width / img.width);
    for (int y = 0; y < img.height; ++y) {
        const std::uint8_t* row = src.at(0, static_cast<int>(static_cast<long long>(y) * src.height / img.height));
        auto* out = reinterpret_cast<std::uint32_t*>(img.at(0, y));
        for (int x = 0; x < img.width; ++x)
            std::memcpy(&out[x], row + static_cast<std::size_t>(sx[static_cast<std::size_t>(x)]) * 4, 4);
    }
}

void fillRect(desktop::RGBAImage& img, Rect r, std::array<std::uint8_t, 4> colour) {
    for (int y = r.y; y < r.y + r.h; ++y) {
        std::uint8_t* p = img.at(r.x, y);
        for (int x = 0; x < r.w; ++x, p += 4) std::memcpy(p, colour.data(), 4);
    }
}

// The standard arrow in a 32 x 32 cursor cell, hot spot at its tip (0, 0):
// 'B' black outline, 'W' white body, anything else transparent.
constexpr int kCursorCell = 32;
constexpr std::array<std::string_view, 19> kArrow = {
    "B",           "BB",          "BWB",         "BWWB",         "BWWWB",        "BWWWWB",      "BWWWWWB",
    "BWWWWWWB",    "BWWWWWWWB",   "BWWWWWWWWB",  "BWWWWWWWWWB",  "BWWWWWWBBBBB", "BWWWBWWB",    "BWWBBWWB",
    "BWB..BWWB",   "BB...BWWB",   "B.....BWWB",  "......BWWB",   ".......BB",
};

// Draws the arrow into the placement rectangle, scaled by dropping pixels.
// Returns the rectangle it touched.
Rect drawCursor(desktop::RGBAImage& img, const desktop::CursorRect& place) {
    Rect area = clip({place.x, place.y, place.width, place.height}, img.width, img.height);
    for (int y = area.y; y < area.y + area.h; ++y) {
        int cy = (y - place.y) * kCursorCell / place.height;
        if (cy >= static_cast<int>(kArrow.size())) break;
        std::string_view row = kArrow[static_cast<std::size_t>(cy)];
        std::uint8_t* p = img.at(area.x, y);
        for (int x = area.x; x < area.x + area.w; ++x, p += 4) {
            auto cx = static_cast<std::size_t>((x - place.x) * kCursorCell / place.width);
            char c = cx < row.size() ? row[cx] : '.';
            if (c == 'B') p[0] = p[1] = p[2] = 0;
            else if (c == 'W') p[0] = p[1] = p[2] = 255;
        }
    }
    return area;
}

// A frame of one size and source: its pixels (the background plus whatever the
// current capture drew), the rectangles drawn, and its own encoder with an
// output buffer large enough for any quality.
struct Frame {
    std::string key;
    std::shared_ptr<const desktop::RGBAImage> background;
    desktop::RGBAImage pix;
    std::vector<Rect> drawn;
    tjhandle encoder = nullptr;
    unsigned char* out = nullptr;
    unsigned long outCapacity = 0;

    ~Frame() {
        if (out) tjFree(out);
        if (encoder) tjDestroy(encoder);
    }
    void restore() {
        for (const Rect& r : drawn)
            for (int y = r.y; y < r.y + r.h; ++y)
                std::memcpy(pix.at(r.x, y), background->at(r.x, y), static_cast<std::size_t>(r.w) * 4);
        drawn.clear();
    }
};

// Backgrounds and idle frames of the sizes in use. Thread-safe; a stream
// keeps using the same frame, and concurrent captures each get their own.
class FramePool {
public:
    Result<std::unique_ptr<Frame>> take(const Source& src, int fw, int fh) {
        std::string key = src.key + ":" + std::to_string(fw) + "x" + std::to_string(fh);
        std::shared_ptr<const desktop::RGBAImage> bg;
        {
            std::lock_guard lock(mu_);
            for (auto it = idle_.begin(); it != idle_.end(); ++it) {
                if ((*it)->key == key) {
                    auto f = std::move(*it);
                    idle_.erase(it);
                    return f;
                }
            }
            for (const auto& [k, b] : backgrounds_)
                if (k == key) bg = b;
        }
        if (!bg) {
            auto made = std::make_shared<desktop::RGBAImage>(desktop::RGBAImage::make(fw, fh));
            if (src.image) drawScaledImage(*made, *src.image);
            else drawSynthetic(*made, src.width, src.height);
            bg = made;
            std::lock_guard lock(mu_);
            backgrounds_.insert(backgrounds_.begin(), {key, bg});
            if (backgrounds_.size() > kKeep) backgrounds_.resize(kKeep);
        }
        auto f = std::make_unique<Frame>();
        f->key = key;
        f->background = bg;
        f->pix = *bg;
        f->encoder = tjInitCompress();
        if (!f->encoder) return fail(std::string("tjInitCompress: ") + tjGetErrorStr());
        f->outCapacity = tjBufSize(fw, fh, TJSAMP_444);
        f->out = tjAlloc(static_cast<int>(f->outCapacity));
        if (!f->out) return fail("tjAlloc: out of memory");
        return f;
    }

    void give(std::unique_ptr<Frame> f) {
        f->restore();
        std::lock_guard lock(mu_);
        // Frames of sizes no longer asked for make way for the current ones.
        idle_.insert(idle_.begin(), std::move(f));
        if (idle_.size() > kKeep) idle_.resize(kKeep);
    }

private:
    static constexpr std::size_t kKeep = 4;
    std::mutex mu_;
    std::vector<std::pair<std::string, std::shared_ptr<const desktop::RGBAImage>>> backgrounds_;
    std::vector<std::unique_ptr<Frame>> idle_;
};

// The sweeping box of the synthetic picture: across the screen and back every
// eight seconds, in the band between 80 % and 90 % of the height.
Rect movingBox(int screenW, int screenH, int fw, int fh) {
    using namespace std::chrono;
    auto ms = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count() % 8000;
    double phase = ms < 4000 ? ms / 4000.0 : (8000 - ms) / 4000.0;
    int boxW = std::max(screenW / 8, 1), boxH = std::max(screenH / 10, 1);
    int sx = static_cast<int>(phase * (screenW - boxW)), sy = screenH * 8 / 10;
    double scaleX = static_cast<double>(fw) / screenW, scaleY = static_cast<double>(fh) / screenH;
    return clip({static_cast<int>(sx * scaleX), static_cast<int>(sy * scaleY), std::max(1, static_cast<int>(boxW * scaleX)),
                 std::max(1, static_cast<int>(boxH * scaleY))},
                fw, fh);
}

}  // namespace

struct Screen::State {
    State(std::string d, Result<ScreenDims> s, std::string i)
        : dir(std::move(d)), size(std::move(s)), image(std::move(i)) {}

    std::string dir;
    Result<ScreenDims> size;
    std::string image;
    ImageCache images;
    FramePool frames;

    Result<Source> source() {
        if (!image.empty()) {
            auto img = images.get(image);
            if (!img) return fail(img.error());
            return Source{"image:" + img->path + ":" + std::to_string(img->mtime) + ":" + std::to_string(img->size),
                          img->image->width, img->image->height, img->image};
        }
        if (!size) return fail(size.error());
        return Source{"synthetic", size->width, size->height, nullptr};
    }
};

Screen::Screen(std::string dir, Result<ScreenDims> size, std::string image)
    : state_(std::make_unique<State>(std::move(dir), std::move(size), std::move(image))) {}

Screen::~Screen() = default;

Result<ScreenDims> Screen::size() {
    auto src = state_->source();
    if (!src) return fail(src.error());
    return ScreenDims{src->width, src->height};
}

Result<ScreenFrame> Screen::capture(int maxWidth, int quality) {
    auto src = state_->source();
    if (!src) return fail(src.error().wrap("无法获取屏幕分辨率"));
    auto size = desktop::ScaleScreenSize(src->width, src->height, maxWidth);
    int q = desktop::captureQuality(quality);
    FramePool& pool = state_->frames;
    auto frame = pool.take(*src, size.width, size.height);
    if (!frame) return fail(frame.error());
    Frame& f = **frame;

    if (!src->image) {
        Rect box = movingBox(src->width, src->height, size.width, size.height);
        fillRect(f.pix, box, {210, 60, 50, 255});
        f.drawn.push_back(box);
    }
    Point at = readPointer(state_->dir, src->width, src->height);
    auto place = desktop::CursorPlacement(at.x, at.y, 0, 0, kCursorCell, kCursorCell, src->width, src->height,
                                          size.width, size.height);
    if (place.width > 0 && place.height > 0) f.drawn.push_back(drawCursor(f.pix, place));

    unsigned char* out = f.out;
    unsigned long outSize = f.outCapacity;
    int rc = tjCompress2(f.encoder, f.pix.pix.data(), size.width, static_cast<int>(f.pix.stride), size.height,
                         TJPF_RGBX, &out, &outSize, TJSAMP_420, q, TJFLAG_NOREALLOC);
    if (rc != 0) {
        std::string why = tjGetErrorStr2(f.encoder);
        pool.give(std::move(*frame));
        return fail("jpeg encode: " + why);
    }
    ScreenFrame result{std::string(reinterpret_cast<const char*>(out), outSize), size.width, size.height,
                       src->width, src->height};
    pool.give(std::move(*frame));
    return result;
}

}  // namespace wendaro::platform::headless
