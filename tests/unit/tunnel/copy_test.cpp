// The copy loop under the tunnels, on real loopback sockets.
#include <gtest/gtest.h>

#include <thread>

#include "loopback.h"
#include "platform/kernel_copy.h"

namespace wendaro::platform {
namespace {

using std::chrono::milliseconds;
using testing::connectedPair;

TEST(CopyStream, AsksTheWatchWhenTheDestinationTakesNothing) {
    // The source has far more than the destination's buffers hold, and the
    // destination's far end never reads: the copy stalls. The watch waits on
    // once, then gives up, which ends the copy.
    auto source = connectedPair(), dest = connectedPair();
    std::thread feeder([&] {
        const std::string piece(1 << 20, 'f');
        for (int i = 0; i < 64; ++i)
            if (!source.dialled.writeAll(piece)) return;
    });
    std::atomic<std::int64_t> counted{0};
    CopyWatch watch;
    watch.stallAfter = milliseconds(100);
    int stalls = 0;
    watch.onStall = [&] { return ++stalls < 2; };
    const auto start = Clock::now();
    const std::int64_t copied = copyStream(source.accepted, dest.dialled, counted, watch);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(10));
    EXPECT_EQ(stalls, 2);
    EXPECT_EQ(copied, counted.load());
    EXPECT_GT(watch.delivered.load(), 0);
    EXPECT_LT(copied, std::int64_t{64} << 20);
    // The copy closed its destination's sending side: the far end reads
    // what was delivered, then the end.
    const auto read = static_cast<std::int64_t>(testing::readToEnd(dest.accepted, std::size_t{128} << 20).size());
    EXPECT_GE(read, watch.delivered.load());
    EXPECT_LE(read, copied);
    source.dialled.abort();
    source.accepted.abort();
    feeder.join();
}

}  // namespace
}  // namespace wendaro::platform
