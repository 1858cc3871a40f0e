// The headless clipboard: one file in the desktop directory holding the
// sequence number and every format's block, replaced atomically on each
// change, so a reader in any process sees one whole clipboard. Layout: the
// text header
//
//   velkaro-clipboard 1
//   seq <decimal>
//   format <number> <byte count>      (one line per format)
//   <empty line>
//
// followed by the blocks in header order.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "desktop/clipboard.h"
#include "platform/headless/desktop_dir.h"
#include "platform/posix/unique_fd.h"

namespace wendaro::platform::headless {

struct ClipboardHeader {
    std::uint32_t seq = 0;
    struct Entry {
        unsigned format = 0;
        std::uint64_t offset = 0;  // from the start of the file
        std::uint64_t size = 0;
    };
    std::vector<Entry> formats;
};

std::string encodeClipboardHeader(std::uint32_t seq, const std::map<unsigned, std::string>& formats);
// Parses the header at the start of data; nullopt when data does not begin
// with a complete, well-formed header.
std::optional<ClipboardHeader> parseClipboardHeader(std::string_view data);

// The sequence number that follows seq; 0 is skipped on wrap-around, so 0
// always means "never written".
std::uint32_t nextSequence(std::uint32_t seq);

// The raw clipboard over the clipboard file of a desktop directory.
// open() takes an flock on the lock file (waiting while a write of another
// process is under way: those are short, and a dead holder releases it) and
// pins the clipboard file it found, so reads between open and close see one
// version. The first change in an open/close bracket allocates the next
// sequence number under that lock, so no two writers in any processes ever
// share a number; setData commits the new clipboard at once, and a bracket
// that only emptied it commits the empty clipboard at close.
class FileClipboard : public desktop::RawClipboard {
public:
    explicit FileClipboard(std::string dir) : dir_(std::move(dir)) {}

    bool open() override;
    void close() override;
    std::uint32_t sequenceNumber() override;
    bool isFormatAvailable(unsigned format) override;
    desktop::RawResult<std::string> getData(unsigned format) override;
    desktop::RawResult<std::uint32_t> dropCount() override;
    std::uint32_t dropNameLength(std::uint32_t index) override;
    std::u16string dropName(std::uint32_t index, std::uint32_t bufferUnits) override;
    desktop::RawResult<void> empty() override;
    desktop::RawResult<void> setData(unsigned format, std::string_view bytes) override;

private:
    Status commitLocked();
    void resetLocked();

    const std::string dir_;
    mutable std::mutex mu_;  // sequenceNumber may run beside a bracket
    std::optional<FileLock> lock_;
    posix::UniqueFd fd_;        // the version pinned at open, empty when none
    ClipboardHeader header_;    // of that version (seq 0, no formats when none)
    bool changed_ = false;      // emptied or set in this bracket
    bool committed_ = false;
    std::uint32_t newSeq_ = 0;
    std::map<unsigned, std::string> pending_;  // the content being written
    std::vector<std::u16string> drop_;
};

}  // namespace wendaro::platform::headless
