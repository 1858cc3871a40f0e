#include "node/format.h"

#include <fmt/format.h>

namespace wendaro::node {

std::string formatBytes(std::int64_t n) {
    constexpr double kKB = 1024.0, kMB = 1048576.0, kGB = 1073741824.0;
    if (n >= 1073741824) return fmt::format("{:.2f} GB", static_cast<double>(n) / kGB);
    if (n >= 1048576) return fmt::format("{:.2f} MB", static_cast<double>(n) / kMB);
    if (n < 1024) return fmt::format("{} B", n);
    return fmt::format("{:.1f} KB", static_cast<double>(n) / kKB);
}

}  // namespace wendaro::node
