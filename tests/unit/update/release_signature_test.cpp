#include "update/release_signature.h"

#include <gtest/gtest.h>

namespace wendaro::update {
namespace {

json::Value sampleRelease() {
    return json::Value::parse(R"({"version":"1.0.2","build":3,"notes":"修复",
        "files":[{"path":"wendaro.exe","size":10,"sha256":"ab"},{"path":"lib/a b.dll","size":2,"sha256":"cd"}]})");
}

TEST(ReleaseSignature, SignedReleaseVerifiesWhateverTheKeyOrder) {
    auto key = generateReleaseKey();
    ASSERT_TRUE(key.has_value()) << key.error().message();
    auto pub = releasePublicKey(key->privatePem);
    ASSERT_TRUE(pub.has_value());
    EXPECT_EQ(*pub, key->publicKey);

    auto desktop = sampleRelease();
    auto sig = signRelease(key->privatePem, desktop);
    ASSERT_TRUE(sig.has_value()) << sig.error().message();
    desktop["signature"] = *sig;
    EXPECT_TRUE(verifyRelease(key->publicKey, desktop).has_value());

    // The same object with its keys in another order, as another writer
    // might send it.
    auto reordered = json::Value::parse(R"({"files":[{"sha256":"ab","size":10,"path":"wendaro.exe"},
        {"size":2,"path":"lib/a b.dll","sha256":"cd"}],"build":3,"notes":"修复","version":"1.0.2"})");
    reordered["signature"] = *sig;
    EXPECT_TRUE(verifyRelease(key->publicKey, reordered).has_value());
}

TEST(ReleaseSignature, RefusesWhatDoesNotVerify) {
    auto key = generateReleaseKey();
    auto other = generateReleaseKey();
    ASSERT_TRUE(key && other);
    auto signedRelease = sampleRelease();
    signedRelease["signature"] = *signRelease(key->privatePem, signedRelease);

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
        auto st = verifyRelease(c.publicKey, c.desktop);
        ASSERT_FALSE(st.has_value()) << c.name;
        EXPECT_EQ(st.error().message(), c.error) << c.name;
    }
}

// The signing time is part of what is signed: changing it breaks the
// signature. A failed signing leaves the object as it was.
TEST(ReleaseSignature, SignReleaseAtSignsTheSigningTimeToo) {
    auto key = generateReleaseKey();
    ASSERT_TRUE(key);
    const auto at = std::chrono::system_clock::time_point(std::chrono::milliseconds(1800000000123));
    auto desktop = sampleRelease();
    ASSERT_TRUE(signReleaseAt(key->privatePem, desktop, at));
    EXPECT_EQ(desktop["signed_at"], 1800000000123);
    EXPECT_TRUE(verifyRelease(key->publicKey, desktop));
    auto moved = desktop;
    moved["signed_at"] = 1800000000124;
    EXPECT_EQ(verifyRelease(key->publicKey, moved).error().message(), "更新清单签名无效");

    const auto before = desktop;
    EXPECT_EQ(signReleaseAt("not a key", desktop, at).error().message(), "发布私钥格式无效");
    EXPECT_EQ(desktop, before);
    json::Value notAnObject = json::Value::array();
    EXPECT_FALSE(signReleaseAt(key->privatePem, notAnObject, at));
    EXPECT_EQ(notAnObject, json::Value::array());
}

TEST(ReleaseSignature, PrivateKeyMustBeEd25519Pem) {
    auto r = signRelease("-----BEGIN PRIVATE KEY-----\nnonsense\n-----END PRIVATE KEY-----\n", sampleRelease());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "发布私钥格式无效");
}

}  // namespace
}  // namespace wendaro::update
