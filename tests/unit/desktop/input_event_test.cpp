#include "desktop/input_event.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace wendaro::desktop {
namespace {

InputEvent ev(std::string type) {
    InputEvent e;
    e.Type = std::move(type);
    return e;
}

// An event from JSON text, as a request body brings it.
Result<InputEvent> parseEvent(std::string_view text) {
    auto value = json::parse(text);
    if (!value) return fail(value.error());
    InputEvent e;
    if (auto st = fromJSON(*value, e); !st) return fail(st.error());
    return e;
}

TEST(InputEvent, Validate) {
    struct Case {
        const char* name;
        InputEvent e;
        std::string error;  // empty: valid
    };
    auto with = [](std::string type, auto&& set) {
        InputEvent e = ev(std::move(type));
        set(e);
        return e;
    };
    const std::vector<Case> cases = {
        {"no type", ev(""), "缺少输入类型 type"},
        {"move", ev("move"), ""},
        {"rel_move", with("rel_move", [](InputEvent& e) { e.DX = -5; }), ""},
        {"click bare", ev("click"), ""},
        {"button Right with blanks", with("click", [](InputEvent& e) { e.Button = "  Right "; }), ""},
        {"mouse_down middle", with("mouse_down", [](InputEvent& e) { e.Button = "MIDDLE"; }), ""},
        {"short button name", with("mouse_up", [](InputEvent& e) { e.Button = "l"; }), "不支持的鼠标按键: l"},
        {"button shown as sent", with("click", [](InputEvent& e) { e.Button = " Back "; }), "不支持的鼠标按键:  Back "},
        {"type case matters", ev("Click"), "未知输入类型: Click"},
        {"unknown type", ev("scroll"), "未知输入类型: scroll"},
        {"wheel 0", ev("wheel"), "滚轮增量 delta 不能为 0"},
        {"wheel", with("wheel", [](InputEvent& e) { e.Delta = -120; }), ""},
        {"empty text", ev("text"), "text 事件内容为空"},
        {"text", with("text", [](InputEvent& e) { e.Text = "你好"; }), ""},
        {"bad key", with("key", [](InputEvent& e) { e.Key = "foo\"bar"; }), "不支持的按键: \"foo\\\"bar\""},
        {"empty key", ev("key"), "不支持的按键: \"\""},
        {"key", with("key", [](InputEvent& e) { e.Key = "F5"; }), ""},
        {"empty combo", ev("combo"), "combo 事件至少需要一个按键"},
        {"combo bad member", with("combo", [](InputEvent& e) { e.Keys = {"ctrl", "foo", "bar"}; }), "不支持的组合键成员: \"foo\""},
        {"combo", with("combo", [](InputEvent& e) { e.Keys = {"ctrl", "shift", "esc"}; }), ""},
    };
    for (const auto& c : cases) {
        auto st = Validate(c.e);
        if (c.error.empty())
            EXPECT_TRUE(st) << c.name << ": " << st.error().message();
        else {
            ASSERT_FALSE(st) << c.name;
            EXPECT_EQ(st.error().message(), c.error) << c.name;
        }
    }
}

TEST(InputEvent, ParseKeyVK) {
    struct Case {
        std::string name;
        int vk;  // -1: not a key
    };
    for (const auto& c : std::vector<Case>{{"Enter", 0x0D},
                                           {"  VK_ESCAPE ", 0x1B},
                                           {"vk_a", 0x41},
                                           {"Z", 0x5A},
                                           {"7", 0x37},
                                           {"0", 0x30},
                                           {"f1", 0x70},
                                           {"F12", 0x7B},
                                           {"f1x", 0x70},
                                           {"vk_f10", 0x79},
                                           {"pgdn", 0x22},
                                           {"next", 0x22},
                                           {"rwin", 0x5C},
                                           {"option", 0x12},
                                           {"printscreen", 0x2C},
                                           {"numlock", 0x90},
                                           {"f13", -1},
                                           {"f0", -1},
                                           {"fx", -1},
                                           {"f123", -1},
                                           {"vk_", -1},
                                           {"", -1},
                                           {"   ", -1},
                                           {"ab", -1},
                                           {"lshift", -1},
                                           {"é", -1}}) {
        auto vk = ParseKeyVK(c.name);
        if (c.vk < 0)
            EXPECT_FALSE(vk) << c.name;
        else {
            ASSERT_TRUE(vk) << c.name;
            EXPECT_EQ(*vk, c.vk) << c.name;
        }
    }
}

TEST(InputEvent, JSONRoundTripAndLenientRead) {
    InputEvent e;
    e.Type = "combo";
    e.X = 0.25;
    e.Y = 0.75;
    e.DX = -3;
    e.DY = 4;
    e.Button = "right";
    e.Double = true;
    e.Delta = -120;
    e.Text = "a<b>&";
    e.Key = "enter";
    e.Keys = {"ctrl", "c"};
    EXPECT_EQ(json::encode(toJSON(e)),
              R"({"type":"combo","x":0.25,"y":0.75,"dx":-3,"dy":4,"button":"right","double":true,"delta":-120,)"
              R"("text":"a\u003cb\u003e\u0026","key":"enter","keys":["ctrl","c"]})");
    auto back = parseEvent(json::encode(toJSON(e)));
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, e);

    auto lenient = parseEvent(R"({"TYPE":"click","x":1,"extra":[1,2],"keys":null,"Delta":7})");
    ASSERT_TRUE(lenient) << lenient.error().message();
    EXPECT_EQ(lenient->Type, "click");
    EXPECT_EQ(lenient->X, 1.0);
    EXPECT_EQ(lenient->Y, 0.0);
    EXPECT_EQ(lenient->Delta, 7);
    EXPECT_TRUE(lenient->Keys.empty());

    for (const char* bad : {R"({"type":5})", R"({"keys":"ctrl"})", R"({"keys":[1]})", R"({"dx":5000000000})", "[1]", "{"})
        EXPECT_FALSE(parseEvent(bad)) << bad;
}

TEST(InputEvent, PointerArithmetic) {
    EXPECT_FALSE(HasPointerCoords(0, 0));
    EXPECT_TRUE(HasPointerCoords(0.1, 0));
    EXPECT_TRUE(HasPointerCoords(0, 0.1));
    EXPECT_FALSE(HasPointerCoords(-1, -1));

    struct ClampCase {
        double in, want;
    };
    for (const auto& c : std::vector<ClampCase>{{-3, 0}, {0, 0}, {0.5, 0.5}, {1, 1}, {7, 1},
                                                {std::numeric_limits<double>::quiet_NaN(), 0},
                                                {std::numeric_limits<double>::infinity(), 1},
                                                {-std::numeric_limits<double>::infinity(), 0}})
        EXPECT_EQ(Clamp01(c.in), c.want) << c.in;

    struct PointCase {
        int sw, sh, vl, vt, vw, vh;
        double x, y;
        AbsolutePoint want;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    for (const auto& c : std::vector<PointCase>{
             {1920, 1080, 0, 0, 1920, 1080, 1, 1, {65535, 65535}},
             {1920, 1080, 0, 0, 1920, 1080, 0.5, 0.5, {32785, 32798}},
             {1920, 1080, 0, 0, 1920, 1080, -3, nan, {0, 0}},
             {1920, 1080, 0, 0, 0, 0, 1, 1, {65535, 65535}},           // virtual size falls back to the screen
             {1920, 1080, -1920, 0, 3840, 1080, 0, 0, {32776, 0}},     // monitor on the left
             {1920, 1080, 0, 0, 1, 1, 0.5, 0.5, {0, 0}},               // span of 1
             {0, 0, 0, 0, 0, 0, 1, 1, {0, 0}},                         // no screen at all
         })
        EXPECT_EQ(NormalizeDesktopPoint(c.sw, c.sh, c.vl, c.vt, c.vw, c.vh, c.x, c.y), c.want)
            << c.x << "," << c.y << " virtual " << c.vl << " " << c.vw;

    struct AxisCase {
        int pixel, origin, span, want;
    };
    for (const auto& c : std::vector<AxisCase>{{0, 0, 1920, 0}, {1919, 0, 1920, 65535}, {5000, 0, 1920, 65535},
                                               {-10, 0, 1920, 0}, {3, 0, 1, 0}, {3, 0, 0, 0}, {0, -1920, 3840, 32776}})
        EXPECT_EQ(axisAbsolute(c.pixel, c.origin, c.span), c.want) << c.pixel << " " << c.origin << " " << c.span;

    // The way back lands on the pixel it came from, for every pixel of a span.
    for (int span : {1920, 1080, 3840, 7})
        for (int pixel = 0; pixel < span; ++pixel)
            ASSERT_EQ(pixelFromAbsolute(axisAbsolute(pixel, 0, span), 0, span), pixel) << pixel << " of " << span;
    struct BackCase {
        int value, origin, span, want;
    };
    for (const auto& c : std::vector<BackCase>{{0, -1920, 3840, -1920}, {65535, -1920, 3840, 1919}, {5, 7, 1, 7},
                                               {5, 7, 0, 7}})
        EXPECT_EQ(pixelFromAbsolute(c.value, c.origin, c.span), c.want) << c.value << " " << c.origin << " " << c.span;

    EXPECT_EQ(roundHalfAway(2.5), 3);
    EXPECT_EQ(roundHalfAway(-2.5), -3);
    EXPECT_EQ(roundHalfAway(959.5), 960);
}

}  // namespace
}  // namespace wendaro::desktop
