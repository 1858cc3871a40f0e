#include "core/strings.h"

#include <gtest/gtest.h>

#include "core/hexrand.h"

namespace wendaro {
namespace {

TEST(Strings, TrimSpaceHandlesUnicodeBlanks) {
    EXPECT_EQ(trimSpace("  a b \t\n"), "a b");
    EXPECT_EQ(trimSpace("\xe3\x80\x80x\xc2\xa0"), "x");  // ideographic space, no-break space
    EXPECT_EQ(trimSpace("   "), "");
    EXPECT_EQ(trimSpace("中文"), "中文");
}

TEST(Strings, Utf16RoundTripAndReplacement) {
    std::string text = "a中😀";
    auto u16 = utf8ToUTF16(text);
    EXPECT_EQ(u16.size(), 1u + 1u + 2u);
    EXPECT_EQ(utf16ToUTF8(u16), text);
    EXPECT_EQ(utf16ToUTF8(std::u16string(1, char16_t(0xD800))), "\xEF\xBF\xBD");
    EXPECT_EQ(utf8ToUTF16("\xff"), std::u16string(1, char16_t(0xFFFD)));
    EXPECT_EQ(sanitizeUTF8("a\xc3"), "a\xEF\xBF\xBD");
    EXPECT_FALSE(validUTF8("\xed\xa0\x80"));  // an encoded surrogate
}

TEST(Strings, LowerCaseBeyondASCII) {
    struct Case {
        std::string in, out;
    };
    const Case cases[] = {
        {"ABC xyz 09", "abc xyz 09"},
        {"ÀÉÎÕÜÝÞ ×÷ ß", "àéîõüýþ ×÷ ß"},       // Latin-1; × and ß have no other case
        {"ĀĂĄĆČĎĐĘĚĞĦĮİĲĶ", "āăąćčďđęěğħįiĳķ"},  // Latin Extended-A, even upper
        {"ĹĻĽĿŁŃŇ", "ĺļľŀłńň"},                  // odd upper
        {"ŊŒŘŠŢŤŪŮŰŲŴŶŸŹŻŽ", "ŋœřšţťūůűųŵŷÿźżž"},
        {"ΑΒΓΔΩ ΆΈΉΊΌΎΏ ΪΫ", "αβγδω άέήίόύώ ϊϋ"},  // Greek
        {"АБВЯ ЁЂЏ Ѣ Ґ Ӂ Ӑ", "абвя ёђџ ѣ ґ ӂ ӑ"},   // Cyrillic
        {"中文 😀", "中文 😀"},
        {"a\xff", "a\xff"},  // invalid bytes kept
    };
    for (const auto& c : cases) EXPECT_EQ(toLowerUTF8(c.in), c.out) << c.in;
    EXPECT_LT(toLowerUTF8("éa"), toLowerUTF8("Éz"));
}

TEST(Strings, QuoteGo) {
    struct Case {
        std::string in, out;
    };
    for (const auto& c : std::vector<Case>{{"", "\"\""},
                                           {"Health", "\"Health\""},
                                           {"a\"b\\c", R"("a\"b\\c")"},
                                           {"line\n\x01", R"("line\n\x01")"},
                                           {"中文", "\"中文\""},
                                           {"\xff", R"("\xff")"}})
        EXPECT_EQ(quoteGo(c.in), c.out);
}

TEST(Crypto, Sha256AndTokens) {
    EXPECT_EQ(sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    Sha256 h;
    h.update("a");
    h.update("bc");
    EXPECT_EQ(h.hexDigest(), sha256Hex("abc"));
    EXPECT_EQ(h.hexDigest(), sha256Hex(""));  // reset after a digest
    std::string t1 = newToken(), t2 = newToken();
    EXPECT_EQ(t1.size(), 64u);
    EXPECT_EQ(t1.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(t1, t2);
}

}  // namespace
}  // namespace wendaro
