// gzip (RFC 1952) over zlib for clipboard images on the wire. Thread-safe
// pure functions; failures are Error values carrying zlib's own text.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "core/error.h"

namespace wendaro::desktop {

// One gzip member at level 1. The header is fixed (no name, no time stamp,
// OS "unknown"), so equal input gives equal bytes on every platform.
Result<std::string> GzipBytes(std::string_view data);

// Inflates a gzip stream (concatenated members included), reading at most
// limit + 1 bytes of output. More output than the limit is not an error: the
// result is then exactly limit + 1 bytes and the rest of the stream, checksum
// included, is never examined, so callers compare the size with their limit.
// A bad header, corrupt data or a truncated stream is an error.
Result<std::string> GunzipBytes(std::string_view stream, std::size_t limit);

}  // namespace wendaro::desktop
