#include "proto/release.h"

#include <gtest/gtest.h>

namespace wendaro::proto {
namespace {

json::Value sampleRelease() {
    return json::Value::parse(R"({"version":"1.0.2","build":3,"notes":"修复",
        "files":[{"path":"wendaro.exe","size":10,"sha256":"ab"},{"path":"lib/a b.dll","size":2,"sha256":"cd"}]})");
}

TEST(ReleaseSignature, SignedReleaseVerifiesWhateverTheKeyOrder) {
    auto key = GenerateReleaseKey();
    ASSERT_TRUE(key.has_value()) << key.error().message();
    auto pub = ReleasePublicKey(key->privatePem);
    ASSERT_TRUE(pub.has_value());
    EXPECT_EQ(*pub, key->publicKey);

    auto desktop = sampleRelease();
    auto sig = SignRelease(key->privatePem, desktop);
    ASSERT_TRUE(sig.has_value()) << sig.error().message();
    desktop["signature"] = *sig;
    EXPECT_TRUE(VerifyRelease(key->publicKey, desktop).has_value());

    // The same object with its keys in another order, as another writer
    // might send it.
    auto reordered = json::Value::parse(R"({"files":[{"sha256":"ab","size":10,"path":"wendaro.exe"},
        {"size":2,"path":"lib/a b.dll","sha256":"cd"}],"build":3,"notes":"修复","version":"1.0.2"})");
    reordered["signature"] = *sig;
    EXPECT_TRUE(VerifyRelease(key->publicKey, reordered).has_value());
}

TEST(ReleaseSignature, RefusesWhatDoesNotVerify) {
    auto key = GenerateReleaseKey();
    auto other = GenerateReleaseKey();
    ASSERT_TRUE(key && other);
    auto signedRelease = sampleRelease();
    signedRelease["signature"] = *SignRelease(key->privatePem, signedRelease);

    auto changedHash = signedRelease;
    changedHash["files"][0]["sha256"] = "ff";
    auto unsignedRelease = sampleRelease();
    auto garbled = signedRelease;
    garbled["signature"] = "not base64!";

    struct Case {
        const char* name;
        std::string publicKey;
        json::Value desktop;
        const char* error;
    } cases[] = {
        {"a changed file digest", key->publicKey, changedHash, "更新清单签名无效"},
        {"another hub's key", other->publicKey, signedRelease, "更新清单签名无效"},
        {"no signature", key->publicKey, unsignedRelease, "更新清单未签名"},
        {"a signature that is not base64", key->publicKey, garbled, "更新清单签名无效"},
        {"a public key of the wrong size", "AAAA", signedRelease, "发布公钥格式无效"},
    };
    for (const auto& c : cases) {
        auto st = VerifyRelease(c.publicKey, c.desktop);
        ASSERT_FALSE(st.has_value()) << c.name;
        EXPECT_EQ(st.error().message(), c.error) << c.name;
    }
}

// The signing time is part of what is signed: changing it breaks the
// signature. A failed signing leaves the object as it was.
TEST(ReleaseSignature, SignReleaseAtSignsTheSigningTimeToo) {
    auto key = GenerateReleaseKey();
    ASSERT_TRUE(key);
    const auto at = std::chrono::system_clock::time_point(std::chrono::milliseconds(1800000000123));
    auto desktop = sampleRelease();
    ASSERT_TRUE(SignReleaseAt(key->privatePem, desktop, at));
    EXPECT_EQ(desktop["signed_at"], 1800000000123);
    EXPECT_TRUE(VerifyRelease(key->publicKey, desktop));
    auto moved = desktop;
    moved["signed_at"] = 1800000000124;
    EXPECT_EQ(VerifyRelease(key->publicKey, moved).error().message(), "更新清单签名无效");

    const auto before = desktop;
    EXPECT_EQ(SignReleaseAt("not a key", desktop, at).error().message(), "发布私钥格式无效");
    EXPECT_EQ(desktop, before);
    json::Value notAnObject = json::Value::array();
    EXPECT_FALSE(SignReleaseAt(key->privatePem, notAnObject, at));
    EXPECT_EQ(notAnObject, json::Value::array());
}

TEST(ReleaseSignature, PrivateKeyMustBeEd25519Pem) {
    auto r = SignRelease("-----BEGIN PRIVATE KEY-----\nnonsense\n-----END PRIVATE KEY-----\n", sampleRelease());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "发布私钥格式无效");
}

// ------------------------------------------------------------ paths

TEST(ReleasePaths, WhatAnAgentInstallsAPathAs) {
    struct Case {
        const char* path;
        const char* clean;  // null: refused
    } cases[] = {
        {"wendaro.exe", "wendaro.exe"},
        {"lib/a b.dll", "lib/a b.dll"},
        {"  sub/x.dll ", "sub/x.dll"},
        {"..a/b", "..a/b"},
        {"../x.dll", nullptr},
        {"/abs.dll", nullptr},
        {"a\\b.dll", nullptr},
        {"c:x", nullptr},
        {"C:/x.dll", nullptr},
        {"a//b", nullptr},
        {"./a", nullptr},
        {"a/", nullptr},
        {"a/../b", nullptr},
        {"a/..", nullptr},
        {"..", nullptr},
        {".", nullptr},
        {"", nullptr},
        {"   ", nullptr},
    };
    for (const auto& c : cases) {
        auto got = CleanReleasePath(c.path);
        if (c.clean) {
            ASSERT_TRUE(got.has_value()) << c.path;
            EXPECT_EQ(*got, c.clean);
        } else {
            EXPECT_FALSE(got.has_value()) << c.path << " -> " << got.value_or("");
        }
    }
    EXPECT_FALSE(CleanReleasePath(std::string_view("a\0b", 3)).has_value());
}

TEST(ReleasePaths, WhatAReleaseMayName) {
    for (const char* ok : {"a", "lib/a b.dll", "深/文件", "a.b/c"}) EXPECT_TRUE(IsPublishablePath(ok)) << ok;
    for (const char* bad : {"", "/a", "a/", "a//b", "./a", "a/../b", "..", "a\\b", "c:x", " a", "a ", "\xff"})
        EXPECT_FALSE(IsPublishablePath(bad)) << bad;
    // Where the agents' reading trims, the text alone is clean: the hub
    // serves such a file, but never lists it.
    EXPECT_TRUE(IsCleanRelativePath(" a"));
    EXPECT_FALSE(IsCleanRelativePath(std::string_view("a\0b", 3)));
}

TEST(ReleasePaths, ProtectedFiles) {
    struct Case {
        const char* path;
        bool isProtected;
    } cases[] = {
        {"config.json", true},       {"sub/Tunnels.JSON", true}, {"a/b/QUICK_APPS.json", true},
        {"config.json/", true},      {"config.json.bak", false}, {"myconfig.json", false},
        {"config/x.dll", false},     {"wendaro.exe", false},     {"", false},
        {"sub/CONFIG.JSON", true},   {"Tunnels.json", true},     {"a/b/quick_apps.json", true},
        {"config/other", false},     {"my_config.json", false},
    };
    for (const auto& c : cases) EXPECT_EQ(IsProtectedUpdateFile(c.path), c.isProtected) << c.path;
}

TEST(ReleasePaths, EscapedAsTheHubServesThem) {
    struct Case {
        const char* path;
        const char* escaped;
    } cases[] = {
        {"lib/a b.dll", "lib/a%20b.dll"},
        {"a;b,c?d#e%f", "a%3Bb%2Cc%3Fd%23e%25f"},
        {"keep-_.~$&+=:@", "keep-_.~$&+=:@"},
        {"a-_.~$&+=:@z", "a-_.~$&+=:@z"},
        {"x;y,z?#", "x%3By%2Cz%3F%23"},
        {"中/x", "%E4%B8%AD/x"},
        {"中/文", "%E4%B8%AD/%E6%96%87"},
        {"a\"b'c", "a%22b%27c"},
        {"100%", "100%25"},
    };
    for (const auto& c : cases) EXPECT_EQ(EscapeReleasePath(c.path), c.escaped) << c.path;
    EXPECT_EQ(ReleaseFileURL("lib/a b.dll"), "/downloads/desktop/lib/a%20b.dll");
}

// ------------------------------------------------------------ records

TEST(ReleaseRecords, EmptyKeysAreLeftOutAndReadBack) {
    ReleaseDesktop d;
    EXPECT_EQ(json::encode(toJSON(d)), "{}");
    d = {.Version = "1.2", .Build = 3, .Filename = "p.zip", .Size = 9, .SHA256 = "ab", .Notes = "n",
         .UpdatedAt = "2026-12-15T04:05:06Z", .URL = "/p.zip",
         .Files = {{.Path = "a", .Size = 0, .SHA256 = "cd", .URL = ""}, {.Path = "b", .SHA256 = "ef", .Mode = 0755}},
         .SignedAt = 17};
    const std::string text = json::encode(toJSON(d));
    EXPECT_EQ(text, R"({"version":"1.2","build":3,"filename":"p.zip","size":9,"sha256":"ab","notes":"n",)"
                    R"("updated_at":"2026-12-15T04:05:06Z","url":"/p.zip","files":[{"path":"a","size":0,"sha256":"cd",)"
                    R"("url":""},{"path":"b","size":0,"sha256":"ef","url":"","mode":493}],"signed_at":17})");
    ReleaseDesktop back;
    ASSERT_TRUE(fromJSON(*json::parse(text), back));
    EXPECT_EQ(json::encode(toJSON(back)), text);
}

}  // namespace
}  // namespace wendaro::proto
