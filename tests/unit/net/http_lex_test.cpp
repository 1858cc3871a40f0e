#include "net/http_lex.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace wendaro::net {
namespace {

using namespace std::string_literals;

TEST(HttpLex, TokenCharacters) {
    // Every byte: visible ASCII minus the separators is a token character.
    const std::string separators = "()<>@,;:\\\"/[]?=";
    for (int c = 0; c < 256; ++c) {
        bool want = c > 0x20 && c < 0x7f && separators.find(static_cast<char>(c)) == std::string::npos;
        EXPECT_EQ(isTokenChar(static_cast<unsigned char>(c)), want) << c;
        EXPECT_EQ(isTSpecial(static_cast<unsigned char>(c)), c != 0 && separators.find(static_cast<char>(c)) != std::string::npos)
            << c;
    }
    struct Case {
        std::string in;
        bool token;
    } cases[] = {
        {"", false},
        {"attachment", true},
        {"form-data", true},
        {"a.b_c!#$%&'*+^`|~9", true},
        {"two words", false},
        {"semi;colon", false},
        {"tab\there", false},
        {"nul\0"s, false},
        {"caf\xC3\xA9", false},
        {"\x7F", false},
    };
    for (const auto& c : cases) EXPECT_EQ(isToken(c.in), c.token) << c.in;
}

TEST(HttpLex, HexDigits) {
    struct Case {
        char c;
        int want;
    } cases[] = {{'0', 0}, {'9', 9}, {'a', 10}, {'f', 15}, {'A', 10}, {'F', 15},
                 {'g', -1}, {'G', -1}, {'/', -1}, {':', -1}, {'@', -1}, {'`', -1}, {' ', -1}, {'\0', -1}};
    for (const auto& c : cases) EXPECT_EQ(hexDigitValue(c.c), c.want) << c.c;
}

TEST(HttpLex, PercentDecode) {
    struct Case {
        std::string in;
        std::optional<std::string> want;
    } cases[] = {
        {"", ""},
        {"plain", "plain"},
        {"a%20b", "a b"},
        {"%2F%2f", "//"},
        {"%E6%8A%A5%E5%91%8A", "报告"},
        {"%00x", "\0x"s},
        {"a+b", "a+b"},          // no form rule
        {"100%25", "100%"},
        {"%", std::nullopt},
        {"%4", std::nullopt},
        {"ab%4", std::nullopt},
        {"%4g", std::nullopt},
        {"%g4", std::nullopt},
        {"%%41", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(percentDecode(c.in), c.want) << c.in;
}

TEST(HttpLex, PercentEscapeRoundTrips) {
    std::string escaped;
    for (int c = 0; c < 256; ++c) appendPercentEscape(escaped, static_cast<unsigned char>(c));
    EXPECT_EQ(escaped.substr(0, 9), "%00%01%02");
    EXPECT_EQ(escaped.substr(3 * 0xAB, 3), "%AB");
    std::string all;
    for (int c = 0; c < 256; ++c) all += static_cast<char>(c);
    EXPECT_EQ(percentDecode(escaped), all);
}

TEST(HttpLex, TrimHTTPSpace) {
    struct Case {
        std::string in, want;
    } cases[] = {
        {"", ""}, {" \t\r\n", ""}, {"x", "x"}, {"  bytes=0-1\t", "bytes=0-1"}, {"a b", "a b"}, {"\vx\f", "\vx\f"},
    };
    for (const auto& c : cases) EXPECT_EQ(trimHTTPSpace(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace wendaro::net
