#include "platform/x11/keymap.h"

#include <gtest/gtest.h>

#include "desktop/input_event.h"

namespace wendaro::platform::x11 {
namespace {

// Keycodes 8..12, two columns each: a/A, 1/!, nothing, Shift_L, only "é"
// in the second column.
KeyboardMap sample() {
    return KeyboardMap{8, 2, {'a', 'A', '1', '!', kNoSymbol, kNoSymbol, kShiftL, kNoSymbol, kNoSymbol, 0xE9}};
}

TEST(X11Keymap, FindKeyPrefersThePlainColumn) {
    const KeyboardMap map = sample();
    struct Case {
        Keysym keysym;
        std::optional<KeyStroke> want;
    } cases[] = {
        {'a', KeyStroke{8, false}},  {'A', KeyStroke{8, true}},   {'!', KeyStroke{9, true}},
        {kShiftL, KeyStroke{11, false}}, {0xE9, KeyStroke{12, true}}, {'z', std::nullopt},
        {kNoSymbol, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(FindKey(map, c.keysym), c.want) << std::hex << c.keysym;

    // The same keysym twice: the lowest keycode of the first column wins,
    // before any keycode that holds it shifted.
    const KeyboardMap twice{8, 2, {'b', 'x', 'x', kNoSymbol, 'x', kNoSymbol}};
    EXPECT_EQ(FindKey(twice, 'x'), (KeyStroke{9, false}));
    EXPECT_EQ(FindKey(KeyboardMap{}, 'a'), std::nullopt);
}

TEST(X11Keymap, SpareKeycodesHoldNothing) {
    EXPECT_EQ(SpareKeycodes(sample()), std::vector<std::uint8_t>{10});
    const KeyboardMap top{250, 3, std::vector<Keysym>(6 * 3, kNoSymbol)};
    EXPECT_EQ(SpareKeycodes(top), (std::vector<std::uint8_t>{255, 254, 253, 252, 251, 250}));
    EXPECT_EQ(top.at(249, 0), kNoSymbol) << "outside the map";
    EXPECT_EQ(sample().at(8, 2), kNoSymbol) << "beyond the columns";
}

TEST(X11Keymap, EveryKeyNameHasAKeysym) {
    struct Case {
        const char* name;
        Keysym keysym;
    } cases[] = {
        {"enter", 0xFF0D}, {"backspace", 0xFF08}, {"tab", 0xFF09},   {"esc", 0xFF1B},    {"space", 0x20},
        {"delete", 0xFFFF}, {"insert", 0xFF63},   {"win", 0xFFEB},   {"rwin", 0xFFEC},   {"apps", 0xFF67},
        {"capslock", 0xFFE5}, {"numlock", 0xFF7F}, {"up", 0xFF52},   {"down", 0xFF54},   {"left", 0xFF51},
        {"right", 0xFF53},  {"home", 0xFF50},     {"end", 0xFF57},   {"pgup", 0xFF55},   {"pgdn", 0xFF56},
        {"printscreen", 0xFF61}, {"shift", 0xFFE1}, {"ctrl", 0xFFE3}, {"alt", 0xFFE9},   {"pause", 0xFF13},
        {"f1", 0xFFBE},     {"f12", 0xFFC9},      {"a", 'a'},        {"z", 'z'},         {"0", '0'},
        {"9", '9'},
    };
    for (const auto& c : cases) {
        auto vk = desktop::ParseKeyVK(c.name);
        ASSERT_TRUE(vk) << c.name;
        EXPECT_EQ(KeysymOfVK(*vk), c.keysym) << c.name;
    }
    // The names above cover every key of the named ones; letters, digits
    // and F1..F12 all have one too.
    for (char n = 'a'; n <= 'z'; ++n) EXPECT_EQ(KeysymOfVK(*desktop::ParseKeyVK(std::string(1, n))), Keysym(n));
    for (char n = '0'; n <= '9'; ++n) EXPECT_EQ(KeysymOfVK(*desktop::ParseKeyVK(std::string(1, n))), Keysym(n));
    for (int n = 1; n <= 12; ++n)
        EXPECT_EQ(KeysymOfVK(*desktop::ParseKeyVK("f" + std::to_string(n))), Keysym(0xFFBE + n - 1)) << n;
    EXPECT_EQ(KeysymOfVK(0x07), std::nullopt);
}

TEST(X11Keymap, CharactersAndTheirKeysyms) {
    struct Case {
        char32_t c;
        std::optional<Keysym> keysym;
    } cases[] = {
        {U'a', 'a'},         {U'~', '~'},          {U' ', 0x20},        {U'é', 0xE9},
        {U'\u00A0', 0xA0},   {U'中', 0x01004E2D}, {U'😀', 0x0101F600}, {U'\n', 0xFF0D},
        {U'\r', 0xFF0D},     {U'\t', 0xFF09},      {U'\b', 0xFF08},     {U'\x01', std::nullopt},
        {U'\x7F', std::nullopt}, {U'\x85', std::nullopt}, {0xD800, std::nullopt}, {0x110000, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(KeysymOfChar(c.c), c.keysym) << std::hex << static_cast<unsigned>(c.c);
}

}  // namespace
}  // namespace wendaro::platform::x11
