#include "desktop/clipboard.h"

#include <fmt/format.h>
#include <thread>

#include "core/strings.h"

namespace wendaro::desktop {

namespace {

void putLE32(std::string& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
}
std::uint32_t le32(std::string_view b, std::size_t at) {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= std::uint32_t(static_cast<unsigned char>(b[at + i])) << (8 * i);
    return v;
}
void putUnits(std::string& out, std::u16string_view units) {
    for (char16_t u : units) {
        out.push_back(static_cast<char>(u & 0xFF));
        out.push_back(static_cast<char>(u >> 8));
    }
}

// Closes the clipboard on every way out of an open bracket.
class OpenGuard {
public:
    explicit OpenGuard(RawClipboard& raw) : raw_(raw) {}
    ~OpenGuard() { raw_.close(); }
    OpenGuard(const OpenGuard&) = delete;
    OpenGuard& operator=(const OpenGuard&) = delete;

private:
    RawClipboard& raw_;
};

}  // namespace

Error describeRawError(const RawError& e, unsigned format) {
    switch (e.step) {
        case RawStep::GetData:
            if (format == kFormatHDrop) return e.cause.wrap("GetClipboardData(CF_HDROP)");
            return e.cause.wrap(fmt::format("GetClipboardData({})", format));
        case RawStep::Lock: return e.cause.wrap("GlobalLock");
        case RawStep::Empty: return e.cause.wrap("EmptyClipboard");
        case RawStep::Alloc: return e.cause.wrap("GlobalAlloc");
        case RawStep::SetData: return e.cause.wrap(fmt::format("SetClipboardData({})", format));
    }
    return e.cause;
}

Status openClipboardWithRetry(RawClipboard& raw, const Sleeper& sleep) {
    for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
        if (raw.open()) return {};
        if (sleep)
            sleep(kOpenRetryDelay);
        else
            std::this_thread::sleep_for(kOpenRetryDelay);
    }
    return fail("OpenClipboard busy");
}

std::string decodeUTF16Z(std::string_view bytes) {
    std::u16string units;
    units.reserve(bytes.size() / 2);
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
        const auto u = static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                             static_cast<unsigned char>(bytes[i + 1]) << 8);
        if (u == 0) break;
        units.push_back(u);
    }
    return utf16ToUTF8(units);
}

std::string encodeUTF16Z(std::string_view utf8) {
    std::u16string units = utf8ToUTF16(utf8);
    units.push_back(0);
    std::string out;
    out.reserve(units.size() * 2);
    putUnits(out, units);
    return out;
}

std::string BuildHDrop(const std::vector<std::string>& paths) {
    std::string out;
    putLE32(out, kDropFilesHeaderSize);  // pFiles
    putLE32(out, 0);                     // pt.x
    putLE32(out, 0);                     // pt.y
    putLE32(out, 0);                     // fNC
    putLE32(out, 1);                     // fWide
    for (const auto& p : paths) {
        putUnits(out, utf8ToUTF16(p));
        putUnits(out, std::u16string(1, u'\0'));
    }
    putUnits(out, std::u16string(1, u'\0'));
    return out;
}

Result<std::vector<std::u16string>> ParseHDrop(std::string_view block) {
    if (block.size() < kDropFilesHeaderSize) return fail(fmt::format("HDROP block too short ({} bytes)", block.size()));
    const std::uint32_t offset = le32(block, 0);
    const bool wide = le32(block, 16) != 0;
    if (offset < kDropFilesHeaderSize || offset > block.size())
        return fail(fmt::format("HDROP names offset {} outside the block", offset));
    std::vector<std::u16string> names;
    std::u16string cur;
    const std::size_t step = wide ? 2 : 1;
    // Names end at an empty name or, for a block without its final 0, at the
    // block's end.
    for (std::size_t i = offset; i + step <= block.size(); i += step) {
        char16_t u = static_cast<unsigned char>(block[i]);
        if (wide) u = static_cast<char16_t>(u | static_cast<unsigned char>(block[i + 1]) << 8);
        if (u != 0) {
            cur.push_back(u);
            continue;
        }
        if (cur.empty()) return names;
        names.push_back(std::move(cur));
        cur.clear();
    }
    if (!cur.empty()) names.push_back(std::move(cur));
    return names;
}

// ------------------------------------------------------------ Clipboard

Clipboard::Clipboard(std::shared_ptr<RawClipboard> raw, Sleeper sleep) : raw_(std::move(raw)), sleep_(std::move(sleep)) {}

std::uint32_t Clipboard::SequenceNumber() { return raw_->sequenceNumber(); }

RawResult<std::string> Clipboard::readRawHandleLocked(unsigned format) { return raw_->getData(format); }

RawResult<std::vector<std::string>> Clipboard::readHDropLocked() {
    auto count = raw_->dropCount();
    if (!count) return std::unexpected(count.error());
    std::vector<std::string> paths;
    if (*count == 0 || *count > kMaxDropFiles) return paths;
    for (std::uint32_t i = 0; i < *count; ++i) {
        const std::uint32_t len = raw_->dropNameLength(i);
        if (len < 1 || len > kMaxDropNameLength) continue;
        std::u16string name = raw_->dropName(i, len + 1);
        if (auto z = name.find(u'\0'); z != std::u16string::npos) name.resize(z);
        paths.push_back(utf16ToUTF8(name));
    }
    return paths;
}

Result<Snapshot> Clipboard::ReadSnapshot() {
    std::lock_guard lock(clipboardMu);
    if (auto st = openClipboardWithRetry(*raw_, sleep_); !st) return fail(st.error());
    OpenGuard closer(*raw_);

    Snapshot snap;
    snap.Seq = raw_->sequenceNumber();
    if (raw_->isFormatAvailable(kFormatHDrop)) {
        if (auto files = readHDropLocked(); files && !files->empty()) {
            snap.Type = ContentFiles;
            snap.Files = std::move(*files);
            return snap;
        }
    }
    if (raw_->isFormatAvailable(kFormatDIB)) {
        if (auto dib = readRawHandleLocked(kFormatDIB); dib && !dib->empty()) {
            snap.Type = ContentImage;
            snap.DIB = std::move(*dib);
            return snap;
        }
    }
    if (raw_->isFormatAvailable(kFormatUnicodeText)) {
        auto text = readRawHandleLocked(kFormatUnicodeText);
        if (text && text->size() >= 2) {
            snap.Type = ContentText;
            snap.Text = decodeUTF16Z(*text);
        }
    }
    return snap;
}

Result<std::uint32_t> Clipboard::writeRawHandle(unsigned format, std::string_view bytes) {
    std::lock_guard lock(clipboardMu);
    if (auto st = openClipboardWithRetry(*raw_, sleep_); !st) return fail(st.error());
    OpenGuard closer(*raw_);
    if (auto st = raw_->empty(); !st) return fail(describeRawError(st.error(), format));
    if (auto st = raw_->setData(format, bytes); !st) return fail(describeRawError(st.error(), format));
    // Read while still open, so the number is that of this write.
    return raw_->sequenceNumber();
}

Result<std::uint32_t> Clipboard::WriteText(std::string_view utf8) {
    return writeRawHandle(kFormatUnicodeText, encodeUTF16Z(utf8));
}

Result<std::uint32_t> Clipboard::WriteDIB(std::string_view dib) {
    if (dib.size() < 40) return fail("invalid DIB payload");
    return writeRawHandle(kFormatDIB, dib);
}

Result<std::uint32_t> Clipboard::WriteFiles(const std::vector<std::string>& paths) {
    if (paths.empty()) return fail("empty file list");
    return writeRawHandle(kFormatHDrop, BuildHDrop(paths));
}

// ------------------------------------------------------------ MemoryClipboard

bool MemoryClipboard::open() {
    std::lock_guard lock(mu_);
    open_ = true;
    return true;
}

void MemoryClipboard::close() {
    std::lock_guard lock(mu_);
    open_ = false;
    drop_.clear();
}

std::uint32_t MemoryClipboard::sequenceNumber() {
    std::lock_guard lock(mu_);
    return seq_;
}

bool MemoryClipboard::isFormatAvailable(unsigned format) {
    std::lock_guard lock(mu_);
    return data_.contains(format);
}

RawResult<std::string> MemoryClipboard::getData(unsigned format) {
    std::lock_guard lock(mu_);
    auto it = data_.find(format);
    if (it == data_.end()) return std::unexpected(RawError{RawStep::GetData, Error("format not on the clipboard")});
    return it->second;
}

RawResult<std::uint32_t> MemoryClipboard::dropCount() {
    std::lock_guard lock(mu_);
    auto it = data_.find(kFormatHDrop);
    if (it == data_.end()) return std::unexpected(RawError{RawStep::GetData, Error("format not on the clipboard")});
    auto names = ParseHDrop(it->second);
    drop_ = names ? std::move(*names) : std::vector<std::u16string>{};
    return static_cast<std::uint32_t>(drop_.size());
}

std::uint32_t MemoryClipboard::dropNameLength(std::uint32_t index) {
    std::lock_guard lock(mu_);
    return index < drop_.size() ? static_cast<std::uint32_t>(drop_[index].size()) : 0;
}

std::u16string MemoryClipboard::dropName(std::uint32_t index, std::uint32_t bufferUnits) {
    std::lock_guard lock(mu_);
    if (index >= drop_.size() || bufferUnits == 0) return {};
    // Like DragQueryFileW: at most bufferUnits - 1 units and a terminator.
    std::u16string name = drop_[index].substr(0, bufferUnits - 1);
    name.push_back(u'\0');
    return name;
}

RawResult<void> MemoryClipboard::empty() {
    std::lock_guard lock(mu_);
    data_.clear();
    ++seq_;
    return {};
}

RawResult<void> MemoryClipboard::setData(unsigned format, std::string_view bytes) {
    std::lock_guard lock(mu_);
    data_[format] = std::string(bytes);
    ++seq_;
    return {};
}

void MemoryClipboard::put(unsigned format, std::string bytes) {
    std::lock_guard lock(mu_);
    data_[format] = std::move(bytes);
    ++seq_;
}

void MemoryClipboard::clear() {
    std::lock_guard lock(mu_);
    data_.clear();
    ++seq_;
}

std::map<unsigned, std::string> MemoryClipboard::formats() const {
    std::lock_guard lock(mu_);
    return data_;
}

bool MemoryClipboard::isOpen() const {
    std::lock_guard lock(mu_);
    return open_;
}

}  // namespace wendaro::desktop
