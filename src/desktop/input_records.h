// Input events turned into the record batch a SendInput-style submitter takes,
// as a pure function, and the submission rules written once over an abstract
// sink. The Win32 backend packs the records into INPUT structures; the
// headless and test sinks record them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "desktop/input_event.h"

namespace wendaro::desktop {

// Mouse dwFlags.
inline constexpr std::uint32_t kMouseMove = 0x0001;
inline constexpr std::uint32_t kMouseLeftDown = 0x0002;
inline constexpr std::uint32_t kMouseLeftUp = 0x0004;
inline constexpr std::uint32_t kMouseRightDown = 0x0008;
inline constexpr std::uint32_t kMouseRightUp = 0x0010;
inline constexpr std::uint32_t kMouseMiddleDown = 0x0020;
inline constexpr std::uint32_t kMouseMiddleUp = 0x0040;
inline constexpr std::uint32_t kMouseWheel = 0x0800;
inline constexpr std::uint32_t kMouseAbsoluteMove = 0xC001;  // MOVE | VIRTUALDESK | ABSOLUTE
// Keyboard dwFlags.
inline constexpr std::uint32_t kKeyExtended = 0x0001;
inline constexpr std::uint32_t kKeyUp = 0x0002;
inline constexpr std::uint32_t kKeyUnicode = 0x0004;

// One SendInput record. Mouse records use dx, dy, mouseData and flags;
// keyboard records use vk, scan and flags. Time and extra info are always 0.
struct InputRecord {
    enum class Kind : std::uint32_t { Mouse = 0, Keyboard = 1 };
    Kind kind = Kind::Mouse;
    std::int32_t dx = 0;
    std::int32_t dy = 0;
    std::uint32_t mouseData = 0;
    std::uint16_t vk = 0;
    std::uint16_t scan = 0;
    std::uint32_t flags = 0;

    bool operator==(const InputRecord&) const = default;
};

InputRecord mouseEvent(std::int32_t dx, std::int32_t dy, std::uint32_t mouseData, std::uint32_t flags);
InputRecord keyInput(std::uint16_t vk, bool up);  // extended flag from isExtendedVK
InputRecord unicodeKeyInput(char16_t unit, bool up);

// Keys sent with KEYEVENTF_EXTENDEDKEY: page up/down, end, home, arrows,
// insert, delete, the Windows keys and the applications key.
bool isExtendedVK(std::uint16_t vk);

// Press and release flags of a button name ("", "left", "right", "middle";
// trimmed, case-insensitive).
struct ButtonFlags {
    std::uint32_t down = 0;
    std::uint32_t up = 0;
};
Result<ButtonFlags> buttonFlags(std::string_view button);

// The six numbers absolute pointer moves are computed from.
struct DesktopMetrics {
    int screenWidth = 0;
    int screenHeight = 0;
    int virtualLeft = 0;
    int virtualTop = 0;
    int virtualWidth = 0;   // the screen width when below 1
    int virtualHeight = 0;  // the screen height when below 1
};

// The absolute move record to fractions (x, y) of the primary screen.
InputRecord absoluteMove(const DesktopMetrics& m, double x, double y);

// The whole batch for one event, in submission order. `metrics` is called at
// most once, and only for events that carry a position. The event should be
// validated; a bad button, key or empty text/combo is still reported here.
Result<std::vector<InputRecord>> BuildInputRecords(const InputEvent& e, const std::function<DesktopMetrics()>& metrics);

// The records laid out as 64-bit Windows INPUT structures (40 bytes each:
// kind, padding, the 32-byte MOUSEINPUT or KEYBDINPUT union).
std::string packInputRecords(std::span<const InputRecord> records);
inline constexpr std::size_t kInputRecordSize = 40;

// What one submission reports: how many records the system took and, when
// fewer than all, its last error number and that error's text.
struct SubmitResult {
    std::size_t accepted = 0;
    std::uint32_t lastError = 0;
    std::string errorText;
};

// Where batches go. Implementations are called with the injection mutex held,
// one call at a time.
class InputSink {
public:
    virtual ~InputSink() = default;
    // Read anew for every event that needs a position.
    virtual DesktopMetrics Metrics() = 0;
    // Submits the whole batch in one system call.
    virtual SubmitResult Submit(std::span<const InputRecord> records) = 0;
};

// Submits a batch and turns a partial or failed submission into its message.
// Accepted records are not taken back.
Status sendInputs(InputSink& sink, std::span<const InputRecord> records);

// Validates, then builds and submits the event's batch under one process-wide
// mutex, so that batches of concurrent requests never interleave. Safe from
// any thread.
Status InjectInput(InputSink& sink, const InputEvent& e);

}  // namespace wendaro::desktop
