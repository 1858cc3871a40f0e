// The one reader of JSON request bodies under each API's rules, and the peer
// API's answer to a body it refuses.
#include "proto/json_body.h"

#include <gtest/gtest.h>

#include <optional>

#include "proto/sync.h"
#include "test_support.h"

namespace wendaro::proto {
namespace {

constexpr JSONBodyRules kPeer{.limit = 16};
constexpr JSONBodyRules kConsole{
    .limit = 16, .overLimit = OverLimit::cut, .firstValueOnly = true, .requireJSONType = true};
constexpr JSONBodyRules kHub{.limit = 16, .overLimit = OverLimit::refuseDeclared, .emptyIsObject = true};

TEST(JSONBody, EachAPIsRules) {
    struct Case {
        const char* name;
        JSONBodyRules rules;
        std::string body;
        const char* type;             // Content-Type; null: none sent
        std::int64_t declared;        // Content-Length; -1: the body's own size
        long failAfter;               // the body fails after this many bytes; -1: never
        const char* want;             // the value as encoded; null: refused
        std::optional<JSONBodyFault> fault;
        const char* error;            // the error's text, or its start when it ends in "*"
    } cases[] = {
        {"whole body", kPeer, R"({"a":1})", nullptr, -1, -1, R"({"a":1})", {}, ""},
        {"exactly the limit", kPeer, R"({"a":"12345678"})", nullptr, -1, -1, R"({"a":"12345678"})", {}, ""},
        {"one byte past it", kPeer, R"({"a":"123456789"})", nullptr, -1, -1, nullptr, JSONBodyFault::tooLarge,
         "body too large"},
        {"trailing text", kPeer, R"({"a":1} {})", nullptr, -1, -1, nullptr, JSONBodyFault::malformed,
         "invalid JSON: *"},
        {"empty", kPeer, "", nullptr, -1, -1, nullptr, JSONBodyFault::malformed, "invalid JSON: *"},
        {"broken read", kPeer, R"({"a":1})", nullptr, -1, 3, nullptr, JSONBodyFault::unreadable, "reset"},
        {"any type", kPeer, "[1]", "text/plain", -1, -1, "[1]", {}, ""},
        {"console: first value", kConsole, R"({"a":1} junk)", "application/json", -1, -1, R"({"a":1})", {}, ""},
        {"console: type with parameters", kConsole, "[1]", " Application/JSON; charset=utf-8", -1, -1, "[1]", {},
         ""},
        {"console: cut at the limit", kConsole, R"({"a":1}          more)", "application/json", -1, -1,
         R"({"a":1})", {}, ""},
        {"console: cut inside a value", kConsole, R"({"a":"123456789"})", "application/json", -1, -1, nullptr,
         JSONBodyFault::malformed, "invalid JSON: *"},
        {"console: another type", kConsole, "[1]", "text/plain", -1, -1, nullptr, JSONBodyFault::contentType, "*"},
        {"console: no type", kConsole, "[1]", nullptr, -1, -1, nullptr, JSONBodyFault::contentType, "*"},
        {"console: no body, no type needed", kConsole, "", nullptr, 0, -1, nullptr, JSONBodyFault::malformed,
         "invalid JSON: *"},
        {"hub: empty is an object", kHub, "", nullptr, -1, -1, "{}", {}, ""},
        {"hub: declared too large", kHub, "[1]", nullptr, 17, -1, nullptr, JSONBodyFault::tooLarge,
         "body too large"},
        {"hub: sent too large", kHub, std::string(17, ' '), nullptr, -1, -1, nullptr, JSONBodyFault::tooLarge,
         "body too large"},
        {"hub: whole text", kHub, "[1] [2]", nullptr, -1, -1, nullptr, JSONBodyFault::malformed, "invalid JSON: *"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        net::Request req;
        req.contentLength = c.declared >= 0 ? c.declared : static_cast<std::int64_t>(c.body.size());
        if (c.type) req.headers.set("Content-Type", c.type);
        testing::StringBody body(c.body, 5, c.failAfter, "reset");
        req.body = &body;
        auto got = ReadRequestJSON(req, c.rules);
        if (c.want) {
            ASSERT_TRUE(got) << got.error().error.message();
            EXPECT_EQ(json::encode(*got), c.want);
            continue;
        }
        ASSERT_FALSE(got) << json::encode(*got);
        EXPECT_EQ(got.error().fault, *c.fault);
        const std::string error = c.error;
        if (error.ends_with("*")) {
            EXPECT_TRUE(got.error().error.message().starts_with(error.substr(0, error.size() - 1)))
                << got.error().error.message();
        } else {
            EXPECT_EQ(got.error().error.message(), error);
        }
    }
}

// The declared length alone refuses nothing under the other rules: what
// counts is what arrives.
TEST(JSONBody, DeclaredLengthCountsForTheHubOnly) {
    net::Request req;
    req.contentLength = 1000;
    testing::StringBody body("[1]");
    req.body = &body;
    auto got = ReadRequestJSON(req, kPeer);
    ASSERT_TRUE(got) << got.error().error.message();
    EXPECT_EQ(json::encode(*got), "[1]");
}

TEST(JSONBody, ThePeerAPIAnswersARefusal) {
    struct Case {
        std::string body;
        const char* reply;  // null: accepted and decoded
    } cases[] = {
        {R"({"id":"x"})", nullptr},
        {R"({"id":1})",
         R"({"error":"invalid json: json: cannot unmarshal number into field \"id\" of type string","ok":false})"},
        {std::string(65 << 10, ' '), R"({"error":"invalid json: body too large","ok":false})"},
    };
    for (const auto& c : cases) {
        net::Request req;
        testing::StringBody body(c.body);
        req.body = &body;
        testing::RecordingWriter w;
        std::string id;
        bool ok = ReadJSONBody(req, w, kPeerQuickAppRun,
                               [&](const json::Value& v) { return json::Reader(v)("id", id).status(); });
        EXPECT_EQ(ok, c.reply == nullptr);
        if (c.reply) {
            EXPECT_EQ(w.status, 400);
            EXPECT_EQ(w.body, std::string(c.reply) + "\n");
        } else {
            EXPECT_FALSE(w.written);
            EXPECT_EQ(id, "x");
        }
    }
}

}  // namespace
}  // namespace wendaro::proto
