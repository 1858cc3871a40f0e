// Published releases, generated from the files in the releases folder:
//
//   releases/desktop.json      {"version":"1.0.2","build":3,"notes":"...","package":"Velkaro-1.0.2.zip"}
//   releases/desktop/...       the installed program's files, listed one by one
//   releases/packages/<name>   full installation packages
//
// "/api/releases/latest" answers the manifest: the version, build and notes
// from desktop.json, every regular file under desktop/ with its size and
// SHA-256 (kept per path, size and modification time, so only changed files
// are hashed again), and the package named by "package" with its size,
// SHA-256 and address. Without desktop.json nothing is published.
// "/downloads/desktop/<path>" and "/downloads/packages/<name>" serve those
// files, with ranges, and never anything outside their folder. Thread-safe.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "core/json.h"
#include "net/http.h"

namespace wendaro::hubd {

// "/"-separated path with each segment percent-encoded as the agents encode
// download paths.
std::string EscapeRelPath(std::string_view path);

class Releases {
public:
    explicit Releases(std::string root);

    // {"ok":true,"desktop":{...}}, or "desktop" null when nothing is published.
    Result<json::Value> Manifest();
    void ServeLatest(net::Request& req, net::ResponseWriter& w);
    // req.path begins with "/downloads/desktop/" or "/downloads/packages/".
    void ServeDownload(net::Request& req, net::ResponseWriter& w);

private:
    struct Hashed {
        std::int64_t size;
        std::int64_t mtimeNs;
        std::string sha256;
    };
    Result<std::string> sha256Of(const std::string& path, std::int64_t size, std::int64_t mtimeNs);

    std::string root_;
    std::mutex mu_;
    std::map<std::string, Hashed> hashes_;
};

}  // namespace wendaro::hubd
