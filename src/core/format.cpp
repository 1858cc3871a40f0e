#include "core/format.h"

#include <fmt/format.h>

namespace wendaro {

std::string formatBytes(std::int64_t n) {
    constexpr double kKB = 1024.0, kMB = 1048576.0, kGB = 1073741824.0;
    if (n >= 1073741824) return fmt::format("{:.2f} GB", static_cast<double>(n) / kGB);
    if (n >= 1048576) return fmt::format("{:.2f} MB", static_cast<double>(n) / kMB);
    if (n < 1024) return fmt::format("{} B", n);
    return fmt::format("{:.1f} KB", static_cast<double>(n) / kKB);
}

std::string formatElapsed(std::chrono::steady_clock::duration d) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
    if (ms < 10000) return fmt::format("{} ms", ms);
    return fmt::format("{:.1f} s", static_cast<double>(ms) / 1000.0);
}

}  // namespace wendaro

namespace wendaro {

std::string summarizeText(std::string_view text) {
    std::string flat;
    flat.reserve(text.size());
    for (char c : text) {
        if (c == '\r') continue;
        flat += c == '\n' ? ' ' : c;
    }
    // Count code points; the cut falls on a character boundary.
    std::size_t count = 0, cut = flat.size();
    for (std::size_t i = 0; i < flat.size(); ++i) {
        if ((static_cast<unsigned char>(flat[i]) & 0xC0) == 0x80) continue;
        if (count == 48) cut = i;
        ++count;
    }
    if (count < 49) return fmt::format("{} ({}字)", flat, count);
    return fmt::format("{}... ({}字)", flat.substr(0, cut), count);
}

}  // namespace wendaro
