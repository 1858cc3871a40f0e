#include "desktop/input_records.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace wendaro::desktop {
namespace {

using Kind = InputRecord::Kind;

const DesktopMetrics kSingle{1920, 1080, 0, 0, 1920, 1080};

InputRecord mouse(std::int32_t dx, std::int32_t dy, std::uint32_t data, std::uint32_t flags) {
    return InputRecord{.kind = Kind::Mouse, .dx = dx, .dy = dy, .mouseData = data, .flags = flags};
}
InputRecord key(std::uint16_t vk, std::uint32_t flags) { return InputRecord{.kind = Kind::Keyboard, .vk = vk, .flags = flags}; }
InputRecord uni(char16_t unit, std::uint32_t flags) {
    return InputRecord{.kind = Kind::Keyboard, .scan = static_cast<std::uint16_t>(unit), .flags = flags};
}

InputEvent make(std::string type, double x = 0, double y = 0) {
    InputEvent e;
    e.Type = std::move(type);
    e.X = x;
    e.Y = y;
    return e;
}

TEST(InputRecords, BatchPerEventType) {
    struct Case {
        const char* name;
        InputEvent e;
        std::vector<InputRecord> want;
    };
    const InputRecord centre = mouse(32785, 32798, 0, 0xC001);
    InputEvent dbl = make("click", 0.5, 0.5);
    dbl.Double = true;
    InputEvent right = make("mouse_down");
    right.Button = " Right";
    InputEvent middleUp = make("mouse_up", 0.5, 0.5);
    middleUp.Button = "middle";
    InputEvent rel = make("rel_move");
    rel.DX = -7, rel.DY = 9;
    InputEvent wheel = make("wheel");
    wheel.Delta = -120;
    InputEvent wheelAt = make("wheel", 0.5, 0.5);
    wheelAt.Delta = 240;
    InputEvent del = make("key");
    del.Key = "delete";
    InputEvent a = make("key");
    a.Key = "a";
    InputEvent combo = make("combo");
    combo.Keys = {"ctrl", "shift", "esc"};
    InputEvent comboExt = make("combo");
    comboExt.Keys = {"win", "up"};
    InputEvent text = make("text");
    text.Text = "a😀";  // U+1F600: surrogates D83D DE00
    const std::vector<Case> cases = {
        {"move to origin", make("move"), {mouse(0, 0, 0, 0xC001)}},
        {"move", make("move", 0.5, 0.5), {centre}},
        {"move clamps", make("move", 2, -1), {mouse(65535, 0, 0, 0xC001)}},
        {"rel_move", rel, {mouse(-7, 9, 0, 0x0001)}},
        {"click without position", make("click"), {mouse(0, 0, 0, 0x0002), mouse(0, 0, 0, 0x0004)}},
        {"double click", dbl,
         {centre, mouse(0, 0, 0, 0x0002), mouse(0, 0, 0, 0x0004), mouse(0, 0, 0, 0x0002), mouse(0, 0, 0, 0x0004)}},
        {"right down", right, {mouse(0, 0, 0, 0x0008)}},
        {"middle up at", middleUp, {centre, mouse(0, 0, 0, 0x0040)}},
        {"wheel", wheel, {mouse(0, 0, 0xFFFFFF88u, 0x0800)}},
        {"wheel at", wheelAt, {centre, mouse(0, 0, 240, 0x0800)}},
        {"extended key", del, {key(0x2E, 0x0001), key(0x2E, 0x0003)}},
        {"plain key", a, {key(0x41, 0), key(0x41, 0x0002)}},
        {"combo", combo,
         {key(0x11, 0), key(0x10, 0), key(0x1B, 0), key(0x1B, 2), key(0x10, 2), key(0x11, 2)}},
        {"combo extended", comboExt, {key(0x5B, 1), key(0x26, 1), key(0x26, 3), key(0x5B, 3)}},
        {"text", text,
         {uni(u'a', 4), uni(u'a', 6), uni(0xD83D, 4), uni(0xD83D, 6), uni(0xDE00, 4), uni(0xDE00, 6)}},
    };
    for (const auto& c : cases) {
        int metricsCalls = 0;
        auto r = BuildInputRecords(c.e, [&] {
            ++metricsCalls;
            return kSingle;
        });
        ASSERT_TRUE(r) << c.name << ": " << r.error().message();
        EXPECT_EQ(*r, c.want) << c.name;
        // Metrics are read only for events that carry a position, and once.
        const bool located = c.e.Type == "move" || HasPointerCoords(c.e.X, c.e.Y);
        EXPECT_EQ(metricsCalls, located ? 1 : 0) << c.name;
    }
}

TEST(InputRecords, BuildersRefuseBadInputOnTheirOwn) {
    struct Case {
        InputEvent e;
        std::string error;
    };
    InputEvent badButton = make("click");
    badButton.Button = "mid";
    InputEvent badCombo = make("combo");
    badCombo.Keys = {"ctrl", "nope"};
    InputEvent badKey = make("key");
    badKey.Key = "f13";
    for (const auto& c : std::vector<Case>{{make("text"), "text 事件内容为空"},
                                           {make("combo"), "combo 事件至少需要一个按键"},
                                           {badCombo, "不支持的组合键成员: \"nope\""},
                                           {badButton, "不支持的鼠标按键: mid"},
                                           {badKey, "不支持的按键: \"f13\""},
                                           {make(""), "缺少输入类型 type"},
                                           {make("hover"), "未知输入类型: hover"}}) {
        auto r = BuildInputRecords(c.e, [] { return kSingle; });
        ASSERT_FALSE(r) << c.error;
        EXPECT_EQ(r.error().message(), c.error);
    }
    EXPECT_TRUE(isExtendedVK(0x21));
    EXPECT_TRUE(isExtendedVK(0x5D));
    EXPECT_FALSE(isExtendedVK(0x20));
    EXPECT_FALSE(isExtendedVK(0x2C));
    EXPECT_FALSE(isExtendedVK(0x11));
}

TEST(InputRecords, PackedAsWindowsINPUT) {
    const std::vector<InputRecord> recs = {mouse(-2, 65535, 0xFFFFFF88u, 0xC001), key(0x2E, 3), uni(0xD83D, 4)};
    const std::string b = packInputRecords(recs);
    ASSERT_EQ(b.size(), 3 * kInputRecordSize);
    const std::string wantMouse("\x00\x00\x00\x00"
                                "\x00\x00\x00\x00"
                                "\xfe\xff\xff\xff"
                                "\xff\xff\x00\x00"
                                "\x88\xff\xff\xff"
                                "\x01\xc0\x00\x00",
                                24);
    EXPECT_EQ(b.substr(0, 24), wantMouse);
    EXPECT_EQ(b.substr(24, 16), std::string(16, '\0'));  // time, padding, extra info
    EXPECT_EQ(b.substr(40, 16), std::string("\x01\x00\x00\x00\x00\x00\x00\x00\x2e\x00\x00\x00\x03\x00\x00\x00", 16));
    EXPECT_EQ(b.substr(56, 24), std::string(24, '\0'));
    EXPECT_EQ(b.substr(80, 16), std::string("\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x3d\xd8\x04\x00\x00\x00", 16));
}

// Records every batch; accepts `accept` records of each (all when negative).
class FakeSink : public InputSink {
public:
    DesktopMetrics Metrics() override {
        ++metricsCalls;
        return kSingle;
    }
    SubmitResult Submit(std::span<const InputRecord> records) override {
        if (busy.exchange(true)) overlapped = true;
        std::this_thread::yield();
        batches.emplace_back(records.begin(), records.end());
        busy = false;
        SubmitResult r;
        r.accepted = accept < 0 ? records.size() : static_cast<std::size_t>(accept);
        r.lastError = lastError;
        r.errorText = "Access is denied.";
        return r;
    }
    int accept = -1;
    std::uint32_t lastError = 0;
    int metricsCalls = 0;
    std::atomic<bool> busy{false};
    bool overlapped = false;
    std::vector<std::vector<InputRecord>> batches;
};

TEST(InjectInput, SubmitsOneBatchAndReportsShortfalls) {
    FakeSink sink;
    InputEvent click = make("click", 0.5, 0.5);
    click.Double = true;
    ASSERT_TRUE(InjectInput(sink, click));
    ASSERT_EQ(sink.batches.size(), 1u);
    EXPECT_EQ(sink.batches[0].size(), 5u);
    EXPECT_EQ(sink.metricsCalls, 1);

    // Invalid events send nothing.
    auto st = InjectInput(sink, make("Click"));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "未知输入类型: Click");
    EXPECT_EQ(sink.batches.size(), 1u);

    sink.accept = 3;
    st = InjectInput(sink, click);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "SendInput 仅被接受 3/5 个事件（可能被 UIPI/锁屏拦截）");

    sink.accept = 0;
    sink.lastError = 5;
    st = InjectInput(sink, make("move"));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "SendInput 失败 (0/1): Access is denied.");

    st = sendInputs(sink, {});
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "没有可发送的输入事件");
}

TEST(InjectInput, BatchesFromThreadsNeverInterleave) {
    FakeSink sink;
    InputEvent text = make("text");
    text.Text = "hello";
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 50; ++i) EXPECT_TRUE(InjectInput(sink, text));
        });
    for (auto& th : threads) th.join();
    EXPECT_FALSE(sink.overlapped);
    EXPECT_EQ(sink.batches.size(), 200u);
}

}  // namespace
}  // namespace wendaro::desktop
