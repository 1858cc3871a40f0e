#include "core/json.h"

#include <gtest/gtest.h>

namespace wendaro::json {
namespace {

TEST(JsonEncode, EscapesHtmlCharactersAndKeepsOrder) {
    Value v = {{"z", "<a & b>"}, {"a", 1}};
    EXPECT_EQ(encode(v), R"({"z":"\u003ca \u0026 b\u003e","a":1})");
    EXPECT_EQ(encodeReply(v), encode(v) + "\n");
}

TEST(JsonEncode, ReplacesInvalidUtf8) {
    Value v = {{"t", std::string("ok\xff")}};
    EXPECT_EQ(encode(v), "{\"t\":\"ok\xEF\xBF\xBD\"}");
}

TEST(JsonEncode, IndentsWithTwoSpacesWithoutTrailingNewline) {
    Value v = {{"a", Value::array({1})}, {"b", "x"}};
    EXPECT_EQ(encodeIndent(v), "{\n  \"a\": [\n    1\n  ],\n  \"b\": \"x\"\n}");
}

TEST(JsonEncode, SortedObjectUsesByteOrder) {
    std::map<std::string, int> m = {{"b", 2}, {"B", 1}, {"\xc3\xa9", 3}, {"a", 0}};
    auto v = sortedObject(m, [](int x) { return x; });
    EXPECT_EQ(encode(v), "{\"B\":1,\"a\":0,\"b\":2,\"\xc3\xa9\":3}");
}

TEST(Base64, RoundTripsWithPadding) {
    struct Case {
        std::string raw, encoded;
    };
    for (const auto& c : std::vector<Case>{{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"},
                                           {std::string("\0\xff\xfe", 3), "AP/+"}}) {
        EXPECT_EQ(base64Encode(c.raw), c.encoded);
        EXPECT_EQ(base64Decode(c.encoded).value(), c.raw);
    }
    for (const char* bad : {"Zg=", "Z===", "Zm9v!A==", "=Zm9"}) EXPECT_FALSE(base64Decode(bad)) << bad;
}

struct Rec {
    std::string name;
    std::int64_t size = 0;
    bool flag = false;
    std::string data;
};
Status fromJSON(const Value& j, Rec& r) {
    return Reader(j)("name", r.name)("size", r.size)("flag", r.flag).bytes("data", r.data).status();
}

TEST(JsonRead, LenientRules) {
    Rec r;
    r.size = 7;
    auto v = parse(R"({"NAME":"upper","name":"exact","unknown":1,"data":null})").value();
    ASSERT_TRUE(fromJSON(v, r));
    EXPECT_EQ(r.name, "exact");  // an exact key wins over a folded one
    EXPECT_EQ(r.size, 7);        // absent keys leave the field alone
    EXPECT_EQ(r.data, "");       // null bytes read as empty

    Rec folded;
    ASSERT_TRUE(fromJSON(parse(R"({"Size":3,"FLAG":true,"data":"YWJj"})").value(), folded));
    EXPECT_EQ(folded.size, 3);
    EXPECT_TRUE(folded.flag);
    EXPECT_EQ(folded.data, "abc");
}

TEST(JsonRead, TypeErrorsAreReported) {
    Rec r;
    for (const char* text : {R"({"size":"3"})", R"({"name":5})", R"({"size":1.5})", R"([1])", R"({"data":"@@"})"})
        EXPECT_FALSE(fromJSON(parse(text).value(), r)) << text;
    EXPECT_FALSE(parse("{"));
}

}  // namespace
}  // namespace wendaro::json
