// An exclusive flock on a lock file, held until destruction (closing the
// descriptor releases it). The lock file is created when missing and never removed, so
// every process locks the same inode.
#pragma once

#include <string>

#include "core/error.h"
#include "platform/posix/unique_fd.h"

namespace wendaro::platform::posix {

class FileLock {
public:
    // Blocks until the lock can be had.
    static Result<FileLock> acquire(const std::string& path);

private:
    explicit FileLock(posix::UniqueFd fd) : fd_(std::move(fd)) {}
    posix::UniqueFd fd_;
};

}  // namespace wendaro::platform::posix
