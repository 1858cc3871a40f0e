// File helpers. Paths are UTF-8 strings throughout the program; fsPath and
// utf8Path convert at the std::filesystem boundary (which would use the ANSI
// code page on Windows otherwise). OutFile, InFile and replacePlaceholder
// talk to the operating system: they are defined in core/posix/files.cpp
// and core/win32/files.cpp (UTF-16 paths there), the rest here.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "core/error.h"

namespace wendaro {

std::filesystem::path fsPath(std::string_view utf8);
std::string utf8Path(const std::filesystem::path& p);
// The shortest lexically equal path: redundant separators, "." and ".."
// resolved without touching the disk, no trailing separator except on a
// root; "" becomes ".".
std::string cleanFilePath(std::string_view path);

// Joins path elements with the platform's separator.
std::string joinPath(std::string_view dir, std::string_view name);

// A file opened for writing, not inherited by child processes. Closing
// reports the error of the final flush.
class OutFile {
public:
    enum class Mode { truncate, exclusive, append };
    // ownerOnly creates the file readable and writable by its owner only.
    static Result<OutFile> open(const std::string& path, Mode mode, bool ownerOnly = false);
    // Creates path as a new file with exactly the permission bits perms
    // (the umask does not narrow them), failing when anything already stands
    // at that name, a symbolic link included, so that nothing put there
    // beforehand is written through. Windows has no such bits; there it
    // opens as open(path, Mode::exclusive) does.
    static Result<OutFile> createNew(const std::string& path, unsigned perms);
    OutFile(OutFile&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
    OutFile& operator=(OutFile&& o) noexcept;
    ~OutFile();
    Status write(const char* data, std::size_t n);
    Status write(std::string_view s) { return write(s.data(), s.size()); }
    Status close();
private:
    explicit OutFile(int fd) : fd_(fd) {}
    int fd_ = -1;
};

// A file opened for reading, not inherited by child processes.
class InFile {
public:
    static Result<InFile> open(const std::string& path);
    // Opens a regular file only: a pipe or a device could block a read (or,
    // on POSIX, the open itself) for good, so anything else (a pipe, a
    // device, a folder) fails with "open <path>: not a regular file", of the
    // kind invalidInput, without blocking.
    static Result<InFile> openRegular(const std::string& path);
    InFile(InFile&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
    InFile& operator=(InFile&& o) noexcept;
    ~InFile();
    // Returns 0 at the end of the file.
    Result<std::size_t> read(char* buf, std::size_t n);
    // Reads until n bytes have come or the file ends: fewer only at its end.
    Result<std::size_t> readFull(char* buf, std::size_t n);
    // Moves to offset bytes from the start (64-bit offsets on both targets).
    Status seek(std::int64_t offset);
    Result<std::uint64_t> size() const;
    // The descriptor, for copies the kernel makes from the file at given
    // offsets; it stays owned by this object.
    int fd() const { return fd_; }
private:
    explicit InFile(int fd) : fd_(fd) {}
    int fd_ = -1;
};

// Renames from to path, replacing a file there. Fails with
// "rename <from> <path>: <cause>".
Status renameFile(const std::string& from, const std::string& path);

// Moves the finished file from onto path, where an empty file of ours holds
// the name, so that path never stands without a file. On Linux the two names
// are swapped and the placeholder, then under from, removed: a rename that
// replaces a file makes ext4 allocate and start writing out the renamed
// file's data before it returns (a tenth of a second per GiB), a swap does
// not. Elsewhere, or where the file system cannot swap names, renameFile
// replaces the placeholder.
Status replacePlaceholder(const std::string& from, const std::string& path);

// "open <path>: <cause>" in the style the rest of the program reports.
Error pathError(std::string_view op, std::string_view path, int err);
Error pathError(std::string_view op, std::string_view path, const std::error_code& ec);

Result<std::string> readFile(const std::string& path);
// Writes data to tmpPath and renames it onto path; the temporary file is
// removed on every failure, so a failed write leaves the old file as it was.
Status writeFileAtomic(const std::string& path, const std::string& tmpPath, std::string_view data,
                       bool ownerOnly);
// The same with the content given as pieces written one after the other, so
// that a header and its blocks need not be joined in memory first.
Status writeFileAtomic(const std::string& path, const std::string& tmpPath, std::span<const std::string_view> pieces,
                       bool ownerOnly);

}  // namespace wendaro
