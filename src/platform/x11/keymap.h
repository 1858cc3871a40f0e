// The keyboard-map arithmetic of typing through XTest, apart from the
// connection so that it is tested without a display: which keysym a virtual
// key or a character stands for, which keycode (and whether Shift) types a
// keysym, and which keycodes are free to borrow for characters the map does
// not hold. Pure functions over values.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace wendaro::platform::x11 {

using Keysym = std::uint32_t;
inline constexpr Keysym kNoSymbol = 0;
inline constexpr Keysym kShiftL = 0xFFE1;

// The core keyboard map: perKeycode keysyms for each keycode from minKeycode
// on, as GetKeyboardMapping reports it.
struct KeyboardMap {
    std::uint8_t minKeycode = 8;
    std::uint8_t perKeycode = 0;
    std::vector<Keysym> keysyms;

    int keycodes() const { return perKeycode == 0 ? 0 : static_cast<int>(keysyms.size() / perKeycode); }
    Keysym at(int keycode, int column) const;
};

struct KeyStroke {
    std::uint8_t keycode = 0;
    bool shift = false;
    bool operator==(const KeyStroke&) const = default;
};

// The key that types keysym: a keycode holding it in the first column (no
// modifier), else one holding it in the second (with Shift); the lowest
// keycode wins within a column.
std::optional<KeyStroke> FindKey(const KeyboardMap& map, Keysym keysym);

// Keycodes that hold no keysym at all, highest first: free to borrow.
std::vector<std::uint8_t> SpareKeycodes(const KeyboardMap& map);

// The keysym of a virtual-key code ParseKeyVK gives; nullopt for others.
std::optional<Keysym> KeysymOfVK(std::uint16_t vk);

// The keysym that types a character: printable Latin-1 is its own keysym,
// tab, line feed, carriage return and backspace are their keys, every other
// character above U+00FF its Unicode keysym (0x01000000 + code point).
// Other control characters and surrogates type nothing: nullopt.
std::optional<Keysym> KeysymOfChar(char32_t c);

}  // namespace wendaro::platform::x11
