// The annotated locks behave as the standard ones they wrap.
#include "core/mutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace wendaro {
namespace {

using namespace std::chrono_literals;

TEST(Mutex, ReadersShareAndAWriterWaitsForThem) {
    SharedMutex mu;
    std::atomic<bool> written{false};
    std::thread writer;
    {
        ReaderLock first(mu);
        // Blocks for good if readers excluded each other.
        std::thread([&] { ReaderLock second(mu); }).join();
        writer = std::thread([&] {
            WriterLock lock(mu);
            written = true;
        });
        std::this_thread::sleep_for(50ms);
        EXPECT_FALSE(written.load());
    }
    writer.join();
    EXPECT_TRUE(written.load());
}

TEST(Mutex, AScopedLockLetsGoAndTakesItAgain) {
    Mutex mu;
    int entered = 0;
    {
        MutexLock lock(mu);
        lock.unlock();
        std::thread([&] {
            MutexLock other(mu);
            ++entered;
        }).join();
        lock.lock();
        EXPECT_EQ(entered, 1);
    }
    {
        MutexLock lock(mu);
        lock.unlock();  // the scope ends without it
    }
    MutexLock again(mu);
    EXPECT_EQ(entered, 1);
}

}  // namespace
}  // namespace wendaro
