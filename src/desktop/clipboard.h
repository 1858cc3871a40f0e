// The clipboard, written once over a raw clipboard interface shaped after the
// Win32 clipboard calls. A backend (Win32, X11, headless, a test fake)
// implements RawClipboard; Clipboard adds everything else: the probe order
// (files, then bitmap, then text), the CF_HDROP and UTF-16 byte layouts, size
// checks, the open retry and the error texts.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace wendaro::desktop {

// What one read of the clipboard found.
enum ContentType : int {
    ContentNone = 0,   // nothing usable, or the usable formats were empty or unreadable
    ContentText = 1,   // Unicode text
    ContentImage = 2,  // the raw CF_DIB block
    ContentFiles = 3,  // a list of copied files or folders
};

// One consistent read of the clipboard. Only the field matching Type is
// filled. Seq is the clipboard sequence number read while the clipboard was
// open, before any format was probed (also for ContentNone).
struct Snapshot {
    std::uint32_t Seq = 0;
    ContentType Type = ContentNone;
    std::string Text;                // UTF-8, for ContentText
    std::string DIB;                 // the CF_DIB block unchanged, for ContentImage
    std::vector<std::string> Files;  // full paths (UTF-8) in clipboard order, for ContentFiles

    bool operator==(const Snapshot&) const = default;
};

// Clipboard format numbers.
inline constexpr unsigned kFormatDIB = 8;           // CF_DIB
inline constexpr unsigned kFormatUnicodeText = 13;  // CF_UNICODETEXT
inline constexpr unsigned kFormatHDrop = 15;        // CF_HDROP

inline constexpr int kOpenAttempts = 8;
inline constexpr std::chrono::milliseconds kOpenRetryDelay{20};
// More copied items than this count as no files at all.
inline constexpr std::uint32_t kMaxDropFiles = 256;
// Names longer than this (in UTF-16 units) are skipped.
inline constexpr std::uint32_t kMaxDropNameLength = 32767;
// The DROPFILES header in front of the names of a CF_HDROP block.
inline constexpr std::size_t kDropFilesHeaderSize = 20;

// The step of a raw operation that failed, so that the portable side can
// word the message ("GlobalAlloc: <cause>").
enum class RawStep {
    GetData,  // GetClipboardData gave no handle
    Lock,     // GlobalLock gave no pointer
    Empty,    // EmptyClipboard failed
    Alloc,    // GlobalAlloc failed
    SetData,  // SetClipboardData failed
};
struct RawError {
    RawStep step = RawStep::GetData;
    Error cause;  // the system's error text only, without any prefix
};
template <class T>
using RawResult = std::expected<T, RawError>;

// The OS clipboard as the Win32 calls see it. Clipboard serialises all calls
// of one process and calls everything except sequenceNumber between a
// successful open() and the matching close(); implementations need no lock of
// their own for that. sequenceNumber may be called from any thread at any
// time. Data handed out is copied: nothing returned refers to clipboard
// memory after the call.
class RawClipboard {
public:
    virtual ~RawClipboard() = default;

    // One attempt to open (no owner window); false while another process
    // holds the clipboard.
    virtual bool open() = 0;
    virtual void close() = 0;
    // Changes on every change of the clipboard's content, emptying included.
    virtual std::uint32_t sequenceNumber() = 0;
    virtual bool isFormatAvailable(unsigned format) = 0;
    // A copy of the whole block of one format (GlobalSize bytes; empty when
    // the size is 0). Steps: GetData, Lock.
    virtual RawResult<std::string> getData(unsigned format) = 0;
    // The CF_HDROP list as DragQueryFileW reports it: the count (step GetData
    // when there is no handle), a name's length in UTF-16 units without the
    // terminator, and the name fetched into a buffer of length + 1 units.
    // Valid until close().
    virtual RawResult<std::uint32_t> dropCount() = 0;
    virtual std::uint32_t dropNameLength(std::uint32_t index) = 0;
    virtual std::u16string dropName(std::uint32_t index, std::uint32_t bufferUnits) = 0;
    // EmptyClipboard; afterwards this process owns the clipboard.
    virtual RawResult<void> empty() = 0;
    // Puts bytes (exactly, zero-length allowed) under one format. Steps Alloc,
    // Lock, SetData; the backend frees its memory block on every failure.
    virtual RawResult<void> setData(unsigned format, std::string_view bytes) = 0;
};

// The message of a raw failure, as reported by Clipboard:
// "GetClipboardData(<format>): ...", "GlobalLock: ...", "EmptyClipboard: ...",
// "GlobalAlloc: ...", "SetClipboardData(<format>): ...".
Error describeRawError(const RawError& e, unsigned format);

// Sleeps between open attempts; replaceable so tests need not wait.
using Sleeper = std::function<void(std::chrono::milliseconds)>;

// Up to kOpenAttempts opens with a sleep of kOpenRetryDelay after each
// failure (the last included); "OpenClipboard busy" after all failed.
Status openClipboardWithRetry(RawClipboard& raw, const Sleeper& sleep);

// Little-endian UTF-16 up to the first 0 unit (or the end; an odd last byte
// is ignored) to UTF-8; unpaired surrogates become U+FFFD. Line endings are
// kept.
std::string decodeUTF16Z(std::string_view bytes);
// UTF-8 (invalid bytes become U+FFFD) to little-endian UTF-16 with one 0
// unit appended: the CF_UNICODETEXT block WriteText writes.
std::string encodeUTF16Z(std::string_view utf8);

// The CF_HDROP block: a DROPFILES header (pFiles 20, point 0,0, fNC 0,
// fWide 1), then each path as UTF-16LE with a 0 unit, then one more 0 unit.
// Paths are written unchanged.
std::string BuildHDrop(const std::vector<std::string>& paths);
// The names of a CF_HDROP block, for backends that keep the block itself.
// fWide 0 blocks hold single-byte names, taken as Latin-1. Fails on a block
// too short for its header or whose pFiles points outside it.
Result<std::vector<std::u16string>> ParseHDrop(std::string_view block);

// The clipboard operations. One instance per OS clipboard: its mutex makes
// this process's reads and writes strictly one at a time, including the
// sequence-number read inside the open/close bracket; other processes are
// met with the open retry. All methods are safe from any thread; nothing is
// logged. The clipboard is closed on every path after a successful open.
class Clipboard {
public:
    explicit Clipboard(std::shared_ptr<RawClipboard> raw, Sleeper sleep = {});

    // Files, else a bitmap, else text; a format that is announced but cannot
    // be read lets the probe go on to the next. The only error is
    // "OpenClipboard busy".
    Result<Snapshot> ReadSnapshot();
    // Each write replaces the whole clipboard content and returns the
    // sequence number read right after the data was set. A failure after the
    // clipboard was emptied leaves it empty.
    Result<std::uint32_t> WriteText(std::string_view utf8);
    // Refused with "invalid DIB payload" under 40 bytes, before the clipboard
    // is touched; otherwise written unchanged.
    Result<std::uint32_t> WriteDIB(std::string_view dib);
    // Refused with "empty file list" before the clipboard is touched.
    Result<std::uint32_t> WriteFiles(const std::vector<std::string>& paths);
    // The current sequence number, without locking or opening.
    std::uint32_t SequenceNumber();

private:
    Result<std::uint32_t> writeRawHandle(unsigned format, std::string_view bytes);
    RawResult<std::string> readRawHandleLocked(unsigned format);
    RawResult<std::vector<std::string>> readHDropLocked();

    std::shared_ptr<RawClipboard> raw_;
    Sleeper sleep_;
    std::mutex clipboardMu;
};

// A clipboard kept in memory: every format's block and a sequence number that
// grows on each change. Thread-safe. Backends without an OS clipboard may use
// or extend it; put/clear stand for another program changing the clipboard.
class MemoryClipboard : public RawClipboard {
public:
    bool open() override;
    void close() override;
    std::uint32_t sequenceNumber() override;
    bool isFormatAvailable(unsigned format) override;
    RawResult<std::string> getData(unsigned format) override;
    RawResult<std::uint32_t> dropCount() override;
    std::uint32_t dropNameLength(std::uint32_t index) override;
    std::u16string dropName(std::uint32_t index, std::uint32_t bufferUnits) override;
    RawResult<void> empty() override;
    RawResult<void> setData(unsigned format, std::string_view bytes) override;

    // Adds or replaces one format and bumps the sequence number.
    void put(unsigned format, std::string bytes);
    void clear();
    std::map<unsigned, std::string> formats() const;
    bool isOpen() const;

private:
    mutable std::mutex mu_;
    std::map<unsigned, std::string> data_;
    std::uint32_t seq_ = 1;
    bool open_ = false;
    std::vector<std::u16string> drop_;  // the parsed CF_HDROP names, for the drop calls
};

}  // namespace wendaro::desktop
