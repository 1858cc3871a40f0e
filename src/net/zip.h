// Streaming ZIP writer. The archive goes to a sink as it is produced, never
// seeking back: every entry is a local header (sizes unknown, flag bit 3), its
// Deflate data and a data descriptor; finish() appends the central directory.
// ZIP64 records are written wherever sizes, offsets or the entry count need
// them.
//
// Deflate effort goes only where it pays: each 1 MiB chunk is sampled, and a
// chunk that does not compress is emitted as stored Deflate blocks (still
// method 8), the rest at level 1. Chunks are compressed independently, so
// worker threads compress them in parallel while the calling thread reads;
// the output is the same whatever the number of workers.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/timefmt.h"
#include "core/context.h"
#include "net/http.h"

namespace wendaro::net {

// Receives the archive bytes in order. A failure stops the writer.
using ZipSink = std::function<Status(std::string_view)>;

struct ZipOptions {
    // Compression threads besides the caller's; -1 picks one per core (at
    // most 4), 0 compresses on the calling thread only.
    int workers = -1;
    // Adds the Unix modification time extra field (0x5455) next to the DOS
    // time, which has two-second resolution and no time zone.
    bool extendedTimestamp = true;
};

// Not thread-safe: one thread calls addFile() and finish(); the sink is only
// called on that thread. The destructor stops the workers; an archive that was
// not finished is left incomplete.
class ZipWriter {
public:
    explicit ZipWriter(ZipSink sink, ZipOptions options = {});
    ~ZipWriter();
    ZipWriter(const ZipWriter&) = delete;
    ZipWriter& operator=(const ZipWriter&) = delete;

    // Adds a regular file named `name` (UTF-8, "/" separated) whose bytes are
    // read from content to its end; null content makes an empty entry. mode
    // holds the Unix permission bits restored by unzip. sizeHint is the
    // expected size (a ZIP64 local header is written when it nears 4 GiB; a
    // larger entry still gets correct ZIP64 records). Data may still be in
    // flight when this returns, so a sink failure can surface on a later
    // call.
    //
    // A name that could lead an extractor outside its folder (a leading "/"
    // or "\\", a drive letter, an empty, "." or ".." segment between either
    // separator) is refused with "zip: unsafe entry name", of the kind
    // invalidInput, and nothing is written; the writer stays usable.
    //
    // Fails with the sink's error, after which the writer is broken (ok() is
    // false) and every later call returns that error. When content fails the
    // entry is closed with the bytes read so far, the archive stays valid and
    // the error is returned wrapped as "read <name>: <cause>".
    Status addFile(const std::string& name, SystemTime modTime, std::uint32_t mode, std::int64_t sizeHint,
                   BodyReader* content);

    // Writes the central directory and end records and flushes the sink.
    Status finish();

    bool ok() const;
    // Bytes handed to the sink so far.
    std::uint64_t bytesWritten() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

// Writes every regular file below dir into a ZIP archive on sink: depth first,
// each directory's entries in byte order of their UTF-8 names, names relative
// to dir with "/" separators ("\\" in a POSIX name stays a character; a file
// whose entry name would be unsafe is left out). Directories get no entries;
// symbolic links (never followed), devices and pipes are left out;
// unreadable directories are passed over; a file that cannot be opened
// becomes an empty entry. Stops with ctx's error once ctx is done, and with
// the sink's error when it fails.
Status zipDirectory(const std::string& dir, const ZipSink& sink, const ContextPtr& ctx, ZipOptions options = {});

}  // namespace wendaro::net
