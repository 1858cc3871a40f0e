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

TEST(Base64, DecodesLargeInputsAndSkipsLineBreaks) {
    std::string raw;
    for (int i = 0; i < 100000; ++i) raw += static_cast<char>(i * 131 % 256);
    const std::string text = base64Encode(raw);
    EXPECT_EQ(base64Decode(text).value(), raw);
    std::string wrapped;
    for (std::size_t i = 0; i < text.size(); i += 76) wrapped += text.substr(i, 76) + "\r\n";
    EXPECT_EQ(base64Decode(wrapped).value(), raw);
    // Positions count the text without its line breaks.
    EXPECT_EQ(base64Decode("Zm9v\r\nZm*v").error().message(), "illegal base64 data at input byte 6");
}

// Large texts take the flat-object path when they can; either way the value
// or the message must be the general parser's.
TEST(JsonParse, FlatObjectPathAgreesWithTheGeneralParser) {
    const std::string pad(5000, 'p');
    struct Case {
        std::string text;
        bool flat;  // read by the fast path
    };
    const std::vector<Case> cases = {
        {R"({"data":")" + pad + R"(","seq":12,"ok":true,"no":false,"nil":null})", true},
        {"\r\n { \"a\" :\t\"" + pad + "\" , \"n\" : -0.5e3 }  \n", true},
        {R"({"big":123456789012345678901234567890,"neg":-9223372036854775808,"s":")" + pad + R"("})", true},
        {"{\"u\":\"\xe4\xb8\xad" + pad + "\"}", true},
        {R"({"esc":"a\"b\u00e9)" + pad + R"("})", false},
        {R"({"nested":{"a":1},"p":")" + pad + R"("})", false},
        {R"({"dup":1,"dup":2,"p":")" + pad + R"("})", false},
        {R"({"p":")" + pad + R"("} trailing)", false},
        {"{\"bad\":\"\xff" + pad + "\"}", false},
        {"{\"ctl\":\"\x01" + pad + "\"}", false},
        {R"({"n":01,"p":")" + pad + R"("})", false},
        {R"({"n":tru,"p":")" + pad + R"("})", false},
        {R"({"p":")" + pad + R"(",})", false},
        {R"({"p":")" + pad, false},
        {"[\"" + pad + "\"]", false},
        // The general parser takes a NUL for the end of its input.
        {"{\"a\":1" + std::string(4, '\0') + ",\"p\":\"" + pad + "\"}", false},
        {"{\"p\":\"" + pad + "\",\"n\":true" + std::string(1, '\0') + "}", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 40));
        EXPECT_EQ(detail::parseFlatObject(c.text).has_value(), c.flat);
        auto got = parse(c.text);
        std::optional<Value> want;
        std::string wantError;
        try {
            want = Value::parse(c.text);
        } catch (const std::exception& e) {
            wantError = std::string("invalid JSON: ") + e.what();
        }
        if (want) {
            ASSERT_TRUE(got) << got.error().message();
            EXPECT_EQ(encode(*got), encode(*want));
        } else {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error().message(), wantError);
        }
    }
}

TEST(JsonParse, FirstValueOnly) {
    auto v = parseFirstValue(R"({"a": 1} trailing {"b": 2})");
    ASSERT_TRUE(v) << v.error().message();
    EXPECT_EQ(v->dump(), R"({"a":1})");
    for (const char* bad : {"", "   ", "{\"a\":", "nope"}) {
        auto r = parseFirstValue(bad);
        ASSERT_FALSE(r) << bad;
        EXPECT_TRUE(r.error().message().starts_with("invalid JSON: ")) << r.error().message();
    }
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

TEST(JsonRead, StringLists) {
    struct Case {
        const char* text;
        std::vector<std::string> want;
        const char* error;  // null: read
    } cases[] = {
        {R"({"k":["a","b"]})", {"a", "b"}, nullptr},
        {R"({"K":[]})", {}, nullptr},
        {R"({"k":null})", {"kept"}, nullptr},
        {R"({"k":["a",null]})", {"a", ""}, nullptr},
        {R"({})", {"kept"}, nullptr},
        {R"({"k":"a"})", {"kept"}, "json: cannot unmarshal string into field \"k\" of type []string"},
        {R"({"k":["a",1]})", {"kept"}, "json: cannot unmarshal number into field \"k\" of type string"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> got{"kept"};
        auto st = read(parse(c.text).value(), "k", got);
        if (c.error) {
            ASSERT_FALSE(st) << c.text;
            EXPECT_EQ(st.error().message(), c.error);
        } else {
            EXPECT_TRUE(st) << c.text;
        }
        EXPECT_EQ(got, c.want) << c.text;
    }
}

}  // namespace
}  // namespace wendaro::json
