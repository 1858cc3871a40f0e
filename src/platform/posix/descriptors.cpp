#include "platform/descriptors.h"

#include <sys/resource.h>

namespace wendaro::platform {

namespace {

// What the kernel takes for an unlimited hard limit at most (Linux's
// fs.nr_open default); a higher soft limit is refused.
constexpr rlim_t kMostForUnlimited = 1 << 20;

}  // namespace

std::uint64_t RaiseDescriptorLimit() noexcept {
    rlimit r{};
    if (::getrlimit(RLIMIT_NOFILE, &r) != 0) return 0;
    rlim_t want = r.rlim_max == RLIM_INFINITY ? kMostForUnlimited : r.rlim_max;
    if (r.rlim_cur == RLIM_INFINITY) return kNoDescriptorLimit;
    if (r.rlim_cur >= want) return r.rlim_cur;
    rlimit raised{want, r.rlim_max};
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) return want;
    return r.rlim_cur;
}

}  // namespace wendaro::platform
