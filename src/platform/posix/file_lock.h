// An flock on a lock file, held until destruction (closing the descriptor
// releases it). The lock file is created when missing and never removed, so
// every process locks the same inode.
#pragma once

#include <optional>
#include <string>

#include "core/error.h"
#include "platform/posix/unique_fd.h"

namespace wendaro::platform::posix {

class FileLock {
public:
    enum class Mode { exclusive, shared };

    // Blocks until the lock can be had.
    static Result<FileLock> acquire(const std::string& path, Mode mode = Mode::exclusive);
    // Nothing (and no wait) when another holder is in the way.
    static Result<std::optional<FileLock>> tryAcquire(const std::string& path, Mode mode);

    // Turns an exclusive lock into a shared one. Not atomic: another process
    // may take the lock exclusively in between, and this call then waits.
    Status share();

private:
    FileLock(posix::UniqueFd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}
    posix::UniqueFd fd_;
    std::string path_;
};

}  // namespace wendaro::platform::posix
