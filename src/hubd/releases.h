// Published releases. Two ways to publish, one manifest route:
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
// There "/api/releases/latest" answers a manifest made on each request: the
// version, build and notes from desktop.json, every regular file under
// desktop/ with its size, SHA-256 (kept per path, size and modification
// time, so only changed files are hashed again) and mode (see
// PublishedMode), and the package named by
// "package" with its size, SHA-256 and address, signed on each request when
// the hub has a release key. Without desktop.json nothing is published.
//
// Agents refuse a manifest signed long ago, so the running hub signs the
// published release again as it starts and twice a day (Resign, driven by
// HubServer).
// "/api/releases/key" answers the public half of the release key, which an
// agent takes at its first login.
//
// "/downloads/desktop/<path>" serves the files of the release whose manifest
// is served, "/downloads/packages/<name>" the hand-laid packages, with ranges,
// and never anything outside their folder. Thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "core/json.h"
#include "net/http.h"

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

    // {"ok":true,"desktop":{...}}, or "desktop" null when nothing is published.
    Result<json::Value> Manifest();
    void ServeLatest(net::Request& req, net::ResponseWriter& w);
    // {"ok":true,"public_key":"<base64>"}; 404 without a key.
    void ServeKey(net::Request& req, net::ResponseWriter& w);
    // Signs the published release (current.json's) again at `now` and
    // replaces its desktop.json in one rename. Nothing to do without a key or
    // a published release.
    Status Resign(std::chrono::system_clock::time_point now);
    // req.path begins with "/downloads/desktop/" or "/downloads/packages/".
    void ServeDownload(net::Request& req, net::ResponseWriter& w);

private:
    struct Hashed {
        std::int64_t size;
        std::int64_t mtimeNs;
        std::string sha256;
    };
    Result<std::string> sha256Of(const std::string& path, std::int64_t size, std::int64_t mtimeNs);
    Result<json::Value> handLaidManifest();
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
