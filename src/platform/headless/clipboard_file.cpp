#include "platform/headless/clipboard_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

#include "core/files.h"

namespace wendaro::platform::headless {

namespace {

constexpr std::string_view kMagic = "velkaro-clipboard 1\n";
// Headers are a few lines; anything longer is not ours.
constexpr std::size_t kMaxHeader = 64 * 1024;

template <class T>
bool parseNumber(std::string_view s, T& out) {
    if (s.empty()) return false;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    return ec == std::errc() && p == s.data() + s.size();
}

// Reads the header of an open clipboard file.
std::optional<ClipboardHeader> readHeader(int fd) {
    std::string buf;
    std::size_t chunk = 512;
    while (buf.size() < kMaxHeader) {
        std::size_t old = buf.size();
        buf.resize(old + chunk);
        ssize_t n = ::pread(fd, buf.data() + old, chunk, static_cast<off_t>(old));
        if (n < 0 && errno == EINTR) {
            buf.resize(old);
            continue;
        }
        if (n <= 0) {
            buf.resize(old);
            return parseClipboardHeader(buf);
        }
        buf.resize(old + static_cast<std::size_t>(n));
        if (buf.find("\n\n") != std::string::npos) return parseClipboardHeader(buf);
        chunk *= 2;
    }
    return std::nullopt;
}

desktop::RawError systemError(desktop::RawStep step, int err) { return {step, errnoError(err)}; }

}  // namespace

std::uint32_t nextSequence(std::uint32_t seq) {
    ++seq;
    return seq == 0 ? 1 : seq;
}

std::string encodeClipboardHeader(std::uint32_t seq, const std::map<unsigned, std::string>& formats) {
    std::string h(kMagic);
    h += "seq " + std::to_string(seq) + "\n";
    for (const auto& [format, bytes] : formats)
        h += "format " + std::to_string(format) + " " + std::to_string(bytes.size()) + "\n";
    h += "\n";
    return h;
}

std::optional<ClipboardHeader> parseClipboardHeader(std::string_view data) {
    if (!data.starts_with(kMagic)) return std::nullopt;
    std::size_t end = data.find("\n\n", kMagic.size() - 1);
    if (end == std::string_view::npos) return std::nullopt;
    std::string_view lines = data.substr(kMagic.size(), end + 1 - kMagic.size());
    std::uint64_t offset = end + 2;
    ClipboardHeader h;
    bool haveSeq = false;
    while (!lines.empty()) {
        std::size_t nl = lines.find('\n');
        std::string_view line = lines.substr(0, nl);
        lines.remove_prefix(nl + 1);
        if (line.starts_with("seq ")) {
            if (!parseNumber(line.substr(4), h.seq)) return std::nullopt;
            haveSeq = true;
        } else if (line.starts_with("format ")) {
            line.remove_prefix(7);
            std::size_t sp = line.find(' ');
            ClipboardHeader::Entry e;
            if (sp == std::string_view::npos || !parseNumber(line.substr(0, sp), e.format) ||
                !parseNumber(line.substr(sp + 1), e.size))
                return std::nullopt;
            e.offset = offset;
            offset += e.size;
            h.formats.push_back(e);
        } else {
            return std::nullopt;
        }
    }
    if (!haveSeq) return std::nullopt;
    return h;
}

bool FileClipboard::open() {
    std::lock_guard guard(mu_);
    resetLocked();
    // Callers make the directory first; a failure here can only be reported
    // as a clipboard that cannot be opened.
    if (!ensureDesktopDir(dir_)) return false;
    auto lock = FileLock::acquire(joinPath(dir_, kClipboardLock));
    if (!lock) return false;
    lock_.emplace(std::move(*lock));
    fd_.reset(::open(joinPath(dir_, kClipboardFile).c_str(), O_RDONLY | O_CLOEXEC));
    if (fd_) {
        // A file that is not a clipboard (damaged, or put there by hand)
        // reads as an empty one.
        if (auto h = readHeader(fd_.get())) header_ = std::move(*h);
    }
    return true;
}

void FileClipboard::close() {
    std::lock_guard guard(mu_);
    // Emptied without new data: the empty clipboard is the new content. A
    // failure here has no one to report to; the clipboard stays as it was.
    if (changed_ && !committed_) (void)commitLocked();
    resetLocked();
}

void FileClipboard::resetLocked() {
    fd_.reset();
    header_ = {};
    changed_ = committed_ = false;
    newSeq_ = 0;
    pending_.clear();
    drop_.clear();
    lock_.reset();
}

std::uint32_t FileClipboard::sequenceNumber() {
    std::lock_guard guard(mu_);
    if (lock_) return changed_ ? newSeq_ : header_.seq;
    posix::UniqueFd fd(::open(joinPath(dir_, kClipboardFile).c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return 0;
    auto h = readHeader(fd.get());
    return h ? h->seq : 0;
}

bool FileClipboard::isFormatAvailable(unsigned format) {
    std::lock_guard guard(mu_);
    if (changed_) return pending_.contains(format);
    for (const auto& e : header_.formats)
        if (e.format == format) return true;
    return false;
}

desktop::RawResult<std::string> FileClipboard::getData(unsigned format) {
    std::lock_guard guard(mu_);
    if (changed_) {
        auto it = pending_.find(format);
        if (it == pending_.end()) return std::unexpected(systemError(desktop::RawStep::GetData, ENOENT));
        return it->second;
    }
    for (const auto& e : header_.formats) {
        if (e.format != format) continue;
        std::string out;
        // pread fills it. The size is not taken from the callback's argument,
        // which is the capacity with GCC 12's library.
        out.resize_and_overwrite(e.size, [&e](char*, std::size_t) { return std::size_t{e.size}; });
        std::size_t done = 0;
        while (done < out.size()) {
            ssize_t n = ::pread(fd_.get(), out.data() + done, out.size() - done, static_cast<off_t>(e.offset + done));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return std::unexpected(systemError(desktop::RawStep::Lock, errno));
            // A file cut short by hand: the block is not all there.
            if (n == 0) return std::unexpected(systemError(desktop::RawStep::Lock, EIO));
            done += static_cast<std::size_t>(n);
        }
        return out;
    }
    return std::unexpected(systemError(desktop::RawStep::GetData, ENOENT));
}

desktop::RawResult<std::uint32_t> FileClipboard::dropCount() {
    auto block = getData(desktop::kFormatHDrop);
    if (!block) return std::unexpected(desktop::RawError{desktop::RawStep::GetData, block.error().cause});
    auto names = desktop::ParseHDrop(*block);
    if (!names) return std::unexpected(desktop::RawError{desktop::RawStep::GetData, names.error()});
    std::lock_guard guard(mu_);
    drop_ = std::move(*names);
    return static_cast<std::uint32_t>(drop_.size());
}

std::uint32_t FileClipboard::dropNameLength(std::uint32_t index) {
    std::lock_guard guard(mu_);
    return index < drop_.size() ? static_cast<std::uint32_t>(drop_[index].size()) : 0;
}

std::u16string FileClipboard::dropName(std::uint32_t index, std::uint32_t bufferUnits) {
    std::lock_guard guard(mu_);
    if (index >= drop_.size() || bufferUnits == 0) return {};
    // Like DragQueryFileW: at most bufferUnits - 1 units fit beside the 0.
    return drop_[index].substr(0, bufferUnits - 1);
}

desktop::RawResult<void> FileClipboard::empty() {
    std::lock_guard guard(mu_);
    if (!lock_) return std::unexpected(systemError(desktop::RawStep::Empty, EBADF));
    if (!changed_) newSeq_ = nextSequence(header_.seq);
    changed_ = true;
    committed_ = false;
    pending_.clear();
    return {};
}

desktop::RawResult<void> FileClipboard::setData(unsigned format, std::string_view bytes) {
    std::lock_guard guard(mu_);
    if (!lock_) return std::unexpected(systemError(desktop::RawStep::SetData, EBADF));
    if (!changed_) {
        // Windows adds to the content when not emptied first; so do we.
        for (const auto& e : header_.formats) {
            if (e.format == format) continue;
            std::string block(e.size, '\0');
            if (::pread(fd_.get(), block.data(), block.size(), static_cast<off_t>(e.offset)) == static_cast<ssize_t>(e.size))
                pending_[e.format] = std::move(block);
        }
        newSeq_ = nextSequence(header_.seq);
        changed_ = true;
    }
    pending_[format] = std::string(bytes);
    if (auto st = commitLocked(); !st) {
        pending_.erase(format);
        return std::unexpected(desktop::RawError{desktop::RawStep::SetData, st.error()});
    }
    return {};
}

Status FileClipboard::commitLocked() {
    std::string header = encodeClipboardHeader(newSeq_, pending_);
    // Blocks follow the header in its (ascending format) order.
    std::vector<std::string_view> pieces{header};
    for (const auto& [format, bytes] : pending_) pieces.push_back(bytes);
    Status st = replaceDesktopFile(joinPath(dir_, kClipboardFile), pieces);
    if (st) committed_ = true;
    return st;
}

}  // namespace wendaro::platform::headless
