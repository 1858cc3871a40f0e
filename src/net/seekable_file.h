// Content that can be read from any offset, and a file opened that way.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "core/error.h"
#include "core/files.h"

namespace wendaro::net {

// A byte source that can be repositioned, for serving ranges.
class ReadSeeker {
public:
    virtual ~ReadSeeker() = default;
    // Returns 0 at the end of the content.
    virtual Result<std::size_t> read(char* buf, std::size_t n) = 0;
    // Moves to offset bytes from the start.
    virtual Status seek(std::int64_t offset) = 0;
};

// A regular file opened for positioned reading (64-bit offsets on both
// targets). One thread at a time; not inherited by child processes.
class SeekableFile : public ReadSeeker {
public:
    // Fails with "open <path>: <reason>", of the kind the system error maps
    // to (notFound, permission, ...), for callers to branch on; anything but
    // a regular file (a pipe, a device, a folder) fails with "open <path>:
    // not a regular file", of the kind invalidInput, without blocking.
    static Result<SeekableFile> open(const std::string& path) {
        auto f = InFile::openRegular(path);
        if (!f) return fail(f.error());
        return SeekableFile(std::move(*f));
    }
    // Fills buf unless the file ends first.
    Result<std::size_t> read(char* buf, std::size_t n) override { return file_.readFull(buf, n); }
    Status seek(std::int64_t offset) override { return file_.seek(offset); }
    // The file itself, for copies the kernel makes at given offsets.
    InFile& file() { return file_; }

private:
    explicit SeekableFile(InFile f) : file_(std::move(f)) {}
    InFile file_;
};

}  // namespace wendaro::net
