// Ed25519 signatures over the published desktop release (OpenSSL).
//
// The hub signs the "desktop" object of its release manifest and carries the
// signature in that object's "signature" key; readers that do not know the
// key ignore it. What is signed is a fixed prefix followed by the object
// without "signature", written compactly with every object's keys in
// ascending byte order, so that key order on the wire does not matter.
//
// The signed object carries the time it was signed under "signed_at" (Unix
// milliseconds), so that agents can refuse an old manifest served again.
//
// Keys: the private key as PKCS#8 PEM; the public key and the signature as
// standard base64 of their raw bytes (32 and 64 bytes).
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/json.h"

namespace wendaro::update {

inline constexpr std::string_view kSignatureKey = "signature";
inline constexpr std::string_view kSignedAtKey = "signed_at";

std::string releaseSigningBytes(const json::Value& desktop);

struct ReleaseKey {
    std::string privatePem;
    std::string publicKey;  // base64 of the 32 raw bytes
};
Result<ReleaseKey> generateReleaseKey();
// The public key (base64) belonging to a PEM private key.
Result<std::string> releasePublicKey(std::string_view privatePem);

// The base64 signature of `desktop` (its own "signature" key is left out).
Result<std::string> signRelease(std::string_view privatePem, const json::Value& desktop);
// Sets the object's "signed_at" to `at`, then its "signature"; `desktop` is
// unchanged on failure.
Status signReleaseAt(std::string_view privatePem, json::Value& desktop, std::chrono::system_clock::time_point at);
// Checks the "signature" key of `desktop` against the base64 public key.
// Errors: "更新清单未签名", "更新清单签名无效", "发布公钥格式无效".
Status verifyRelease(std::string_view publicKey, const json::Value& desktop);

}  // namespace wendaro::update
