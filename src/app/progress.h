// The progress line of a one-shot transfer: bytes so far, the share of the
// whole when its size is known, the rate and the time left, redrawn in place
// on standard error while it is a terminal, and nothing at all otherwise,
// so that what a script reads stays as it was.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace wendaro::app {

// "已传 12.00 MB / 20.00 MB  60%  8.00 MB/s  剩余 0:01"; without a total
// (-1): "已传 12.00 MB  8.00 MB/s". The rate is the average so far; no rate
// or time left before any time has passed.
std::string formatProgress(std::int64_t bytes, std::int64_t total, std::chrono::duration<double> elapsed);

class ProgressLine {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    using Sink = std::function<void(std::string_view)>;

    // Draws through sink; a disabled line draws nothing. total is -1 when
    // unknown. Not thread-safe: one transfer adds from one thread.
    ProgressLine(bool enabled, std::int64_t total, Sink sink, Clock clock = std::chrono::steady_clock::now);
    // The line on standard error when it is a terminal.
    static ProgressLine onStderr(std::int64_t total);

    // Counts n more bytes; redraws at most every kRedraw.
    void add(std::size_t n);
    // Draws the last state and ends the line; later calls draw nothing.
    void finish();

    static constexpr std::chrono::milliseconds kRedraw{200};

private:
    void draw();

    bool enabled_;
    std::int64_t total_;
    Sink sink_;
    Clock clock_;
    std::chrono::steady_clock::time_point start_, lastDraw_;
    std::int64_t bytes_ = 0;
    std::size_t lastWidth_ = 0;
    bool drawn_ = false;
};

}  // namespace wendaro::app
