// The directory that holds the headless desktop: clipboard, cursor position
// and recorded input. It belongs to one user and is shared by every process
// of that user (the agent and one-shot commands), so everything in it is
// written atomically (a temporary file renamed over the old one) and every
// read-modify-write happens under an flock on a lock file.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "core/error.h"
#include "platform/posix/file_lock.h"

namespace wendaro::platform::headless {

// The directory, created owner-only (with its parents) when missing.
Status ensureDesktopDir(const std::string& dir);

// File names inside the directory.
inline constexpr std::string_view kClipboardFile = "clipboard";
inline constexpr std::string_view kClipboardLock = "clipboard.lock";
inline constexpr std::string_view kCursorFile = "cursor";
inline constexpr std::string_view kInputFile = "input.jsonl";
inline constexpr std::string_view kInputLock = "input.lock";

// Read-modify-writes lock exclusively.
using posix::FileLock;

// Replaces the file at path with the pieces, written in order, owner-only:
// readers in any process see the old file or the new one, never a mix. The
// temporary file beside it is named ".<name>.<pid>.<n>.tmp", unique among
// the writers of all processes.
Status replaceDesktopFile(const std::string& path, std::span<const std::string_view> pieces);
inline Status replaceDesktopFile(const std::string& path, std::string_view data) {
    return replaceDesktopFile(path, std::span<const std::string_view>(&data, 1));
}

}  // namespace wendaro::platform::headless
