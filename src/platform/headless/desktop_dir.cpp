#ifndef _WIN32

#include "platform/headless/desktop_dir.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>

#include "core/files.h"
#include "platform/platform.h"

namespace wendaro::platform::headless {

std::string desktopDir() {
    std::string dir = Getenv("WENDARO_HEADLESS_DIR");
    if (!dir.empty()) return dir;
    return joinPath(joinPath(joinPath(joinPath(HomeDir(), ".local"), "state"), "Velkaro"), "desktop");
}

Result<std::string> ensureDesktopDir() {
    std::string dir = desktopDir();
    struct stat st {};
    if (::stat(dir.c_str(), &st) == 0) {
        if (!S_ISDIR(st.st_mode)) return fail(pathError("desktop directory", dir, ENOTDIR));
        return dir;
    }
    std::error_code ec;
    std::filesystem::create_directories(fsPath(dir), ec);
    if (ec) return fail(pathError("mkdir", dir, ec));
    // Clipboard contents are the user's own: keep other users out.
    ::chmod(dir.c_str(), 0700);
    return dir;
}

FileLock& FileLock::operator=(FileLock&& o) noexcept {
    if (this != &o) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = o.fd_;
        o.fd_ = -1;
    }
    return *this;
}

FileLock::~FileLock() {
    // Closing the descriptor releases the flock.
    if (fd_ >= 0) ::close(fd_);
}

Result<FileLock> FileLock::acquire(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return fail(pathError("open", path, errno));
    while (::flock(fd, LOCK_EX) != 0) {
        if (errno == EINTR) continue;
        int err = errno;
        ::close(fd);
        return fail(pathError("lock", path, err));
    }
    return FileLock(fd);
}

Status replaceFile(const std::string& path, std::span<const std::string_view> pieces) {
    static std::atomic<unsigned> counter{0};
    auto slash = path.find_last_of('/');
    std::string dir = slash == std::string::npos ? "." : path.substr(0, slash);
    std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    std::string tmp = dir + "/." + base + "." + std::to_string(::getpid()) + "." + std::to_string(counter++) + ".tmp";

    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return fail(pathError("open", tmp, errno));
    auto discard = [&](Error e) -> Status {
        ::close(fd);
        ::unlink(tmp.c_str());
        return fail(std::move(e));
    };
    for (std::string_view piece : pieces) {
        while (!piece.empty()) {
            ssize_t n = ::write(fd, piece.data(), piece.size());
            if (n < 0) {
                if (errno == EINTR) continue;
                return discard(pathError("write", tmp, errno));
            }
            piece.remove_prefix(static_cast<std::size_t>(n));
        }
    }
    if (::close(fd) != 0) {
        int err = errno;
        ::unlink(tmp.c_str());
        return fail(pathError("close", tmp, err));
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        int err = errno;
        ::unlink(tmp.c_str());
        return fail(pathError("rename", tmp, err));
    }
    return {};
}

}  // namespace wendaro::platform::headless

#endif  // _WIN32
