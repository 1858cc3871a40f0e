#include "platform/x11/keymap.h"

#include <array>
#include <utility>

namespace wendaro::platform::x11 {

namespace {

constexpr std::array<std::pair<std::uint16_t, Keysym>, 25> kVirtualKeys{{
    {0x08, 0xFF08},  // BackSpace
    {0x09, 0xFF09},  // Tab
    {0x0D, 0xFF0D},  // Return
    {0x10, kShiftL},
    {0x11, 0xFFE3},  // Control_L
    {0x12, 0xFFE9},  // Alt_L
    {0x13, 0xFF13},  // Pause
    {0x14, 0xFFE5},  // Caps_Lock
    {0x1B, 0xFF1B},  // Escape
    {0x20, 0x0020},  // space
    {0x21, 0xFF55},  // Prior
    {0x22, 0xFF56},  // Next
    {0x23, 0xFF57},  // End
    {0x24, 0xFF50},  // Home
    {0x25, 0xFF51},  // Left
    {0x26, 0xFF52},  // Up
    {0x27, 0xFF53},  // Right
    {0x28, 0xFF54},  // Down
    {0x2C, 0xFF61},  // Print
    {0x2D, 0xFF63},  // Insert
    {0x2E, 0xFFFF},  // Delete
    {0x5B, 0xFFEB},  // Super_L
    {0x5C, 0xFFEC},  // Super_R
    {0x5D, 0xFF67},  // Menu
    {0x90, 0xFF7F},  // Num_Lock
}};

}  // namespace

Keysym KeyboardMap::at(int keycode, int column) const {
    const int index = keycode - minKeycode;
    if (index < 0 || index >= keycodes() || column < 0 || column >= perKeycode) return kNoSymbol;
    return keysyms[static_cast<std::size_t>(index) * perKeycode + static_cast<std::size_t>(column)];
}

std::optional<KeyStroke> FindKey(const KeyboardMap& map, Keysym keysym) {
    if (keysym == kNoSymbol) return std::nullopt;
    for (int column = 0; column < 2; ++column)
        for (int i = 0; i < map.keycodes(); ++i) {
            const int keycode = map.minKeycode + i;
            if (map.at(keycode, column) == keysym)
                return KeyStroke{static_cast<std::uint8_t>(keycode), column == 1};
        }
    return std::nullopt;
}

std::vector<std::uint8_t> SpareKeycodes(const KeyboardMap& map) {
    std::vector<std::uint8_t> spare;
    for (int i = map.keycodes() - 1; i >= 0; --i) {
        const int keycode = map.minKeycode + i;
        bool empty = true;
        for (int column = 0; column < map.perKeycode && empty; ++column) empty = map.at(keycode, column) == kNoSymbol;
        if (empty) spare.push_back(static_cast<std::uint8_t>(keycode));
    }
    return spare;
}

std::optional<Keysym> KeysymOfVK(std::uint16_t vk) {
    if (vk >= '0' && vk <= '9') return vk;
    if (vk >= 'A' && vk <= 'Z') return vk - 'A' + 'a';
    if (vk >= 0x70 && vk <= 0x7B) return 0xFFBE + (vk - 0x70);  // F1..F12
    for (const auto& [code, keysym] : kVirtualKeys)
        if (code == vk) return keysym;
    return std::nullopt;
}

std::optional<Keysym> KeysymOfChar(char32_t c) {
    switch (c) {
        case U'\t': return 0xFF09;
        case U'\n':
        case U'\r': return 0xFF0D;
        case U'\b': return 0xFF08;
        default: break;
    }
    if ((c >= 0x20 && c <= 0x7E) || (c >= 0xA0 && c <= 0xFF)) return static_cast<Keysym>(c);
    if (c < 0x100 || (c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) return std::nullopt;
    return 0x01000000 + static_cast<Keysym>(c);
}

}  // namespace wendaro::platform::x11
