#include "desktop/input_records.h"

#include <cstring>
#include <fmt/format.h>
#include <mutex>

#include "core/strings.h"

namespace wendaro::desktop {

namespace {

std::mutex inputMu;

void appendMoveIfLocated(std::vector<InputRecord>& out, const InputEvent& e,
                         const std::function<DesktopMetrics()>& metrics) {
    if (HasPointerCoords(e.X, e.Y)) out.push_back(absoluteMove(metrics(), e.X, e.Y));
}

Result<std::vector<InputRecord>> unicodeTextRecords(std::string_view text) {
    if (text.empty()) return fail("text 事件内容为空");
    std::vector<InputRecord> out;
    for (char16_t unit : utf8ToUTF16(text)) {
        out.push_back(unicodeKeyInput(unit, false));
        out.push_back(unicodeKeyInput(unit, true));
    }
    return out;
}

Result<std::vector<InputRecord>> comboRecords(const std::vector<std::string>& keys) {
    if (keys.empty()) return fail("combo 事件至少需要一个按键");
    std::vector<std::uint16_t> codes;
    for (const auto& k : keys) {
        auto vk = ParseKeyVK(k);
        if (!vk) return fail("不支持的组合键成员: " + quoteGo(k));
        codes.push_back(*vk);
    }
    std::vector<InputRecord> out;
    for (auto vk : codes) out.push_back(keyInput(vk, false));
    for (auto it = codes.rbegin(); it != codes.rend(); ++it) out.push_back(keyInput(*it, true));
    return out;
}

}  // namespace

InputRecord mouseEvent(std::int32_t dx, std::int32_t dy, std::uint32_t mouseData, std::uint32_t flags) {
    return InputRecord{.kind = InputRecord::Kind::Mouse, .dx = dx, .dy = dy, .mouseData = mouseData, .flags = flags};
}

InputRecord keyInput(std::uint16_t vk, bool up) {
    std::uint32_t flags = isExtendedVK(vk) ? kKeyExtended : 0;
    if (up) flags |= kKeyUp;
    return InputRecord{.kind = InputRecord::Kind::Keyboard, .vk = vk, .flags = flags};
}

InputRecord unicodeKeyInput(char16_t unit, bool up) {
    return InputRecord{.kind = InputRecord::Kind::Keyboard,
                       .vk = 0,
                       .scan = static_cast<std::uint16_t>(unit),
                       .flags = kKeyUnicode | (up ? kKeyUp : 0)};
}

bool isExtendedVK(std::uint16_t vk) {
    return (vk >= 0x21 && vk <= 0x28) || vk == 0x2D || vk == 0x2E || (vk >= 0x5B && vk <= 0x5D);
}

Result<ButtonFlags> buttonFlags(std::string_view button) {
    const std::string b = toLowerASCII(trimSpace(button));
    if (b.empty() || b == "left") return ButtonFlags{kMouseLeftDown, kMouseLeftUp};
    if (b == "right") return ButtonFlags{kMouseRightDown, kMouseRightUp};
    if (b == "middle") return ButtonFlags{kMouseMiddleDown, kMouseMiddleUp};
    return fail("不支持的鼠标按键: " + std::string(button));
}

InputRecord absoluteMove(const DesktopMetrics& m, double x, double y) {
    const AbsolutePoint p = NormalizeDesktopPoint(m.screenWidth, m.screenHeight, m.virtualLeft, m.virtualTop,
                                                  m.virtualWidth, m.virtualHeight, x, y);
    return mouseEvent(p.x, p.y, 0, kMouseAbsoluteMove);
}

Result<std::vector<InputRecord>> BuildInputRecords(const InputEvent& e,
                                                   const std::function<DesktopMetrics()>& metrics) {
    const std::string& t = e.Type;
    std::vector<InputRecord> out;
    if (t == "move") {
        out.push_back(absoluteMove(metrics(), e.X, e.Y));
    } else if (t == "rel_move") {
        out.push_back(mouseEvent(e.DX, e.DY, 0, kMouseMove));
    } else if (t == "click" || t == "mouse_down" || t == "mouse_up") {
        auto flags = buttonFlags(e.Button);
        if (!flags) return fail(flags.error());
        appendMoveIfLocated(out, e, metrics);
        if (t != "mouse_up") out.push_back(mouseEvent(0, 0, 0, flags->down));
        if (t != "mouse_down") out.push_back(mouseEvent(0, 0, 0, flags->up));
        if (t == "click" && e.Double) {
            out.push_back(mouseEvent(0, 0, 0, flags->down));
            out.push_back(mouseEvent(0, 0, 0, flags->up));
        }
    } else if (t == "wheel") {
        appendMoveIfLocated(out, e, metrics);
        out.push_back(mouseEvent(0, 0, static_cast<std::uint32_t>(e.Delta), kMouseWheel));
    } else if (t == "text") {
        return unicodeTextRecords(e.Text);
    } else if (t == "key") {
        auto vk = ParseKeyVK(e.Key);
        if (!vk) return fail("不支持的按键: " + quoteGo(e.Key));
        out.push_back(keyInput(*vk, false));
        out.push_back(keyInput(*vk, true));
    } else if (t == "combo") {
        return comboRecords(e.Keys);
    } else if (t.empty()) {
        return fail("缺少输入类型 type");
    } else {
        return fail("未知输入类型: " + t);
    }
    return out;
}

std::string packInputRecords(std::span<const InputRecord> records) {
    std::string out(records.size() * kInputRecordSize, '\0');
    auto put32 = [](char* p, std::uint32_t v) {
        for (int i = 0; i < 4; ++i) p[i] = static_cast<char>(v >> (8 * i));
    };
    auto put16 = [](char* p, std::uint16_t v) {
        p[0] = static_cast<char>(v);
        p[1] = static_cast<char>(v >> 8);
    };
    for (std::size_t i = 0; i < records.size(); ++i) {
        const InputRecord& r = records[i];
        char* p = out.data() + i * kInputRecordSize;
        put32(p, static_cast<std::uint32_t>(r.kind));
        char* u = p + 8;  // the union is 8-byte aligned after the 4-byte kind
        if (r.kind == InputRecord::Kind::Mouse) {
            put32(u, static_cast<std::uint32_t>(r.dx));
            put32(u + 4, static_cast<std::uint32_t>(r.dy));
            put32(u + 8, r.mouseData);
            put32(u + 12, r.flags);
        } else {
            put16(u, r.vk);
            put16(u + 2, r.scan);
            put32(u + 4, r.flags);
        }
    }
    return out;
}

Status sendInputs(InputSink& sink, std::span<const InputRecord> records) {
    if (records.empty()) return fail("没有可发送的输入事件");
    const SubmitResult r = sink.Submit(records);
    if (r.accepted == records.size()) return {};
    if (r.lastError == 0)
        return fail(fmt::format("SendInput 仅被接受 {}/{} 个事件（可能被 UIPI/锁屏拦截）", r.accepted, records.size()));
    return fail(fmt::format("SendInput 失败 ({}/{}): {}", r.accepted, records.size(), r.errorText));
}

Status InjectInput(InputSink& sink, const InputEvent& e) {
    if (auto st = Validate(e); !st) return st;
    std::lock_guard lock(inputMu);
    auto records = BuildInputRecords(e, [&] { return sink.Metrics(); });
    if (!records) return fail(records.error());
    return sendInputs(sink, *records);
}

}  // namespace wendaro::desktop
