#include "app/progress.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "core/format.h"
#include "platform/platform.h"

namespace wendaro::app {

namespace {

std::string clockText(double seconds) {
    auto s = static_cast<std::int64_t>(std::ceil(seconds));
    if (s >= 3600) return fmt::format("{}:{:02}:{:02}", s / 3600, s / 60 % 60, s % 60);
    return fmt::format("{}:{:02}", s / 60, s % 60);
}

// Terminal columns the text takes: one per code point, two for CJK.
std::size_t columns(std::string_view text) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < text.size();) {
        auto c = static_cast<unsigned char>(text[i]);
        std::size_t len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
        n += len >= 3 ? 2 : 1;
        i += len;
    }
    return n;
}

}  // namespace

std::string formatProgress(std::int64_t bytes, std::int64_t total, std::chrono::duration<double> elapsed) {
    std::string line = "已传 " + formatBytes(bytes);
    bool known = total >= 0;
    if (known) {
        line += " / " + formatBytes(total);
        int percent = total > 0 ? static_cast<int>(std::min<std::int64_t>(bytes, total) * 100 / total) : 100;
        line += fmt::format("  {}%", percent);
    }
    double seconds = elapsed.count();
    if (seconds <= 0 || bytes <= 0) return line;
    double rate = static_cast<double>(bytes) / seconds;
    line += "  " + formatBytes(static_cast<std::int64_t>(rate)) + "/s";
    if (known && bytes < total) line += "  剩余 " + clockText(static_cast<double>(total - bytes) / rate);
    return line;
}

ProgressLine::ProgressLine(bool enabled, std::int64_t total, Sink sink, Clock clock)
    : enabled_(enabled), total_(total), sink_(std::move(sink)), clock_(std::move(clock)) {
    start_ = lastDraw_ = clock_();
}

ProgressLine ProgressLine::onStderr(std::int64_t total) {
    return ProgressLine(platform::StderrIsTerminal(), total, [](std::string_view text) {
        std::fwrite(text.data(), 1, text.size(), stderr);
        std::fflush(stderr);
    });
}

void ProgressLine::add(std::size_t n) {
    bytes_ += static_cast<std::int64_t>(n);
    if (!enabled_) return;
    auto now = clock_();
    if (drawn_ && now - lastDraw_ < kRedraw) return;
    lastDraw_ = now;
    draw();
}

void ProgressLine::finish() {
    if (!enabled_) return;
    draw();
    sink_("\n");
    enabled_ = false;
}

void ProgressLine::draw() {
    std::string line = formatProgress(bytes_, total_, clock_() - start_);
    std::size_t width = columns(line);
    // Blanks over what a longer earlier line left: no escape sequences,
    // which not every Windows console reads.
    std::string text = "\r" + line + std::string(lastWidth_ > width ? lastWidth_ - width : 0, ' ');
    lastWidth_ = width;
    drawn_ = true;
    sink_(text);
}

}  // namespace wendaro::app
