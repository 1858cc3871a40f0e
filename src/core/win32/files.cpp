// The file calls of core/files.h and core/file_info.h on Windows: the C
// runtime's descriptors, opened by UTF-16 path, binary and not inherited.
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>
#include <filesystem>

#include "core/file_info.h"
#include "core/files.h"
#include "core/strings.h"

namespace wendaro {

namespace {

// Windows has no permission bits to give: the file is readable and
// writable, as the folder's access rules allow.
int openFd(const std::string& path, int flags) {
    return _wopen(reinterpret_cast<const wchar_t*>(utf8ToUTF16(path).c_str()), flags | _O_BINARY | _O_NOINHERIT,
                  _S_IREAD | _S_IWRITE);
}

// The C runtime takes at most an int's worth of bytes per call.
unsigned piece(std::size_t n) { return static_cast<unsigned>(n > (1u << 30) ? (1u << 30) : n); }

Error notRegular(const std::string& path) {
    return Error(ErrorKind::invalidInput, "open " + path + ": not a regular file");
}

}  // namespace

Result<OutFile> OutFile::open(const std::string& path, Mode mode, bool) {
    int flags = _O_WRONLY | _O_CREAT;
    switch (mode) {
        case Mode::truncate: flags |= _O_TRUNC; break;
        case Mode::exclusive: flags |= _O_EXCL; break;
        case Mode::append: flags |= _O_APPEND; break;
    }
    int fd = openFd(path, flags);
    if (fd < 0) return fail(pathError("open", path, errno));
    return OutFile(fd);
}

Result<OutFile> OutFile::createNew(const std::string& path, unsigned) { return open(path, Mode::exclusive); }

OutFile& OutFile::operator=(OutFile&& o) noexcept {
    if (this != &o) {
        if (fd_ >= 0) _close(fd_);
        fd_ = o.fd_;
        o.fd_ = -1;
    }
    return *this;
}

OutFile::~OutFile() {
    if (fd_ >= 0) _close(fd_);
}

Status OutFile::write(const char* data, std::size_t n) {
    while (n > 0) {
        int w = _write(fd_, data, piece(n));
        if (w < 0) return fail(errnoError("write", errno));
        data += w;
        n -= static_cast<std::size_t>(w);
    }
    return {};
}

Status OutFile::close() {
    if (fd_ < 0) return {};
    int fd = fd_;
    fd_ = -1;
    if (_close(fd) != 0) return fail(errnoError("close", errno));
    return {};
}

Result<InFile> InFile::open(const std::string& path) {
    int fd = openFd(path, _O_RDONLY);
    if (fd < 0) return fail(pathError("open", path, errno));
    return InFile(fd);
}

// Opening never waits for a pipe's other end on Windows, so the look at what
// was opened follows the open.
Result<InFile> InFile::openRegular(const std::string& path) {
    auto file = open(path);
    if (!file) return file;
    struct _stat64 st {};
    if (_fstat64(file->fd_, &st) != 0 || (st.st_mode & _S_IFMT) != _S_IFREG) return fail(notRegular(path));
    return file;
}

InFile& InFile::operator=(InFile&& o) noexcept {
    if (this != &o) {
        if (fd_ >= 0) _close(fd_);
        fd_ = o.fd_;
        o.fd_ = -1;
    }
    return *this;
}

InFile::~InFile() {
    if (fd_ >= 0) _close(fd_);
}

Result<std::size_t> InFile::read(char* buf, std::size_t n) {
    int r = _read(fd_, buf, piece(n));
    if (r < 0) return fail(errnoError("read", errno));
    return static_cast<std::size_t>(r);
}

Status InFile::seek(std::int64_t offset) {
    if (offset < 0) return fail("seek: invalid argument");
    if (_lseeki64(fd_, offset, SEEK_SET) < 0) return fail(errnoError("seek", errno));
    return {};
}

Result<std::uint64_t> InFile::size() const {
    struct _stat64 st {};
    if (_fstat64(fd_, &st) != 0) return fail(errnoError("stat", errno));
    return static_cast<std::uint64_t>(st.st_size);
}

// Windows cannot swap two names: the finished file replaces the placeholder.
Status replacePlaceholder(const std::string& from, const std::string& path) { return renameFile(from, path); }

Result<FileInfo> linkInfo(const std::string& path) {
    namespace fs = std::filesystem;
    std::error_code ec;
    auto st = fs::symlink_status(fsPath(path), ec);
    if (ec) return fail(pathError("lstat", path, ec));
    FileInfo info;
    info.isDir = fs::is_directory(st);
    info.isLink = fs::is_symlink(st);
    if (info.isLink) {
        auto target = fs::read_symlink(fsPath(path), ec);
        if (!ec) info.size = static_cast<std::int64_t>(utf8Path(target).size());
    } else if (fs::is_regular_file(st)) {
        info.size = static_cast<std::int64_t>(fs::file_size(fsPath(path), ec));
        auto t = fs::last_write_time(fsPath(path), ec);
        if (!ec)
            info.modTime = std::chrono::time_point_cast<SystemTime::duration>(std::chrono::file_clock::to_sys(t));
    }
    return info;
}

}  // namespace wendaro
