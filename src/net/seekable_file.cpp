#include "net/seekable_file.h"

#include <cerrno>

#include "core/files.h"

namespace wendaro::net {

Result<SeekableFile> SeekableFile::open(const std::string& path) {
#ifdef _WIN32
    std::FILE* f = _wfopen(fsPath(path).c_str(), L"rbN");  // N: not inherited by children
#else
    std::FILE* f = std::fopen(path.c_str(), "rbe");  // e: close-on-exec
#endif
    if (!f) return fail(pathError("open", path, errno));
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

}  // namespace wendaro::net
