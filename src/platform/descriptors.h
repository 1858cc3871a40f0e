// How many descriptors (files and sockets together) the process may hold,
// for a server that keeps many connections open. Implementations:
// posix/descriptors.cpp (RLIMIT_NOFILE), win32/descriptors.cpp (no such
// cap on sockets).
#pragma once

#include <cstdint>
#include <limits>

namespace wendaro::platform {

inline constexpr std::uint64_t kNoDescriptorLimit = std::numeric_limits<std::uint64_t>::max();

// Raises the process's own limit to the most it may have without
// privileges (POSIX: the soft RLIMIT_NOFILE to the hard one), and returns
// the limit then in force: kNoDescriptorLimit where there is none.
// Thread-safe, though meant for the start of the program.
std::uint64_t RaiseDescriptorLimit() noexcept;

}  // namespace wendaro::platform
