#include "desktop/screen.h"

#include <gtest/gtest.h>

#include <array>
#include <thread>
#include <vector>

namespace wendaro::desktop {
namespace {

TEST(Screen, ScaleScreenSize) {
    struct Case {
        int w, h, max;
        FrameSize want;
    };
    for (const auto& c : std::vector<Case>{{1920, 1080, 0, {1440, 810}},
                                           {1920, 1080, -1, {1440, 810}},
                                           {1920, 1080, 1280, {1280, 720}},
                                           {1920, 1080, 1920, {1920, 1080}},
                                           {1920, 1080, 4000, {1920, 1080}},
                                           {1280, 1024, 0, {1280, 1024}},
                                           {0, 1080, 800, {0, 0}},
                                           {1920, -1, 800, {0, 0}},
                                           {3, 1, 2, {2, 1}},
                                           {1000, 1, 10, {10, 1}},
                                           {4, 3, 2, {2, 2}}})  // 1.5 rounds away from zero
        EXPECT_EQ(ScaleScreenSize(c.w, c.h, c.max), c.want) << c.w << "x" << c.h << " max " << c.max;
}

TEST(Screen, CursorPlacement) {
    struct Case {
        int cx, cy, hx, hy, cw, ch, sw, sh, fw, fh;
        CursorRect want;
    };
    for (const auto& c : std::vector<Case>{
             {960, 540, 0, 0, 32, 32, 1920, 1080, 960, 540, {480, 270, 16, 16}},
             {960, 540, 0, 0, 32, 32, 1920, 1080, 1920, 1080, {960, 540, 32, 32}},
             {100, 100, 11, 11, 32, 32, 200, 200, 100, 100, {50 - 6, 50 - 6, 16, 16}},  // N(5.5) = 6
             {5, 5, 0, 0, 1, 1, 1000, 1000, 100, 100, {1, 1, 1, 1}},                    // never below 1 x 1
             {0, 0, 4, 4, 32, 32, 1920, 1080, 1440, 810, {0 - 3, 0 - 3, 24, 24}},
             {10, 10, 0, 0, 0, 32, 1920, 1080, 960, 540, {}},
             {10, 10, 0, 0, 32, 32, 0, 1080, 960, 540, {}},
             {10, 10, 0, 0, 32, 32, 1920, 1080, 960, 0, {}},
         })
        EXPECT_EQ(CursorPlacement(c.cx, c.cy, c.hx, c.hy, c.cw, c.ch, c.sw, c.sh, c.fw, c.fh), c.want)
            << c.cx << "," << c.cy << " hot " << c.hx << " frame " << c.fw << "x" << c.fh;
}

TEST(Screen, PaintCursor) {
    // 2 x 2 cursor: opaque red, transparent, half-transparent white
    // (premultiplied), opaque black.
    const std::uint32_t cursor[4] = {0xFFFF0000, 0x00000000, 0x80808080, 0xFF000000};
    auto grey = [] {
        RGBAImage f = RGBAImage::make(4, 4);
        for (auto& b : f.pix) b = 100;
        return f;
    };
    using Pixel = std::array<std::uint8_t, 3>;
    auto at = [](const RGBAImage& f, int x, int y) { return Pixel{f.at(x, y)[0], f.at(x, y)[1], f.at(x, y)[2]}; };
    const Pixel red{255, 0, 0}, under{100, 100, 100}, half{178, 178, 178}, black{0, 0, 0};

    // The frame after painting, row by row: r red, . grey, h half white
    // over grey, b black.
    struct Case {
        const char* name;
        CursorRect rect;
        const char* want;
    } cases[] = {
        {"unscaled", {1, 1, 2, 2}, "...."
                                   ".r.."
                                   ".hb."
                                   "...."},
        {"scaled up", {0, 0, 4, 4}, "rr.."
                                    "rr.."
                                    "hhbb"
                                    "hhbb"},
        {"clipped at the top left", {-1, -1, 2, 2}, "b..."
                                                    "...."
                                                    "...."
                                                    "...."},
        {"clipped at the bottom right", {3, 3, 2, 2}, "...."
                                                      "...."
                                                      "...."
                                                      "...r"},
        {"outside", {4, 0, 2, 2}, "...."
                                  "...."
                                  "...."
                                  "...."},
    };
    for (const auto& c : cases) {
        RGBAImage f = grey();
        PaintCursor(f, c.rect, cursor, 2, 2);
        for (int y = 0; y < 4; ++y)
            for (int x = 0; x < 4; ++x) {
                const char w = c.want[y * 4 + x];
                const Pixel want = w == 'r' ? red : w == 'h' ? half : w == 'b' ? black : under;
                EXPECT_EQ(at(f, x, y), want) << c.name << " at " << x << "," << y;
                EXPECT_EQ(f.at(x, y)[3], 100) << "alpha untouched";
            }
    }
    RGBAImage f = grey();
    PaintCursor(f, {0, 0, 0, 0}, cursor, 2, 2);
    PaintCursor(f, {0, 0, 2, 2}, cursor, 0, 2);
    EXPECT_EQ(f.pix, grey().pix) << "empty rectangles and pictures paint nothing";
}

TEST(Screen, CaptureQuality) {
    struct Case {
        int in, want;
    };
    for (const auto& c : std::vector<Case>{{0, 72}, {-4, 72}, {1, 20}, {10, 20}, {19, 20}, {20, 20}, {72, 72}, {95, 95}, {96, 95}, {100, 95}})
        EXPECT_EQ(captureQuality(c.in), c.want) << c.in;
}

TEST(FrameBufferPool, SizesReuseAndLimits) {
    FrameBufferPool pool;
    FrameBuffer none = pool.get(0);
    EXPECT_EQ(none.size, 0u);
    EXPECT_EQ(none.data, nullptr);

    FrameBuffer small = pool.get(100);
    EXPECT_EQ(small.size, 100u);
    EXPECT_EQ(small.capacity, FrameBufferPool::kFreshCapacity);
    const std::uint8_t* first = small.data.get();
    pool.put(std::move(small));
    EXPECT_EQ(pool.pooled(), 1u);

    // Reused when large enough, with the new length.
    FrameBuffer again = pool.get(1280 * 720 * 4);
    EXPECT_EQ(again.data.get(), first);
    EXPECT_EQ(again.size, 1280u * 720 * 4);
    pool.put(std::move(again));

    // Too small: replaced by one of exactly the size asked for, which is pooled afterwards.
    FrameBuffer big = pool.get(1920 * 1080 * 4);
    EXPECT_EQ(big.capacity, 1920u * 1080 * 4);
    EXPECT_EQ(pool.pooled(), 0u);
    pool.put(std::move(big));
    EXPECT_EQ(pool.get(1920 * 1080 * 4).capacity, 1920u * 1080 * 4);

    // Buffers above 128 MiB (and empty ones) are dropped, not pooled.
    FrameBuffer huge{std::unique_ptr<std::uint8_t[]>(new std::uint8_t[1]), 0, 200000000};
    pool.put(std::move(huge));
    pool.put(FrameBuffer{});
    EXPECT_EQ(pool.pooled(), 0u);
}

TEST(FrameBufferPool, ConcurrentUse) {
    FrameBufferPool pool;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&pool, t] {
            for (int i = 0; i < 200; ++i) {
                FrameBuffer b = pool.get(64 + static_cast<std::size_t>(t));
                b.data[0] = static_cast<std::uint8_t>(t);
                b.data[b.size - 1] = static_cast<std::uint8_t>(i);
                pool.put(std::move(b));
            }
        });
    for (auto& th : threads) th.join();
    EXPECT_GE(pool.pooled(), 1u);
    EXPECT_LE(pool.pooled(), 4u);
}

}  // namespace
}  // namespace wendaro::desktop
