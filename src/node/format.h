// Human-readable texts for the event log.
#pragma once

#include <cstdint>
#include <string>

namespace wendaro::node {

// 1024-based: "1023 B", "1.0 KB", "1.00 MB", "1.00 GB".
std::string formatBytes(std::int64_t n);

}  // namespace wendaro::node
