#include "proto/sync.h"

#include <gtest/gtest.h>

#include "test_support.h"

namespace wendaro::proto {
namespace {

TEST(Hashes, KnownVectors) {
    EXPECT_EQ(HashClip("text", "abc"), "913e2cec540f72fbae8c1ce3c2e393214917f26b602bd937e7b0d1afa11fce12");
    EXPECT_EQ(HashClip("text", ""), sha256Hex(std::string("text\0", 5)));
    SavedFile a{"a.txt", "/x/a.txt", 3, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"};
    EXPECT_EQ(HashManifest({a}), "3dd5e6b72d40b4a082c65909f73870fe503ab3c48176c1a2a76ce4b02d6a91a0");
    EXPECT_EQ(HashManifest({}), sha256Hex("files"));
}

TEST(Hashes, ManifestIgnoresOrderAndPaths) {
    SavedFile a{"a", "/one/a", 1, "11"}, b{"b", "/one/b", -2, "22"};
    SavedFile a2 = a, b2 = b;
    a2.path = "C:\\other\\a";
    b2.path = "";
    std::vector<SavedFile> list{a, b};
    EXPECT_EQ(HashManifest({a, b}), HashManifest({b2, a2}));
    EXPECT_EQ(list[0].name, "a");  // the caller's list is untouched
    SavedFile renamed = b;
    renamed.name = "c";
    EXPECT_NE(HashManifest({a, b}), HashManifest({a, renamed}));
    // Equal names are ordered by content hash, whatever the input order.
    SavedFile same1{"n", "", 1, "aa"}, same2{"n", "", 1, "bb"};
    EXPECT_EQ(HashManifest({same1, same2}), HashManifest({same2, same1}));
    EXPECT_EQ(HashManifest({same1, same2}),
              sha256Hex(std::string("files\0n\0" "1\0aa\0n\0" "1\0bb", 19)));
}

TEST(Replies, JsonAndError) {
    testing::RecordingWriter w;
    WriteJSONError(w, 405, "POST required");
    EXPECT_EQ(w.status, 405);
    EXPECT_EQ(w.headers.get("content-type"), "application/json; charset=utf-8");
    EXPECT_EQ(w.body, "{\"error\":\"POST required\",\"ok\":false}\n");
}

TEST(Auth, TokenCheck) {
    struct Case {
        const char* configured;
        const char* header;  // null: header absent
        bool passes;
    };
    const Case cases[] = {
        {"secret", "secret", true},  {"secret", "SECRET", false}, {"secret", "secre", false},
        {"secret", nullptr, false},  {"", "", false},             {"", nullptr, false},
    };
    for (const auto& c : cases) {
        bool called = false;
        auto h = AuthMiddleware(c.configured, [&](net::Request&, net::ResponseWriter& w) {
            called = true;
            w.writeHeader(204);
        });
        net::Request req;
        req.path = "/no/such/route";
        if (c.header) req.headers.set("X-Sync-Token", c.header);
        testing::RecordingWriter w;
        h(req, w);
        EXPECT_EQ(called, c.passes) << c.configured << " / " << (c.header ? c.header : "(none)");
        if (!c.passes) {
            EXPECT_EQ(w.status, 401);
            EXPECT_EQ(w.body, "{\"error\":\"unauthorized\",\"ok\":false}\n");
        }
    }
}

TEST(Records, ClipPayloadWireForm) {
    ClipPayload p{1, "host", kClipText, "abc", HashClip("text", "abc")};
    EXPECT_EQ(json::encode(toJSON(p)),
              "{\"seq\":1,\"source\":\"host\",\"kind\":\"text\",\"data\":\"YWJj\",\"sha256\":\"" + p.sha256 + "\"}");
    // The direct encoder writes the same bytes as the document, whatever the
    // strings hold.
    const std::string binary("\0\xff<>&\x01", 6);
    for (const ClipPayload& c : std::vector<ClipPayload>{
             p,
             {-7, "<b>&\"q\"\\", kClipDibGz, binary, "h<>"},
             {0, "\xe4\xb8\xbb\xe6\x9c\xba", "", "", ""},
             {42, "bad\xff", kClipText, std::string(70000, 'x'), "s"},
         })
        EXPECT_EQ(encodeClipPayload(c.seq, c.source, c.kind, c.data, c.sha256), json::encode(toJSON(c)));
    ClipPayload back;
    ASSERT_TRUE(fromJSON(json::parse(R"({"kind":"text","data":null,"sha256":"x"})").value(), back));
    EXPECT_EQ(back.data, "");
    EXPECT_EQ(back.kind, "text");
}

}  // namespace
}  // namespace wendaro::proto
