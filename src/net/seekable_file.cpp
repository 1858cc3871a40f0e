#include "net/seekable_file.h"

#include <cerrno>

#ifdef _WIN32
#include <sys/stat.h>
#include <sys/types.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "core/files.h"

namespace wendaro::net {

namespace {

Error notRegular(const std::string& path) { return Error(ErrorKind::invalidInput, "open " + path + ": not a regular file"); }

}  // namespace

// Only regular files are opened: a pipe or a device could block a read (or,
// on POSIX, the open itself) for good. POSIX opens without blocking and looks
// at what it opened before it reads; on Windows opening never waits for a
// pipe's other end, so the look follows the open there.
Result<SeekableFile> SeekableFile::open(const std::string& path) {
#ifdef _WIN32
    std::FILE* f = _wfopen(fsPath(path).c_str(), L"rbN");  // N: not inherited by children
    if (!f) return fail(pathError("open", path, errno));
    struct _stat64 st {};
    if (_fstat64(_fileno(f), &st) != 0 || (st.st_mode & _S_IFMT) != _S_IFREG) {
        std::fclose(f);
        return fail(notRegular(path));
    }
#else
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return fail(pathError("open", path, errno));
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return fail(notRegular(path));
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    std::FILE* f = ::fdopen(fd, "rb");
    if (!f) {
        int err = errno;
        ::close(fd);
        return fail(pathError("open", path, err));
    }
#endif
    // Reads are large; stdio's own buffer would only add a copy.
    std::setvbuf(f, nullptr, _IONBF, 0);
    return SeekableFile(f);
}

SeekableFile& SeekableFile::operator=(SeekableFile&& o) noexcept {
    if (this != &o) {
        if (f_) std::fclose(f_);
        f_ = o.f_;
        o.f_ = nullptr;
    }
    return *this;
}

SeekableFile::~SeekableFile() {
    if (f_) std::fclose(f_);
}

Result<std::size_t> SeekableFile::read(char* buf, std::size_t n) {
    std::size_t k = std::fread(buf, 1, n, f_);
    if (k == 0 && std::ferror(f_)) {
        int err = errno;
        std::clearerr(f_);
        return fail(errnoError("read", err));
    }
    return k;
}

Status SeekableFile::seek(std::int64_t offset) {
    if (offset < 0) return fail("seek: invalid argument");
#ifdef _WIN32
    int rc = _fseeki64(f_, offset, SEEK_SET);
#else
    static_assert(sizeof(off_t) == 8, "64-bit file offsets required");
    int rc = fseeko(f_, static_cast<off_t>(offset), SEEK_SET);
#endif
    if (rc != 0) return fail(errnoError("seek", errno));
    return {};
}

#ifndef _WIN32
int SeekableFile::fd() const { return ::fileno(f_); }
#endif

}  // namespace wendaro::net
