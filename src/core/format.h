// Human-readable texts for the event log.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace wendaro {

// 1024-based: "1023 B", "1.0 KB", "1.00 MB", "1.00 GB".
std::string formatBytes(std::int64_t n);

// How long a transfer took: "850 ms" below ten seconds' worth of
// milliseconds, else seconds with one decimal, "12.5 s".
std::string formatElapsed(std::chrono::steady_clock::duration d);

}  // namespace wendaro

namespace wendaro {

// One line for the event log: carriage returns dropped, line feeds as
// blanks, at most 48 characters, and the character count: "abc (3字)".
std::string summarizeText(std::string_view text);

}  // namespace wendaro
