#include "platform/x11/input.h"

#include <xcb/xtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fmt/format.h>
#include <map>
#include <thread>

#include "desktop/input_records.h"
#include "platform/x11/connection.h"
#include "platform/x11/keymap.h"

namespace wendaro::platform::x11 {

namespace {

// How long clients get to read the keyboard map after a key typed on a
// borrowed keycode before that keycode changes again: they look the map up
// when they handle the key, not when the server sends it.
constexpr std::chrono::milliseconds kRemapSettle{50};

constexpr std::uint8_t kWheelUp = 4, kWheelDown = 5;

// The X button of a mouse flag, both for its press and its release.
struct ButtonFlag {
    std::uint32_t down, up;
    std::uint8_t button;
};
constexpr ButtonFlag kButtons[] = {
    {desktop::kMouseLeftDown, desktop::kMouseLeftUp, 1},
    {desktop::kMouseMiddleDown, desktop::kMouseMiddleUp, 2},
    {desktop::kMouseRightDown, desktop::kMouseRightUp, 3},
};

bool isHighSurrogate(char16_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool isLowSurrogate(char16_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

}  // namespace

class Input::Sink final : public desktop::InputSink {
public:
    explicit Sink(Connection connection) : connection_(std::move(connection)) {}

    // Read for each event with a position, just before its batch comes to
    // Submit, which places the position by the same bounds.
    desktop::DesktopMetrics Metrics() override {
        auto b = desktopBounds(connection_);
        bounds_ = b ? *b : Bounds{};
        if (!b) return {};
        // One desktop, its own origin: positions are placed by bounds_.
        return {b->width, b->height, 0, 0, b->width, b->height};
    }

    desktop::SubmitResult Submit(std::span<const desktop::InputRecord> records) override;

private:
    xcb_connection_t* conn() const { return connection_.get(); }
    void fake(std::uint8_t type, std::uint8_t detail, std::int16_t x = 0, std::int16_t y = 0) {
        xcb_test_fake_input(conn(), type, detail, XCB_CURRENT_TIME, connection_.root, x, y, 0);
    }
    Result<KeyboardMap> keyboardMap();
    void sync();
    Result<KeyStroke> strokeFor(Keysym keysym);
    void restoreBorrowed();
    Status key(Keysym keysym, bool up);
    Status submitOne(std::span<const desktop::InputRecord> records, std::size_t& i);

    const Connection connection_;
    Bounds bounds_;

    // Per batch: the map, the keycodes borrowed and the keys held down.
    KeyboardMap map_;
    std::vector<std::uint8_t> spare_;
    std::map<Keysym, std::uint8_t> borrowed_;
    std::map<Keysym, KeyStroke> held_;
    std::optional<std::uint8_t> shiftKeycode_;
    char16_t highSurrogate_ = 0;
};

Result<KeyboardMap> Input::Sink::keyboardMap() {
    const xcb_setup_t* setup = xcb_get_setup(conn());
    const std::uint8_t first = setup->min_keycode;
    const auto count = static_cast<std::uint8_t>(setup->max_keycode - first + 1);
    const auto cookie = xcb_get_keyboard_mapping(conn(), first, count);
    auto reply = takeReply("GetKeyboardMapping", xcb_get_keyboard_mapping_reply(conn(), cookie, nullptr), nullptr);
    if (!reply) return fail(reply.error());
    const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(reply->get());
    const int n = xcb_get_keyboard_mapping_keysyms_length(reply->get());
    return KeyboardMap{first, (*reply)->keysyms_per_keycode, std::vector<Keysym>(syms, syms + n)};
}

void Input::Sink::sync() {
    Owned<xcb_get_input_focus_reply_t> reply(
        xcb_get_input_focus_reply(conn(), xcb_get_input_focus(conn()), nullptr));
}

void Input::Sink::restoreBorrowed() {
    if (borrowed_.empty()) return;
    sync();
    std::this_thread::sleep_for(kRemapSettle);
    const std::vector<xcb_keysym_t> none(map_.perKeycode, kNoSymbol);
    for (const auto& [keysym, keycode] : borrowed_) {
        xcb_change_keyboard_mapping(conn(), 1, keycode, map_.perKeycode, none.data());
        spare_.push_back(keycode);
    }
    borrowed_.clear();
}

Result<KeyStroke> Input::Sink::strokeFor(Keysym keysym) {
    if (auto stroke = FindKey(map_, keysym)) return *stroke;
    if (auto it = borrowed_.find(keysym); it != borrowed_.end()) return KeyStroke{it->second, false};
    if (spare_.empty()) {
        // Every borrowed keycode is taken: give back those not held down,
        // once clients have read them, and borrow again.
        for (auto it = borrowed_.begin(); it != borrowed_.end();) {
            const bool held = std::any_of(held_.begin(), held_.end(),
                                          [&](const auto& h) { return h.second.keycode == it->second; });
            if (held) {
                ++it;
                continue;
            }
            sync();
            std::this_thread::sleep_for(kRemapSettle);
            spare_.push_back(it->second);
            it = borrowed_.erase(it);
        }
        if (spare_.empty()) return fail(fmt::format("no free keycode to type keysym 0x{:X}", keysym));
    }
    const std::uint8_t keycode = spare_.back();
    spare_.pop_back();
    // The keysym in every column, so that held modifiers change nothing.
    const std::vector<xcb_keysym_t> syms(map_.perKeycode, keysym);
    xcb_change_keyboard_mapping(conn(), 1, keycode, map_.perKeycode, syms.data());
    borrowed_[keysym] = keycode;
    return KeyStroke{keycode, false};
}

Status Input::Sink::key(Keysym keysym, bool up) {
    if (up) {
        auto it = held_.find(keysym);
        if (it == held_.end()) {
            // Released without a press in this batch: release what types it.
            auto stroke = strokeFor(keysym);
            if (!stroke) return fail(stroke.error());
            fake(XCB_KEY_RELEASE, stroke->keycode);
            return {};
        }
        fake(XCB_KEY_RELEASE, it->second.keycode);
        if (it->second.shift && shiftKeycode_) fake(XCB_KEY_RELEASE, *shiftKeycode_);
        held_.erase(it);
        return {};
    }
    auto stroke = strokeFor(keysym);
    if (!stroke) return fail(stroke.error());
    if (stroke->shift && !shiftKeycode_) return fail(fmt::format("no Shift key to type keysym 0x{:X}", keysym));
    if (stroke->shift) fake(XCB_KEY_PRESS, *shiftKeycode_);
    fake(XCB_KEY_PRESS, stroke->keycode);
    held_[keysym] = *stroke;
    return {};
}

Status Input::Sink::submitOne(std::span<const desktop::InputRecord> records, std::size_t& i) {
    const desktop::InputRecord& r = records[i];
    if (r.kind == desktop::InputRecord::Kind::Mouse) {
        if ((r.flags & desktop::kMouseAbsoluteMove) == desktop::kMouseAbsoluteMove) {
            const int x = bounds_.x + desktop::pixelFromAbsolute(r.dx, 0, bounds_.width);
            const int y = bounds_.y + desktop::pixelFromAbsolute(r.dy, 0, bounds_.height);
            fake(XCB_MOTION_NOTIFY, 0, static_cast<std::int16_t>(x), static_cast<std::int16_t>(y));
        } else if (r.flags & desktop::kMouseMove) {
            fake(XCB_MOTION_NOTIFY, 1, static_cast<std::int16_t>(r.dx), static_cast<std::int16_t>(r.dy));
        }
        for (const auto& b : kButtons) {
            if (r.flags & b.down) fake(XCB_BUTTON_PRESS, b.button);
            if (r.flags & b.up) fake(XCB_BUTTON_RELEASE, b.button);
        }
        if (r.flags & desktop::kMouseWheel) {
            const auto delta = static_cast<std::int32_t>(r.mouseData);
            // One notch per 120, at least one: a wheel moved a little still
            // scrolls, as the browser's events are whole notches anyway.
            const int notches = std::max(1, (std::abs(delta) + 60) / 120);
            for (int n = 0; n < notches; ++n) {
                fake(XCB_BUTTON_PRESS, delta > 0 ? kWheelUp : kWheelDown);
                fake(XCB_BUTTON_RELEASE, delta > 0 ? kWheelUp : kWheelDown);
            }
        }
        return {};
    }
    const bool up = r.flags & desktop::kKeyUp;
    if (!(r.flags & desktop::kKeyUnicode)) {
        auto keysym = KeysymOfVK(r.vk);
        if (!keysym) return fail(fmt::format("no X key for virtual key 0x{:02X}", r.vk));
        return key(*keysym, up);
    }
    const auto unit = static_cast<char16_t>(r.scan);
    char32_t c = unit;
    if (isHighSurrogate(unit)) {
        // The character goes with its low half.
        if (!up) highSurrogate_ = unit;
        return {};
    }
    if (isLowSurrogate(unit)) {
        if (highSurrogate_ == 0) return fail(fmt::format("unpaired surrogate U+{:04X}", static_cast<unsigned>(unit)));
        c = 0x10000 + ((static_cast<char32_t>(highSurrogate_) - 0xD800) << 10) + (unit - 0xDC00);
        if (up) highSurrogate_ = 0;
    }
    // CR LF is one line break: the CR's press and release go unplayed.
    if (!up && c == U'\r' && i + 2 < records.size() && (records[i + 2].flags & desktop::kKeyUnicode) &&
        records[i + 2].scan == u'\n') {
        ++i;
        return {};
    }
    auto keysym = KeysymOfChar(c);
    if (!keysym) return fail(fmt::format("no X key types U+{:04X}", static_cast<unsigned>(c)));
    return key(*keysym, up);
}

desktop::SubmitResult Input::Sink::Submit(std::span<const desktop::InputRecord> records) {
    held_.clear();
    borrowed_.clear();
    highSurrogate_ = 0;
    const bool keys = std::any_of(records.begin(), records.end(),
                                  [](const auto& r) { return r.kind == desktop::InputRecord::Kind::Keyboard; });
    if (keys) {
        auto map = keyboardMap();
        if (!map) return {0, 1, map.error().message()};
        map_ = std::move(*map);
        spare_ = SpareKeycodes(map_);
        const auto shift = FindKey(map_, kShiftL);
        shiftKeycode_ = shift ? std::optional(shift->keycode) : std::nullopt;
    }
    desktop::SubmitResult result{records.size(), 0, {}};
    for (std::size_t i = 0; i < records.size(); ++i) {
        if (auto st = submitOne(records, i); !st) {
            result = {i, 1, st.error().message()};
            break;
        }
    }
    // Keys still down from a batch cut short go up, so none stays pressed.
    for (const auto& [keysym, stroke] : held_) {
        fake(XCB_KEY_RELEASE, stroke.keycode);
        if (stroke.shift && shiftKeycode_) fake(XCB_KEY_RELEASE, *shiftKeycode_);
    }
    held_.clear();
    restoreBorrowed();
    sync();
    // Errors of the requests above come as events on this connection.
    while (Owned<xcb_generic_event_t> event{xcb_poll_for_event(conn())}) {
        if (event->response_type != 0 || result.lastError != 0) continue;
        const auto& error = reinterpret_cast<const xcb_generic_error_t&>(*event);
        result = {0, error.error_code, xcbError("XTest", error).message()};
    }
    if (xcb_connection_has_error(conn())) return {0, 1, "X connection lost"};
    return result;
}

Result<std::unique_ptr<Input>> Input::Open(const std::string& display) {
    auto connection = Connect(display);
    if (!connection) return fail(connection.error());
    xcb_connection_t* c = connection->get();
    if (auto st = requireExtension(c, &xcb_test_id, "XTEST"); !st) return fail(st.error());
    auto version = takeReply("XTestGetVersion", xcb_test_get_version_reply(c, xcb_test_get_version(c, 2, 2), nullptr),
                             nullptr);
    if (!version) return fail(version.error());
    return std::unique_ptr<Input>(new Input(std::make_unique<Sink>(std::move(*connection))));
}

Input::Input(std::unique_ptr<Sink> sink) : sink_(std::move(sink)) {}
Input::~Input() = default;

Status Input::InjectInput(const desktop::InputEvent& event) { return desktop::InjectInput(*sink_, event); }

}  // namespace wendaro::platform::x11
