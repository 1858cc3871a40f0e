#include "platform/descriptors.h"

namespace wendaro::platform {

// Sockets are kernel handles, bounded by memory rather than a table of the
// process's own.
std::uint64_t RaiseDescriptorLimit() noexcept { return kNoDescriptorLimit; }

}  // namespace wendaro::platform
