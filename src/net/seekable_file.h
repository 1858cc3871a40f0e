// Content that can be read from any offset, and a file opened that way.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "core/error.h"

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

// A file opened for positioned reading (64-bit offsets on both targets). One
// thread at a time; not inherited by child processes.
class SeekableFile : public ReadSeeker {
public:
    // Fails with "open <path>: <reason>", of the kind the system error maps
    // to (notFound, permission, ...), for callers to branch on; anything but
    // a regular file (a pipe, a device, a folder) fails with "open <path>:
    // not a regular file", of the kind invalidInput, without blocking.
    static Result<SeekableFile> open(const std::string& path);
    SeekableFile(SeekableFile&& o) noexcept : f_(o.f_) { o.f_ = nullptr; }
    SeekableFile& operator=(SeekableFile&& o) noexcept;
    ~SeekableFile() override;
    Result<std::size_t> read(char* buf, std::size_t n) override;
    Status seek(std::int64_t offset) override;
#ifndef _WIN32
    // The descriptor, for copies the kernel makes at given offsets.
    int fd() const;
#endif
private:
    explicit SeekableFile(std::FILE* f) : f_(f) {}
    std::FILE* f_ = nullptr;
};

}  // namespace wendaro::net
