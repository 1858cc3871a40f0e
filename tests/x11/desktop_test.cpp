// The X11 screen, input and message loop against an Xvfb of the test's own,
// with the Tk window of x_client.py and xdotool as the real counterparts.
#include <gtest/gtest.h>

#include <xcb/xcb.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <fmt/format.h>
#include <future>

#include "desktop/image.h"
#include "platform/x11/clipboard.h"
#include "platform/x11/input.h"
#include "platform/x11/message_loop.h"
#include "platform/x11/screen.h"
#include "x_fixture.h"

namespace wendaro::x11test {
namespace {

using platform::ScreenDims;

// The Tk window: red, 300 x 200 at (300, 200), a text field across its top.
constexpr int kLeft = 300, kTop = 200, kWidth = 300, kHeight = 200;

std::unique_ptr<Child> openWindow(const XServer& server) {
    auto window = std::make_unique<Child>(
        std::vector<std::string>{"python3", WENDARO_X11_CLIENT, "#ff0000",
                                 fmt::format("{}x{}+{}+{}", kWidth, kHeight, kLeft, kTop)},
        server.clientEnvironment(), true);
    EXPECT_TRUE(window->lineWhere([](const std::string& l) { return l == "ready"; }, 20s)) << "the window never came up";
    return window;
}

void moveMouse(const XServer& server, int x, int y) {
    ASSERT_TRUE(server.run({"xdotool", "mousemove", std::to_string(x), std::to_string(y)}));
}

std::pair<int, int> mouseLocation(const XServer& server) {
    auto out = server.run({"xdotool", "getmouselocation"});
    int x = -1, y = -1;
    if (out) std::sscanf(out->c_str(), "x:%d y:%d", &x, &y);
    return {x, y};
}

using Pixel = std::array<int, 3>;
Pixel at(const desktop::RGBAImage& img, int x, int y) {
    const auto* p = img.at(x, y);
    return {p[0], p[1], p[2]};
}
bool near(Pixel a, Pixel b, int tolerance = 40) {
    for (int i = 0; i < 3; ++i)
        if (std::abs(a[i] - b[i]) > tolerance) return false;
    return true;
}
const Pixel kRed{255, 0, 0};

// ------------------------------------------------------------ screen

TEST(X11Screen, SizeCoversTheDesktop) {
    for (const auto& [size, want] : {std::pair{std::string("1920x1080x24"), ScreenDims{1920, 1080}},
                                     std::pair{std::string("1280x720x24"), ScreenDims{1280, 720}}}) {
        XServer server(size);
        ASSERT_FALSE(server.display().empty());
        auto screen = platform::x11::Screen::Open(server.display());
        ASSERT_TRUE(screen) << screen.error().message();
        auto dims = (*screen)->ScreenSize();
        ASSERT_TRUE(dims) << dims.error().message();
        EXPECT_EQ(dims->width, want.width) << size;
        EXPECT_EQ(dims->height, want.height) << size;
    }
}

TEST(X11Screen, CaptureFindsTheWindowAndPaintsThePointer) {
    // With shared memory, and on a server without it (as across machines).
    for (bool shm : {true, false}) {
        XServer server("1920x1080x24", shm ? std::vector<std::string>{} : std::vector<std::string>{"-extension", "MIT-SHM"});
        ASSERT_FALSE(server.display().empty());
        auto screen = platform::x11::Screen::Open(server.display());
        ASSERT_TRUE(screen) << screen.error().message();
        EXPECT_EQ((*screen)->SharedMemory(), shm);
        auto window = openWindow(server);
        const int midX = kLeft + kWidth / 2, midY = kTop + kHeight * 3 / 4;
        moveMouse(server, 1700, 1000);

        struct Case {
            int maxWidth;
            int frameWidth, frameHeight;
        } cases[] = {{1920, 1920, 1080}, {960, 960, 540}, {0, 1440, 810}};
        for (const auto& c : cases) {
            auto frame = (*screen)->CaptureScreenJPEG(c.maxWidth, 90);
            ASSERT_TRUE(frame) << frame.error().message();
            EXPECT_EQ(frame->width, c.frameWidth);
            EXPECT_EQ(frame->height, c.frameHeight);
            EXPECT_EQ(frame->screenWidth, 1920);
            EXPECT_EQ(frame->screenHeight, 1080);
            auto img = desktop::DecodeJPEG(frame->jpeg);
            ASSERT_TRUE(img) << img.error().message();
            ASSERT_EQ(img->width, c.frameWidth);
            const double s = double(c.frameWidth) / 1920;
            auto scaled = [&](int v) { return static_cast<int>(v * s); };
            EXPECT_TRUE(near(at(*img, scaled(midX), scaled(midY)), kRed)) << "inside the window, shm " << shm;
            EXPECT_TRUE(near(at(*img, scaled(kLeft + 10), scaled(kTop + kHeight - 10)), kRed)) << "its lower left";
            EXPECT_FALSE(near(at(*img, scaled(kLeft - 20), scaled(midY)), kRed)) << "left of it";
            EXPECT_FALSE(near(at(*img, scaled(midX), scaled(kTop + kHeight + 20)), kRed)) << "below it";
        }

        // Over the window the pointer shows: pixels near it are no longer
        // red, where they were with the pointer elsewhere.
        auto nonRedAround = [&](int x, int y) {
            auto frame = (*screen)->CaptureScreenJPEG(1920, 95);
            EXPECT_TRUE(frame);
            auto img = desktop::DecodeJPEG(frame->jpeg);
            EXPECT_TRUE(img);
            int count = 0;
            for (int dy = -8; dy <= 8; ++dy)
                for (int dx = -8; dx <= 8; ++dx) count += !near(at(*img, x + dx, y + dy), kRed, 60);
            return count;
        };
        EXPECT_EQ(nonRedAround(midX, midY), 0) << "pointer away, shm " << shm;
        moveMouse(server, midX, midY);
        EXPECT_GT(nonRedAround(midX, midY), 10) << "pointer over the window, shm " << shm;
    }
}

// ------------------------------------------------------------ input

class X11Input : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(server.display().empty());
        auto in = platform::x11::Input::Open(server.display());
        ASSERT_TRUE(in) << in.error().message();
        input = std::move(*in);
    }
    Status inject(desktop::InputEvent e) { return input->InjectInput(e); }

    // The keyboard map as a client sees it.
    std::vector<xcb_keysym_t> keyboardMap() {
        xcb_connection_t* c = xcb_connect(server.display().c_str(), nullptr);
        const xcb_setup_t* setup = xcb_get_setup(c);
        auto* reply = xcb_get_keyboard_mapping_reply(
            c, xcb_get_keyboard_mapping(c, setup->min_keycode, setup->max_keycode - setup->min_keycode + 1), nullptr);
        std::vector<xcb_keysym_t> map;
        if (reply) {
            const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(reply);
            map.assign(syms, syms + xcb_get_keyboard_mapping_keysyms_length(reply));
        }
        std::free(reply);
        xcb_disconnect(c);
        return map;
    }

    XServer server;
    std::unique_ptr<platform::x11::Input> input;
};

TEST_F(X11Input, PointerMovesLandWhereXdotoolSeesThem) {
    struct Case {
        desktop::InputEvent event;
        std::pair<int, int> want;
    } cases[] = {
        {{.Type = "move", .X = 0.25, .Y = 0.5}, {480, 540}},
        {{.Type = "rel_move", .DX = 10, .DY = -20}, {490, 520}},
        {{.Type = "move", .X = 1, .Y = 1}, {1919, 1079}},
        {{.Type = "move", .X = 0, .Y = 0}, {0, 0}},
        {{.Type = "click", .X = 0.5, .Y = 0.5}, {960, 540}},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(inject(c.event)) << c.event.Type;
        EXPECT_EQ(mouseLocation(server), c.want) << c.event.Type << " " << c.event.X << "," << c.event.Y;
    }
}

TEST_F(X11Input, TheWindowReceivesButtonsTextAndKeys) {
    auto window = openWindow(server);
    const double x = (kLeft + 150) / 1919.0, y = (kTop + 150) / 1079.0;
    const std::string at = fmt::format(" {} {}", kLeft + 150, kTop + 150);
    struct ButtonCase {
        desktop::InputEvent event;
        std::vector<std::string> lines;
    } buttons[] = {
        {{.Type = "click", .X = x, .Y = y}, {"button 1" + at}},
        {{.Type = "click", .X = x, .Y = y, .Button = "right"}, {"button 3" + at}},
        {{.Type = "mouse_down", .Button = "middle"}, {"button 2" + at}},
        {{.Type = "mouse_up", .Button = "middle"}, {}},
        {{.Type = "wheel", .Delta = 120}, {"button 4" + at}},
        {{.Type = "wheel", .Delta = -240}, {"button 5" + at, "button 5" + at}},
    };
    for (const auto& c : buttons) {
        ASSERT_TRUE(inject(c.event)) << c.event.Type;
        for (const auto& want : c.lines)
            EXPECT_TRUE(window->lineWhere([&](const std::string& l) { return l.starts_with("button"); }) == want)
                << c.event.Type << " " << c.event.Button;
    }

    // Focus went back to the field with the first click; typing fills it.
    const auto before = keyboardMap();
    const std::string text = "Hi, 你好 Ünïcode!";
    ASSERT_TRUE(inject({.Type = "text", .Text = text}));
    EXPECT_TRUE(window->lineWhere([&](const std::string& l) { return l == "text \"Hi, \\u4f60\\u597d \\u00dcn\\u00efcode!\""; }))
        << "the field never showed the text";
    EXPECT_EQ(keyboardMap(), before) << "borrowed keycodes are given back";

    // Keys and combinations, as the field sees them (state: Shift 1, Control 4).
    struct KeyCase {
        desktop::InputEvent event;
        std::string line;
    } keys[] = {
        {{.Type = "key", .Key = "enter"}, "key Return 0"},
        {{.Type = "key", .Key = "F5"}, "key F5 0"},
        {{.Type = "combo", .Keys = {"ctrl", "shift", "x"}}, "key X 5"},
        {{.Type = "combo", .Keys = {"ctrl", "a"}}, "key a 4"},
    };
    for (const auto& c : keys) {
        ASSERT_TRUE(inject(c.event)) << c.line;
        EXPECT_TRUE(window->lineWhere([&](const std::string& l) { return l == c.line; })) << c.line;
    }
    EXPECT_EQ(keyboardMap(), before);
}

TEST_F(X11Input, RefusalsKeepTheirMessages) {
    struct Case {
        desktop::InputEvent event;
        std::string message;
    } cases[] = {
        {{.Type = ""}, "缺少输入类型 type"},
        {{.Type = "text"}, "text 事件内容为空"},
        {{.Type = "key", .Key = "nokey"}, "不支持的按键: \"nokey\""},
        {{.Type = "wheel"}, "滚轮增量 delta 不能为 0"},
        {{.Type = "text", .Text = "a\x01"}, "SendInput 失败 (2/4): no X key types U+0001"},
    };
    for (const auto& c : cases) {
        auto st = inject(c.event);
        ASSERT_FALSE(st) << c.message;
        EXPECT_EQ(st.error().message(), c.message);
    }
    auto missing = platform::x11::Input::Open(":4095");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().is(ErrorKind::notFound));
}

// ------------------------------------------------------------ message loop

TEST(X11MessageLoop, EveryClipboardChangeIsReportedUntilQuit) {
    XServer server;
    ASSERT_FALSE(server.display().empty());
    std::atomic<int> changes{0};
    platform::LoopCallbacks callbacks;
    callbacks.onClipboard = [&] { ++changes; };
    std::promise<std::shared_ptr<platform::MessageLoop>> ready;
    Status result;
    std::thread loop([&] {
        result = platform::x11::runMessageLoop(server.display(), "", callbacks,
                                               [&](std::shared_ptr<platform::MessageLoop> l) { ready.set_value(l); });
    });
    auto handle = ready.get_future().get();

    auto clipboard = platform::x11::Clipboard::Open(server.display());
    ASSERT_TRUE(clipboard);
    ASSERT_TRUE((*clipboard)->WriteText("ours"));
    EXPECT_TRUE(eventually([&] { return changes == 1; })) << "our own write is reported";
    Child xclip({"xclip", "-quiet", "-selection", "clipboard", "-i"}, server.clientEnvironment());
    xclip.feed("theirs");
    EXPECT_TRUE(eventually([&] { return changes == 2; })) << "another client's copy is reported";

    handle->Quit();
    loop.join();
    EXPECT_TRUE(result) << result.error().message();
    handle->Quit();  // after the end: nothing happens

    // The server going away ends the loop with an error.
    std::promise<void> started;
    std::thread lost([&] {
        result = platform::x11::runMessageLoop(server.display(), "", callbacks,
                                               [&](std::shared_ptr<platform::MessageLoop>) { started.set_value(); });
    });
    started.get_future().wait();
    clipboard->reset();
    server.stop();
    lost.join();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "X connection lost");

    auto none = platform::x11::runMessageLoop(":4095", "", callbacks, nullptr);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message(), "cannot open display \":4095\": socket, pipe or stream error");
}

}  // namespace
}  // namespace wendaro::x11test
