#include "net/byte_ranges.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace wendaro::net {
namespace {

using Ranges = std::vector<std::pair<std::int64_t, std::int64_t>>;  // start, length

TEST(ByteRanges, ParseTable) {
    struct Case {
        const char* header;
        std::int64_t size;
        RangeParse want;
        Ranges ranges;
    } cases[] = {
        {"", 10, RangeParse::ok, {}},
        {"bytes=0-0,-1", 10, RangeParse::ok, {{0, 1}, {9, 1}}},
        {"bytes=1-2, 4-5 ,7-", 10, RangeParse::ok, {{1, 2}, {4, 2}, {7, 3}}},
        {"bytes=0-1,,  ,3-3", 10, RangeParse::ok, {{0, 2}, {3, 1}}},
        // Pieces past the end are dropped as long as one fits.
        {"bytes=20-30,2-3", 10, RangeParse::ok, {{2, 2}}},
        {"bytes=-0,2-3", 10, RangeParse::ok, {{2, 2}}},
        {"bytes=20-30,-0", 10, RangeParse::noOverlap, {}},
        {"bytes=0-", 0, RangeParse::noOverlap, {}},
        {"bytes=-5", 0, RangeParse::ok, {{0, 0}}},
        {"bytes=0-1,x", 10, RangeParse::invalid, {}},
        {"bytes=1-2-3", 10, RangeParse::invalid, {}},
        {"bytes=-", 10, RangeParse::invalid, {}},
        {"bytes=+1-2", 10, RangeParse::invalid, {}},
        {"Bytes=0-1", 10, RangeParse::invalid, {}},
        // Beyond 18 digits a number could overflow: refused, not wrapped.
        {"bytes=0-9999999999999999999", 10, RangeParse::invalid, {}},
        {"bytes=0-999999999999999999", 10, RangeParse::ok, {{0, 10}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.header);
        std::vector<ByteRange> out;
        EXPECT_EQ(parseByteRanges(c.header, c.size, out), c.want);
        if (c.want != RangeParse::ok) continue;
        Ranges got;
        for (const auto& r : out) got.emplace_back(r.start, r.length);
        EXPECT_EQ(got, c.ranges);
    }
}

TEST(ByteRanges, ContentRange) {
    EXPECT_EQ((ByteRange{0, 1}).contentRange(1), "bytes 0-0/1");
    EXPECT_EQ((ByteRange{1000000, 1100001}).contentRange(3145728), "bytes 1000000-2100000/3145728");
}

}  // namespace
}  // namespace wendaro::net
