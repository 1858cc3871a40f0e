// A published desktop release, as wendaro-hub serves it and the agents
// install it: the manifest records, the paths a release may name, the files
// an update never replaces, and the manifest's signature.
//
// Signature: Ed25519 (OpenSSL) over the "desktop" object, carried in that
// object's "signature" key, which readers that do not know the key ignore.
// What is signed is a fixed prefix followed by the object without
// "signature", written compactly with every object's keys in ascending byte
// order, so that key order on the wire does not matter. The object carries
// the time it was signed under "signed_at" (Unix milliseconds), so that
// agents can refuse an old manifest served again. Keys: the private key as
// PKCS#8 PEM; the public key and the signature as standard base64 of their
// raw bytes (32 and 64 bytes).
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "core/record_fields.h"

namespace wendaro::proto {

// Where the hub serves the files of the release and the full packages.
inline constexpr std::string_view kReleaseFilesPrefix = "/downloads/desktop/";
inline constexpr std::string_view kReleasePackagesPrefix = "/downloads/packages/";

// The largest manifest reply the agents read, and so the largest manifest
// the hub publishes.
inline constexpr std::size_t kManifestLimit = 8 << 20;

inline constexpr std::string_view kSignatureKey = "signature";
inline constexpr std::string_view kSignedAtKey = "signed_at";

// One file of a published release.
struct ReleaseFile {
    std::string Path;  // relative to the install folder, "/" separated
    std::int64_t Size = 0;
    std::string SHA256;
    std::string URL;          // absolute, relative to the hub, or empty
    std::string LocalSHA256;  // an agent's own: the installed file's digest, "" when missing or unreadable
    // "mode": the POSIX permission bits the file was published with, given
    // for executable files only; 0 when absent.
    std::int64_t Mode = 0;
};

constexpr auto recordFields(std::type_identity<ReleaseFile>) {
    return json::fields(json::field("path", &ReleaseFile::Path),
                        json::field("size", &ReleaseFile::Size),
                        json::field("sha256", &ReleaseFile::SHA256),
                        json::field("url", &ReleaseFile::URL),
                        json::field("local_sha256", &ReleaseFile::LocalSHA256).omitIfEmpty(),
                        json::field("mode", &ReleaseFile::Mode).omitIfEmpty());
}

// The published desktop release; every key is left out when empty. The
// package (Filename, Size, SHA256, URL) is a full installation as one ZIP;
// Files list the installation file by file.
struct ReleaseDesktop {
    std::string Version;
    std::int64_t Build = 0;
    std::string Filename;
    std::int64_t Size = 0;
    std::string SHA256;
    std::string Notes;
    std::string UpdatedAt;  // "2026-12-15T04:05:06Z"
    std::string URL;
    std::vector<ReleaseFile> Files;
    std::int64_t SignedAt = 0;  // set by SignReleaseAt
};

constexpr auto recordFields(std::type_identity<ReleaseDesktop>) {
    return json::fields(json::field("version", &ReleaseDesktop::Version).omitIfEmpty(),
                        json::field("build", &ReleaseDesktop::Build).omitIfEmpty(),
                        json::field("filename", &ReleaseDesktop::Filename).omitIfEmpty(),
                        json::field("size", &ReleaseDesktop::Size).omitIfEmpty(),
                        json::field("sha256", &ReleaseDesktop::SHA256).omitIfEmpty(),
                        json::field("notes", &ReleaseDesktop::Notes).omitIfEmpty(),
                        json::field("updated_at", &ReleaseDesktop::UpdatedAt).omitIfEmpty(),
                        json::field("url", &ReleaseDesktop::URL).omitIfEmpty(),
                        json::field("files", &ReleaseDesktop::Files).omitIfEmpty(),
                        json::field(kSignedAtKey, &ReleaseDesktop::SignedAt).omitIfEmpty());
}

// The reply of "/api/releases/latest" (proto/hub_api.h).
struct LatestRelease {
    bool ok = false;
    // The ReleaseDesktop object as the hub signed it, taken as JSON since
    // the signature covers it as sent; null when nothing is published.
    json::Value desktop;
};

constexpr auto recordFields(std::type_identity<LatestRelease>) {
    return json::fields(json::field("ok", &LatestRelease::ok).writeOnly(),
                        json::field("desktop", &LatestRelease::desktop));
}

json::Value toJSON(const ReleaseFile& v);
json::Value toJSON(const ReleaseDesktop& v);
json::Value toJSON(const LatestRelease& v);
Status fromJSON(const json::Value& j, ReleaseFile& v);
Status fromJSON(const json::Value& j, ReleaseDesktop& v);
Status fromJSON(const json::Value& j, LatestRelease& v);

// ------------------------------------------------------------ paths

// Whether a path stays inside the folder it is taken in, by its text alone:
// "/"-separated segments, none of them empty, "." or "..", and no backslash,
// colon or NUL anywhere.
bool IsCleanRelativePath(std::string_view path);
// The path an agent installs a manifest path as: trimmed of surrounding
// white space, then taken only when it is clean.
std::optional<std::string> CleanReleasePath(std::string_view path);
// Whether a release may name the path: an agent installs it as it is (clean
// and already trimmed) and it is UTF-8.
bool IsPublishablePath(std::string_view path);

// "/"-separated path with each segment percent-encoded: letters, digits and
// "-_.~$&+=:@" stay.
std::string EscapeReleasePath(std::string_view path);
// Where the hub serves a file of the release: kReleaseFilesPrefix and the
// escaped path.
std::string ReleaseFileURL(std::string_view relPath);

// The files an update never replaces, by base name in any letter case: an
// agent's own settings and lists beside the program.
inline constexpr std::array<std::string_view, 3> kProtectedUpdateFiles = {"config.json", "tunnels.json",
                                                                         "quick_apps.json"};
// Whether the base name of relPath (trailing "/" ignored) is one of them.
bool IsProtectedUpdateFile(std::string_view relPath);

// ------------------------------------------------------------ signature

std::string ReleaseSigningBytes(const json::Value& desktop);

struct ReleaseKey {
    std::string privatePem;
    std::string publicKey;  // base64 of the 32 raw bytes
};
Result<ReleaseKey> GenerateReleaseKey();
// The public key (base64) belonging to a PEM private key.
Result<std::string> ReleasePublicKey(std::string_view privatePem);

// The base64 signature of `desktop` (its own "signature" key is left out).
Result<std::string> SignRelease(std::string_view privatePem, const json::Value& desktop);
// Sets the object's "signed_at" to `at`, then its "signature"; `desktop` is
// unchanged on failure.
Status SignReleaseAt(std::string_view privatePem, json::Value& desktop, std::chrono::system_clock::time_point at);
// Checks the "signature" key of `desktop` against the base64 public key.
// Errors: "更新清单未签名", "更新清单签名无效", "发布公钥格式无效".
Status VerifyRelease(std::string_view publicKey, const json::Value& desktop);

}  // namespace wendaro::proto
