// The file calls of core/files.h and core/file_info.h on POSIX.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>  // renameat2

#include "core/file_info.h"
#include "core/files.h"

namespace wendaro {

namespace {

int openFd(const std::string& path, int flags, mode_t mode) { return ::open(path.c_str(), flags | O_CLOEXEC, mode); }

Error notRegular(const std::string& path) {
    return Error(ErrorKind::invalidInput, "open " + path + ": not a regular file");
}

}  // namespace

Result<OutFile> OutFile::open(const std::string& path, Mode mode, bool ownerOnly) {
    int flags = O_WRONLY | O_CREAT;
    switch (mode) {
        case Mode::truncate: flags |= O_TRUNC; break;
        case Mode::exclusive: flags |= O_EXCL; break;
        case Mode::append: flags |= O_APPEND; break;
    }
    int fd = openFd(path, flags, ownerOnly ? 0600 : 0644);
    if (fd < 0) return fail(pathError("open", path, errno));
    // An existing file keeps its mode on open; tighten it when asked.
    if (ownerOnly) ::fchmod(fd, 0600);
    return OutFile(fd);
}

Result<OutFile> OutFile::createNew(const std::string& path, unsigned perms) {
    const mode_t bits = static_cast<mode_t>(perms & 0777);
    int fd = openFd(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, bits);
    if (fd < 0) return fail(pathError("open", path, errno));
    OutFile file(fd);
    if (::fchmod(fd, bits) != 0) return fail(pathError("chmod", path, errno));
    return file;
}

OutFile& OutFile::operator=(OutFile&& o) noexcept {
    if (this != &o) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = o.fd_;
        o.fd_ = -1;
    }
    return *this;
}

OutFile::~OutFile() {
    if (fd_ >= 0) ::close(fd_);
}

Status OutFile::write(const char* data, std::size_t n) {
    while (n > 0) {
        ssize_t w = ::write(fd_, data, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return fail(errnoError("write", errno));
        }
        data += w;
        n -= static_cast<std::size_t>(w);
    }
    return {};
}

Status OutFile::close() {
    if (fd_ < 0) return {};
    int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) return fail(errnoError("close", errno));
    return {};
}

Result<InFile> InFile::open(const std::string& path) {
    int fd = openFd(path, O_RDONLY, 0);
    if (fd < 0) return fail(pathError("open", path, errno));
    return InFile(fd);
}

// Opened without blocking, then looked at before anything is read.
Result<InFile> InFile::openRegular(const std::string& path) {
    int fd = openFd(path, O_RDONLY | O_NONBLOCK | O_NOCTTY, 0);
    if (fd < 0) return fail(pathError("open", path, errno));
    InFile file(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return fail(notRegular(path));
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return file;
}

InFile& InFile::operator=(InFile&& o) noexcept {
    if (this != &o) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = o.fd_;
        o.fd_ = -1;
    }
    return *this;
}

InFile::~InFile() {
    if (fd_ >= 0) ::close(fd_);
}

Result<std::size_t> InFile::read(char* buf, std::size_t n) {
    for (;;) {
        ssize_t r = ::read(fd_, buf, n);
        if (r < 0) {
            if (errno == EINTR) continue;
            return fail(errnoError("read", errno));
        }
        return static_cast<std::size_t>(r);
    }
}

Status InFile::seek(std::int64_t offset) {
    static_assert(sizeof(off_t) == 8, "64-bit file offsets required");
    if (offset < 0) return fail("seek: invalid argument");
    if (::lseek(fd_, static_cast<off_t>(offset), SEEK_SET) < 0) return fail(errnoError("seek", errno));
    return {};
}

Result<std::uint64_t> InFile::size() const {
    struct stat st {};
    if (::fstat(fd_, &st) != 0) return fail(errnoError("stat", errno));
    return static_cast<std::uint64_t>(st.st_size);
}

Status replacePlaceholder(const std::string& from, const std::string& path) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, path.c_str(), RENAME_EXCHANGE) == 0) {
        // The received file stands under its name now; an empty file left
        // beside it, should removing it fail, is all that could go wrong.
        ::unlink(from.c_str());
        return {};
    }
    return renameFile(from, path);
}

Result<FileInfo> linkInfo(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return fail(pathError("lstat", path, errno));
    FileInfo info;
    info.isDir = S_ISDIR(st.st_mode);
    info.isLink = S_ISLNK(st.st_mode);
    info.size = static_cast<std::int64_t>(st.st_size);
    info.modTime = SystemTime(std::chrono::duration_cast<SystemTime::duration>(
        std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    return info;
}

}  // namespace wendaro
