// Published releases: what the release routes answer (their HTTP side is in
// server.h). Two ways to publish, one manifest:
//
// A release published with "wendaro-hub release" (see publish.h), which wins
// whenever current.json exists:
//
//   releases/current.json                {"release":"<name>"}: the release served;
//                                        replaced by one rename, the switch
//   releases/published/<name>/desktop.json  the manifest's "desktop" object,
//                                        served exactly as written (and signed);
//                                        Resign replaces it, signed anew
//   releases/published/<name>/desktop/...   its files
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

namespace wendaro::hubd {

// A manifest file entry's "mode": the file's permission bits as a number
// (493 for rwxr-xr-x) when one of its execute bits is set, for agents create
// such a file executable where it is new; else 0, which leaves "mode" out,
// so that those entries stay as readers without it know them.
std::int64_t PublishedMode(std::filesystem::perms perms);

// "2026-12-15T04:05:06Z", the form of "updated_at".
std::string FormatUpdatedAt(std::chrono::system_clock::time_point t);

// The release key's PEM text in keyFile; none when there is no such file.
Result<std::optional<std::string>> ReadReleaseKey(const std::string& keyFile);

// Paths of the published layout above.
std::string CurrentReleaseFile(const std::string& root);
std::string PublishedDir(const std::string& root);
// The name of the release current.json points at, none without the file.
Result<std::optional<std::string>> CurrentRelease(const std::string& root);
// Whether a release name is one the publisher makes: letters, digits and "-".
bool ValidReleaseName(std::string_view name);

class Releases {
public:
    // keyFile: the release key (PKCS#8 PEM); empty or missing: none.
    explicit Releases(std::string root, std::string keyFile = "");

    // The manifest's "desktop" object (proto/release.h), signed when the hub
    // has a key; none when nothing is published. Any failure is the hub's
    // own (its releases folder or key): an internal error "发布目录有误:
    // <cause>".
    Result<std::optional<json::Value>> Manifest();
    // The public half of the release key (base64); notFound without a key.
    Result<std::string> PublicKey();
    // Signs the published release (current.json's) again at `now` and
    // replaces its desktop.json in one rename. Nothing to do without a key or
    // a published release.
    Status Resign(std::chrono::system_clock::time_point now);
    // The file a download path names ("/downloads/desktop/..." or
    // "/downloads/packages/..."), resolved inside its folder; notFound for
    // any other path.
    Result<std::string> DownloadFile(std::string_view urlPath);

private:
    struct Hashed {
        std::int64_t size;
        std::int64_t mtimeNs;
        std::string sha256;
    };
    Result<std::string> sha256Of(const std::string& path, std::int64_t size, std::int64_t mtimeNs);
    Result<std::optional<json::Value>> currentManifest();
    Result<std::optional<json::Value>> handLaidManifest();
    Result<json::Value> publishedDesktop(const std::string& name);
    std::string publishedManifestFile(const std::string& name) const;
    // The folder "/downloads/desktop/" serves from.
    Result<std::string> desktopFolder();

    std::string root_;
    const std::string keyFile_;
    std::mutex mu_;
    std::map<std::string, Hashed> hashes_;
    // The last published manifest read, with the file's identity when read:
    // only a new signature (Resign, here or in another process) changes it.
    struct PublishedManifest {
        std::string path;
        std::uint64_t inode;
        std::int64_t size;
        std::int64_t mtimeNs;
        json::Value desktop;
    };
    std::optional<PublishedManifest> published_;
};

}  // namespace wendaro::hubd
