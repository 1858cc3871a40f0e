#include "platform/posix/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>

#include "core/files.h"

namespace wendaro::platform::posix {

namespace {

// flock, repeated when a signal cuts the wait short; 0 or the errno.
int lockFd(int fd, int op) {
    while (::flock(fd, op) != 0) {
        if (errno != EINTR) return errno;
    }
    return 0;
}

Result<UniqueFd> openLockFile(const std::string& path) {
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (!fd) return fail(pathError("open", path, errno));
    return fd;
}

}  // namespace

Result<FileLock> FileLock::acquire(const std::string& path) {
    auto fd = openLockFile(path);
    if (!fd) return fail(fd.error());
    if (int err = lockFd(fd->get(), LOCK_EX); err != 0) return fail(pathError("lock", path, err));
    return FileLock(std::move(*fd));
}

}  // namespace wendaro::platform::posix
