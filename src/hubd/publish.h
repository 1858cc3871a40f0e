// Publishing a built installation as the hub's desktop release, into the
// store (store.h), so that every hub of the store serves it from its next
// request on. Runs as a one-shot command beside (or without) running hubs.
//
// A release is staged in the store file by file, chunk by chunk (never a
// whole file in memory), with its manifest made as the files go in, and
// then made current in one transaction (Store::SwitchRelease). Readers
// therefore see either the old release whole or the new one whole. The
// release replaced stays, so that downloads begun under its manifest can
// finish; releases older than it are removed.
//
// Hubs before the store held releases kept them as files in the data
// folder: ImportFileReleases takes those in once.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/error.h"
#include "hubd/store.h"

namespace wendaro::hubd {

struct PublishRequest {
    std::string version;  // dotted numbers, at most three, with an optional leading "v"
    std::int64_t build = 0;  // above 0
    std::string notes;
    std::string folder;      // the built installation
    std::string secretFile;  // the release secret, which opens the store's key
    std::string storeName;   // the store as the operator names it, for messages
};

struct Published {
    std::string name;  // the release's in the store
    std::size_t files = 0;
    std::int64_t bytes = 0;
    // For the operator: protected files left out.
    std::vector<std::string> warnings;
};

// Whether a version is published as given: "1", "1.2", "v1.2.3".
bool ValidReleaseVersion(std::string_view version);

// Copies every regular file under folder (recursively) into the store and
// publishes it, listed with its size, SHA-256 and, when executable, its mode
// (PublishedMode), signed with the store's release key.
// Refused with ErrorKind::invalidInput, leaving the served release as it
// was: a bad version, build or notes, a folder that is missing or holds no
// file to publish, a symbolic link or special file anywhere in it, or a path
// the agents would not install as it is (proto::IsPublishablePath). Refused
// with ErrorKind::notFound without a release key (agents install signed
// releases only), and with the key's error when it cannot be opened or used.
// Files with a protected base name (proto::IsProtectedUpdateFile) are left
// out with a warning. File contents are streamed: read and hashed in one
// pass, chunk by chunk. A store that fails on the way (unavailable while the
// database is down) leaves nothing published; what was staged goes, here or
// with the next release.
Result<Published> PublishRelease(Store& store, const PublishRequest& req);

// Takes the release and the key an older hub kept as files in dataDir
// (releases/current.json with releases/published/<name>/, and
// release_key.pem) into the store, each only while the store holds none;
// the key sealed under the secret of secretFile, made when missing. The
// files stay where they are, no longer read. Returns what it did, for the
// operator, or nothing. Several hubs importing at once import each once.
Result<std::vector<std::string>> ImportFileReleases(Store& store, const std::string& dataDir,
                                                    const std::string& secretFile);

}  // namespace wendaro::hubd
