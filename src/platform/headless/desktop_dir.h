// The directory that holds the headless desktop: clipboard, cursor position
// and recorded input. It belongs to one user and is shared by every process
// of that user (the agent and one-shot commands), so everything in it is
// written atomically (a temporary file renamed over the old one) and every
// read-modify-write happens under an flock on a lock file.
// Linux only: the Windows build uses the win32 desktop.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "core/error.h"

namespace wendaro::platform::headless {

// WENDARO_HEADLESS_DIR, else ~/.local/state/Velkaro/desktop. Read anew on
// every call, so a process (or a test) may switch desktops at run time.
std::string desktopDir();
// The directory, created owner-only (with its parents) when missing.
Result<std::string> ensureDesktopDir();

// File names inside the directory.
inline constexpr std::string_view kClipboardFile = "clipboard";
inline constexpr std::string_view kClipboardLock = "clipboard.lock";
inline constexpr std::string_view kCursorFile = "cursor";
inline constexpr std::string_view kInputFile = "input.jsonl";
inline constexpr std::string_view kInputLock = "input.lock";

// An exclusive flock on a lock file, held until destruction. The lock file is
// created when missing and never removed, so every process locks the same
// inode.
class FileLock {
public:
    // Blocks until the lock is free.
    static Result<FileLock> acquire(const std::string& path);

    FileLock(FileLock&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
    FileLock& operator=(FileLock&& o) noexcept;
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    ~FileLock();
    bool held() const { return fd_ >= 0; }

private:
    explicit FileLock(int fd) : fd_(fd) {}
    int fd_ = -1;
};

// Writes the pieces, in order, to a temporary file beside path and renames it
// over path, so readers in any process see the old file or the new one, never
// a mix. The temporary name starts with "." and ends in ".tmp".
Status replaceFile(const std::string& path, std::span<const std::string_view> pieces);
inline Status replaceFile(const std::string& path, std::string_view data) {
    return replaceFile(path, std::span<const std::string_view>(&data, 1));
}

}  // namespace wendaro::platform::headless
