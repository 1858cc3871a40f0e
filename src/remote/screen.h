// The portable pieces of the screen and input endpoints (one JPEG frame, a
// motion-JPEG stream, one input event) and of the controlling side's calls
// to them; RemoteControl (remote/remote_control.h) serves and calls them.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/timefmt.h"
#include "net/http.h"
#include "platform/desktop.h"
#include "proto/records.h"

namespace wendaro::remote {

inline constexpr int kDefaultFrameWidth = 1440;
inline constexpr int kDefaultQuality = 72;
inline constexpr int kDefaultFPS = 18;
inline constexpr int kMaxFPS = 30;
// Largest frame the controlling side accepts from a peer.
inline constexpr std::size_t kMaxFrameBytes = 16 << 20;

// The first value of a query parameter as a decimal integer: blanks trimmed,
// an optional sign and digits read from the start, anything after them
// ignored. Missing, empty or not starting with a number (or beyond 64 bits)
// gives def; a number beyond int is limited to int's range.
int queryInt(const net::Request& req, std::string_view name, int def);
// The "fps" parameter (default 18) limited to 1..30.
int streamFPS(const net::Request& req);

// "q=..&w=.." for a frame request, keys in sorted order, each only when
// above 0; empty with neither.
std::string frameQuery(int maxWidth, int quality);
// "fps=..&q=..&w=..": all three, always.
std::string streamQuery(int fps, int maxWidth, int quality);

// The header of one part of the motion-JPEG stream for a JPEG of n bytes.
std::string streamPartHeader(std::size_t n);

// One capture for the stream. Called from the request's thread only.
using FrameSource = std::function<Result<platform::ScreenFrame>()>;

// Writes frames from capture as parts of a multipart/x-mixed-replace body,
// one every interval (back to back when a frame takes longer), until ctx is
// cancelled. The response header must have been sent. A failed capture or
// write skips that frame; the writer is flushed after each complete part
// only. Returns once ctx is done: at once while waiting between frames,
// after the frame in progress otherwise.
void serveFrameStream(const ContextPtr& ctx, net::ResponseWriter& w, std::chrono::nanoseconds interval,
                      const FrameSource& capture);

// "桌面截图_YYYYMMDD_HHMMSS.jpg" in local time.
std::string screenshotFileName(SystemTime when);
// Stores a screenshot taken at `when` in dir under screenshotFileName(when),
// or the next free variant of it.
Result<proto::SavedFile> storeScreenshot(std::string_view jpeg, const std::string& dir, SystemTime when);

}  // namespace wendaro::remote
