// What the file system reports for one directory entry, the entry itself
// rather than what a symbolic link points to. linkInfo is defined in
// core/posix/files.cpp and core/win32/files.cpp.
#pragma once

#include <cstdint>
#include <string>

#include "core/error.h"
#include "core/timefmt.h"

namespace wendaro {

struct FileInfo {
    bool isDir = false;
    bool isLink = false;
    std::int64_t size = 0;
    SystemTime modTime{};
};

// The entry at path without following a final symbolic link (lstat): for a
// link, the link's own size (the length of its target text) and time. On
// Windows a link's time is not available this way and stays zero.
Result<FileInfo> linkInfo(const std::string& path);

}  // namespace wendaro
