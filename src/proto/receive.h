// Safe reception of files from the network: a sender's name never picks
// another directory, nothing half-written ever stands under a final name, and
// the content is hashed while it is written.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

#include "core/error.h"
#include "net/http.h"
#include "proto/records.h"

namespace wendaro::proto {

// dir joined with the last element of name ("/" and "\" both separate; a
// leading drive such as "C:" is dropped). Fails with "invalid filename" or
// "path escapes target directory". Invalid on every platform: control
// characters and NUL, ":", a trailing "." or blank, and the Windows device
// names (CON, PRN, AUX, NUL, COM1-COM9, LPT1-LPT9, also with an extension).
Result<std::string> SafeJoinBase(std::string_view dir, std::string_view name);
// Like SafeJoinBase, varied as "name (n).ext" while the name is taken. A name
// too long for the file system fails with the system's own error.
Result<std::string> UniqueDestPath(std::string_view dir, std::string_view name);

// Copies source to its end into dir/name through a ".part.<ns>" file (a
// hidden ".part.<ns>.<random>" one in the same folder where the suffix would
// make the name too long), hashing on the way, then renames it into place.
// Reading, hashing and writing run on three threads at once.
// Without overwrite the final name is reserved atomically first, so
// concurrent receptions of one name get different variants. On failure,
// exceptions included, nothing of this reception remains.
Result<SavedFile> StreamToFile(net::BodyReader& source, std::string_view dir, std::string_view name,
                               bool overwrite);

namespace detail {
// Starts one of StreamToFile's worker threads (hashing, writing); throws
// std::system_error as std::thread does when no thread can start. Tests pass
// one that fails.
using StartThread = std::thread (*)(std::function<void()>);
Result<SavedFile> StreamToFile(net::BodyReader& source, std::string_view dir, std::string_view name, bool overwrite,
                               StartThread start);
}  // namespace detail

struct FileHash {
    std::int64_t size = 0;
    std::string sha256;
};
Result<FileHash> HashFile(const std::string& path);

// Removes batch subdirectories beyond the newest `keep` and those older than
// maxAge. Plain files stay. Failures are ignored.
void PruneClipCache(const std::string& dir, std::size_t keep, std::chrono::seconds maxAge);

// The local file name for an item pulled from a peer: the base name of path
// by Windows rules (last element after "\" or "/", trailing separators
// ignored); a folder, which arrives as its ZIP archive, gets ".zip" unless
// its name already ends in it (any case). A path without a usable name
// (empty, ".", separators only, a drive alone) gives
// "remote-<nowSeconds>.zip", also for a folder.
std::string pullLocalName(std::string_view path, bool isDir, std::int64_t nowSeconds);

// Splits a file name into stem and extension (from the last "."; ".bashrc"
// is all extension).
std::pair<std::string, std::string> splitExt(std::string_view path);

}  // namespace wendaro::proto
