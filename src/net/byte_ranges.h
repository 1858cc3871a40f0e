// The Range header of a request for content of a known size.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace wendaro::net {

struct ByteRange {
    std::int64_t start, length;
    // "bytes 0-499/1234"
    std::string contentRange(std::int64_t size) const;
};

enum class RangeParse {
    ok,         // out holds the satisfiable ranges (none for an empty header)
    invalid,    // malformed: answer 416
    noOverlap,  // every range starts at or after the end: answer 416 with "bytes */size"
};

// Parses "bytes=a-b, c-, -n" against content of the given size, clamping
// ends to the content and dropping ranges past its end.
RangeParse parseByteRanges(std::string_view header, std::int64_t size, std::vector<ByteRange>& out);

}  // namespace wendaro::net
