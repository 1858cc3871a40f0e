#include "core/files.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif
#ifdef __linux__
#include <cstdio>  // renameat2
#endif

#include "core/strings.h"

namespace wendaro {

namespace fs = std::filesystem;

fs::path fsPath(std::string_view utf8) {
    return fs::path(std::u8string(reinterpret_cast<const char8_t*>(utf8.data()), utf8.size()));
}

std::string utf8Path(const fs::path& p) {
    auto u8 = p.u8string();
    return std::string(reinterpret_cast<const char*>(u8.data()), u8.size());
}

std::string cleanFilePath(std::string_view path) {
    if (path.empty()) return ".";
    fs::path p = fsPath(path).lexically_normal();
    if (p.empty()) return ".";
    if (!p.has_filename() && p != p.root_path()) p = p.parent_path();
    return utf8Path(p);
}

std::string joinPath(std::string_view dir, std::string_view name) { return utf8Path(fsPath(dir) / fsPath(name)); }

Error pathError(std::string_view op, std::string_view path, int err) {
    return errnoError(err).wrap(std::string(op) + " " + std::string(path));
}

Error pathError(std::string_view op, std::string_view path, const std::error_code& ec) {
    return fromErrorCode(ec).wrap(std::string(op) + " " + std::string(path));
}

namespace {

int openFd(const std::string& path, int flags, int mode) {
#ifdef _WIN32
    (void)mode;
    int pmode = _S_IREAD | _S_IWRITE;
    return _wopen(reinterpret_cast<const wchar_t*>(utf8ToUTF16(path).c_str()), flags | _O_BINARY | _O_NOINHERIT,
                  pmode);
#else
    return ::open(path.c_str(), flags | O_CLOEXEC, mode);
#endif
}

int closeFd(int fd) {
#ifdef _WIN32
    return _close(fd);
#else
    return ::close(fd);
#endif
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
#ifndef _WIN32
    // An existing file keeps its mode on open; tighten it when asked.
    if (ownerOnly) ::fchmod(fd, 0600);
#endif
    return OutFile(fd);
}

Result<OutFile> OutFile::createNew(const std::string& path, unsigned perms) {
#ifdef _WIN32
    (void)perms;
    return open(path, Mode::exclusive);
#else
    const mode_t bits = static_cast<mode_t>(perms & 0777);
    int fd = openFd(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, static_cast<int>(bits));
    if (fd < 0) return fail(pathError("open", path, errno));
    OutFile file(fd);
    if (::fchmod(fd, bits) != 0) return fail(pathError("chmod", path, errno));
    return file;
#endif
}

OutFile& OutFile::operator=(OutFile&& o) noexcept {
    if (this != &o) {
        if (fd_ >= 0) closeFd(fd_);
        fd_ = o.fd_;
        o.fd_ = -1;
    }
    return *this;
}

OutFile::~OutFile() {
    if (fd_ >= 0) closeFd(fd_);
}

Status OutFile::write(const char* data, std::size_t n) {
    while (n > 0) {
#ifdef _WIN32
        int chunk = static_cast<int>(n > (1u << 30) ? (1u << 30) : n);
        int w = _write(fd_, data, static_cast<unsigned>(chunk));
#else
        ssize_t w = ::write(fd_, data, n);
#endif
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
    if (closeFd(fd) != 0) return fail(errnoError("close", errno));
    return {};
}

Result<InFile> InFile::open(const std::string& path) {
    int fd = openFd(path, O_RDONLY, 0);
    if (fd < 0) return fail(pathError("open", path, errno));
    return InFile(fd);
}

InFile& InFile::operator=(InFile&& o) noexcept {
    if (this != &o) {
        if (fd_ >= 0) closeFd(fd_);
        fd_ = o.fd_;
        o.fd_ = -1;
    }
    return *this;
}

InFile::~InFile() {
    if (fd_ >= 0) closeFd(fd_);
}

Result<std::size_t> InFile::read(char* buf, std::size_t n) {
    for (;;) {
#ifdef _WIN32
        int r = _read(fd_, buf, static_cast<unsigned>(n > (1u << 30) ? (1u << 30) : n));
#else
        ssize_t r = ::read(fd_, buf, n);
#endif
        if (r < 0) {
            if (errno == EINTR) continue;
            return fail(errnoError("read", errno));
        }
        return static_cast<std::size_t>(r);
    }
}

Result<std::string> readFile(const std::string& path) {
    auto f = InFile::open(path);
    if (!f) return fail(f.error());
    std::string out;
    char buf[65536];
    for (;;) {
        auto n = f->read(buf, sizeof buf);
        if (!n) return fail(n.error().wrap("read " + path));
        if (*n == 0) return out;
        out.append(buf, *n);
    }
}

Status writeFileAtomic(const std::string& path, const std::string& tmpPath, std::string_view data,
                       bool ownerOnly) {
    return writeFileAtomic(path, tmpPath, std::span<const std::string_view>(&data, 1), ownerOnly);
}

Status writeFileAtomic(const std::string& path, const std::string& tmpPath, std::span<const std::string_view> pieces,
                       bool ownerOnly) {
    auto discard = [&] {
        std::error_code ignored;
        fs::remove(fsPath(tmpPath), ignored);
    };
    auto f = OutFile::open(tmpPath, OutFile::Mode::truncate, ownerOnly);
    if (!f) return fail(f.error());
    for (std::string_view piece : pieces) {
        if (auto st = f->write(piece); !st) {
            (void)f->close();
            discard();
            return st;
        }
    }
    if (auto st = f->close(); !st) {
        discard();
        return st;
    }
    if (auto st = renameFile(tmpPath, path); !st) {
        discard();
        return st;
    }
    return {};
}

Status renameFile(const std::string& from, const std::string& path) {
    std::error_code ec;
    fs::rename(fsPath(from), fsPath(path), ec);
    if (ec) return fail(Error(fromErrorCode(ec).kind(), "rename " + from + " " + path + ": " + ec.message()));
    return {};
}

Status replacePlaceholder(const std::string& from, const std::string& path) {
#ifdef __linux__
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, path.c_str(), RENAME_EXCHANGE) == 0) {
        // The received file stands under its name now; an empty file left
        // beside it, should removing it fail, is all that could go wrong.
        ::unlink(from.c_str());
        return {};
    }
#endif
    return renameFile(from, path);
}

}  // namespace wendaro
