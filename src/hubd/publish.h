// Publishing a built installation as the hub's desktop release, and the key
// that signs it. Both run as one-shot commands beside (or without) a running
// hub, which serves the new release from its next request on.
//
// A release is copied into releases/staging/<name>/ (files under desktop/,
// then the manifest's "desktop" object as desktop.json), moved to
// releases/published/<name>/ and only then made current by replacing
// releases/current.json in one rename (the layout is in releases.h). Readers
// therefore see either the old release whole or the new one whole. The
// release replaced stays on disk, so downloads begun under its manifest can
// finish; releases older than it are removed.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/error.h"

namespace wendaro::hubd {

// <data>/release_key.pem: the Ed25519 private key (PKCS#8 PEM, owner-only).
std::string ReleaseKeyFile(const std::string& dataDir);

// Creates the signing key and returns its public key (base64). An existing
// key is never replaced: that fails with ErrorKind::exists, naming the file
// and its public key. The key appears under its name complete or not at all.
Result<std::string> CreateReleaseKey(const std::string& dataDir);

struct PublishRequest {
    std::string dataDir;  // releases go to <dataDir>/releases, the key is read from there
    std::string version;  // dotted numbers, at most three, with an optional leading "v"
    std::int64_t build = 0;  // above 0
    std::string notes;
    std::string folder;  // the built installation
};

struct Published {
    std::string name;  // folder under releases/published
    std::size_t files = 0;
    std::int64_t bytes = 0;
    // For the operator: protected files left out.
    std::vector<std::string> warnings;
};

// Whether a version is published as given: "1", "1.2", "v1.2.3".
bool ValidReleaseVersion(std::string_view version);

// Copies every regular file under folder (recursively) and publishes it,
// listed with its size, SHA-256 and, when executable, its mode
// (PublishedMode), signed with the data folder's release key.
// Refused with ErrorKind::invalidInput, leaving the served release as it
// was: a bad version, build or notes, a folder that is missing or holds no
// file to publish, a symbolic link or special file anywhere in it, or a path
// the agents would not install as it is (proto::IsPublishablePath). Refused
// with ErrorKind::notFound without a release key (agents install signed
// releases only), and with the key's error when it cannot be read or used.
// Files with a protected base name (proto::IsProtectedUpdateFile) are left
// out with a warning. File contents are streamed: copied and hashed in one
// pass.
Result<Published> PublishRelease(const PublishRequest& req);

}  // namespace wendaro::hubd
