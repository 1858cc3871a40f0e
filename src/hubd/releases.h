// Published releases: what the release routes answer (their HTTP side is in
// server.h). Two ways to publish, one manifest:
//
// A release published with "wendaro-hub release" (see publish.h), which wins
// whenever one is published: kept in the store (store.h), so that every hub
// of one store serves it. Its manifest (the "desktop" object) is served
// exactly as written and signed; Resign replaces it, signed anew. Its files
// are read from the store chunk by chunk as they are downloaded.
//
// A releases folder laid out by hand:
//
//   releases/desktop.json      {"version":"1.0.2","build":3,"notes":"...","package":"Velkaro-1.0.2.zip"}
//   releases/desktop/...       the installed program's files, listed one by one
//   releases/packages/<name>   full installation packages
//
// There the manifest is made on each request: the version, build and notes
// from desktop.json, every regular file under desktop/ with its size,
// SHA-256 (kept per path, size and modification time, so only changed files
// are hashed again) and mode (see PublishedMode), and the package named by
// "package" with its size, SHA-256 and address, signed on each request when
// the hub has a release key. Without desktop.json nothing is published.
//
// Agents refuse a manifest signed long ago, so the running hub signs the
// published release again as it starts and twice a day (Resign, driven by
// HubServer). The public half of the release key is handed out too: an
// agent takes it at its first login.
//
// Downloads under "/downloads/desktop/" are the files of the release whose
// manifest is served, under "/downloads/packages/" the hand-laid packages,
// and never anything outside their folder. Thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"
#include "hubd/store.h"
#include "net/seekable_file.h"

namespace wendaro::hubd {

// A manifest file entry's "mode": the file's permission bits as a number
// (493 for rwxr-xr-x) when one of its execute bits is set, for agents create
// such a file executable where it is new; else 0, which leaves "mode" out,
// so that those entries stay as readers without it know them.
std::int64_t PublishedMode(std::filesystem::perms perms);

// "2026-12-15T04:05:06Z", the form of "updated_at".
std::string FormatUpdatedAt(std::chrono::system_clock::time_point t);

// What a download path names: a file laid out by hand, or one of the
// published release in the store.
struct ReleaseDownload {
    std::string file;  // the hand-laid file; empty for a stored one
    std::string release;
    std::string path;
    std::int64_t size = 0;
    std::chrono::system_clock::time_point modTime;  // the release's publishing
};

// A file of a published release, read from the store as a download asks for
// it, straight into the caller's buffer, so that serving it holds no more
// than that buffer whatever the file's size. A chunk that is missing or short
// (the release removed meanwhile) fails the read rather than giving other
// bytes. One thread at a time.
class StoredReleaseReader final : public net::ReadSeeker {
public:
    StoredReleaseReader(Store& store, std::string release, std::string path, std::int64_t size);
    Result<std::size_t> read(char* buf, std::size_t n) override;
    Status seek(std::int64_t offset) override;

private:
    Store& store_;
    const std::string release_;
    const std::string path_;
    const std::int64_t size_;
    std::int64_t pos_ = 0;
};

class Releases {
public:
    // root: the hand-laid releases folder; secretFile: the release secret
    // that opens the store's key (release_key.h).
    Releases(Store& store, std::string root, std::string secretFile);

    // The manifest's "desktop" object (proto/release.h), signed when the hub
    // has a key; none when nothing is published. A published release is read
    // again only when the store's current revision moved. Failures: the
    // store's (unavailable while the database is down), or the hub's own
    // (its releases folder or key): an internal error "发布目录有误: <cause>".
    Result<std::optional<json::Value>> Manifest();
    // The public half of the release key (base64); notFound without a key.
    Result<std::string> PublicKey();
    // Signs the published release again at `now`, unless another hub has
    // signed it at that time or later, and stores it in place of the old
    // manifest (Store::ResignRelease, which a publish meanwhile wins).
    // Nothing to do without a key or a published release.
    Status Resign(std::chrono::system_clock::time_point now);
    // The file a download path names ("/downloads/desktop/..." or
    // "/downloads/packages/..."), inside its folder or release; notFound for
    // any other path.
    Result<ReleaseDownload> Download(std::string_view urlPath);
    Store& store() { return store_; }

private:
    struct Hashed {
        std::int64_t size;
        std::int64_t mtimeNs;
        std::string sha256;
    };
    Result<std::string> sha256Of(const std::string& path, std::int64_t size, std::int64_t mtimeNs);
    Result<std::optional<json::Value>> handLaidManifest();
    Result<json::Value> publishedManifest(const CurrentRelease& current);
    // The private key, once the store has one.
    Result<std::optional<std::string>> signingKey();
    Result<std::string> handLaidFile(std::string_view folder, std::string_view rel);

    Store& store_;
    const std::string root_;
    const std::string secretFile_;
    std::mutex mu_;
    std::map<std::string, Hashed> hashes_;
    // The manifest of the last current revision read.
    std::optional<std::pair<CurrentRelease, json::Value>> published_;
    // A key once stored is never replaced, so it is opened once.
    std::optional<std::string> keyPem_;
};

}  // namespace wendaro::hubd
