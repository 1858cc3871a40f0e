// The server's worker threads: never more at once than the limit, tasks
// beyond it served in turn, and threads reused while they are spares.
#include "net/server_workers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace wendaro::net::detail {
namespace {

using namespace std::chrono_literals;

TEST(Workers, NeverRunMoreThanTheLimitAndServeTheRestInTurn) {
    constexpr int kLimit = 3, kTasks = 12;
    std::mutex mu;
    std::condition_variable cv;
    int running = 0, most = 0, done = 0;
    std::vector<int> order;
    {
        Workers workers(kLimit);
        for (int i = 0; i < kTasks; ++i) {
            ASSERT_TRUE(workers.run([&, i] {
                std::unique_lock lk(mu);
                most = std::max(most, ++running);
                order.push_back(i);
                lk.unlock();
                std::this_thread::sleep_for(20ms);
                lk.lock();
                --running;
                ++done;
                cv.notify_all();
            }));
        }
        std::unique_lock lk(mu);
        ASSERT_TRUE(cv.wait_for(lk, 5s, [&] { return done == kTasks; }));
    }
    EXPECT_EQ(most, kLimit);
    // Waiting tasks start in the order given, behind the first few.
    ASSERT_EQ(order.size(), static_cast<std::size_t>(kTasks));
    EXPECT_TRUE(std::is_sorted(order.begin() + kLimit, order.end()));
}

TEST(Workers, SparesAreReused) {
    Workers workers(8);
    std::set<std::thread::id> ids;
    for (int i = 0; i < 5; ++i) {
        std::promise<std::thread::id> ran;
        ASSERT_TRUE(workers.run([&] { ran.set_value(std::this_thread::get_id()); }));
        ids.insert(ran.get_future().get());
        std::this_thread::sleep_for(20ms);  // the thread is a spare again
    }
    EXPECT_EQ(ids.size(), 1u);
}

// Tasks given before the pool goes away still run, on its threads.
TEST(Workers, TasksOutliveThePool) {
    std::atomic<int> ran{0};
    std::promise<void> gate;
    auto opened = gate.get_future().share();
    {
        Workers workers(1);
        for (int i = 0; i < 3; ++i)
            ASSERT_TRUE(workers.run([&ran, opened] {
                opened.wait();
                ++ran;
            }));
    }
    gate.set_value();
    for (auto until = std::chrono::steady_clock::now() + 5s; ran < 3 && std::chrono::steady_clock::now() < until;)
        std::this_thread::sleep_for(5ms);
    EXPECT_EQ(ran, 3);
}

}  // namespace
}  // namespace wendaro::net::detail
