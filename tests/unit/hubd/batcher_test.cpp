#include "hubd/batcher.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"

namespace wendaro::hubd {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A request: its key, and the text its result echoes.
struct Request {
    std::string key;
    std::string text;
};

// Records each batch it runs and answers each request with its text; the
// batches it is told to hold wait until released, so that a test can make
// requests queue behind them.
class Server {
public:
    Result<std::vector<std::string>> run(std::span<const Request* const> batch) {
        std::unique_lock lk(mu_);
        std::vector<std::string> texts;
        for (const auto* r : batch) texts.push_back(r->text);
        batches_.push_back(texts);
        if (hold_) {
            ++held_;
            changed_.notify_all();
            changed_.wait(lk, [this] { return !hold_; });
            --held_;
        }
        if (failing_) return fail(ErrorKind::unavailable, "down");
        for (auto& t : texts) t = "done " + t;
        return texts;
    }
    void hold() {
        std::lock_guard lk(mu_);
        hold_ = true;
    }
    void release() {
        std::lock_guard lk(mu_);
        hold_ = false;
        changed_.notify_all();
    }
    // Waits until n batches are held.
    void awaitHeld(int n) {
        std::unique_lock lk(mu_);
        changed_.wait(lk, [&] { return held_ == n; });
    }
    void failAll() {
        std::lock_guard lk(mu_);
        failing_ = true;
    }
    std::vector<std::vector<std::string>> batches() {
        std::lock_guard lk(mu_);
        return batches_;
    }

private:
    std::mutex mu_;
    std::condition_variable changed_;
    bool hold_ = false, failing_ = false;
    int held_ = 0;
    std::vector<std::vector<std::string>> batches_;
};

class BatcherTest : public ::testing::Test {
protected:
    Batcher<Request, std::string> make(std::size_t most, std::size_t inFlight) {
        return Batcher<Request, std::string>(
            most, inFlight, [this](auto batch, auto) { return server.run(batch); },
            [](const Request& r) -> std::string_view { return r.key; });
    }
    // Submits each request from a thread of its own, the results kept by
    // position; join() waits for them.
    void submit(Batcher<Request, std::string>& b, std::vector<Request> requests,
                Clock::duration wait = std::chrono::seconds(10)) {
        for (auto& r : requests) {
            std::size_t i = 0;
            {
                std::lock_guard lk(mu);
                i = results.size();
                results.emplace_back(fail(ErrorKind::other, "not done"));
            }
            threads.emplace_back([this, &b, r, i, wait] {
                auto out = b.Submit(r, Clock::now() + wait);
                std::lock_guard lk(mu);
                results[i] = out;
            });
        }
    }
    void join() {
        for (auto& t : threads) t.join();
        threads.clear();
    }
    // Once the requests wait for a batch.
    static void awaitWaiting(Batcher<Request, std::string>& b, std::size_t n) {
        ASSERT_TRUE(testing::eventually([&] { return b.Waiting() == n; })) << b.Waiting() << " waiting";
    }

    Server server;
    std::mutex mu;
    std::vector<Result<std::string>> results;
    std::vector<std::thread> threads;
};

TEST_F(BatcherTest, ARequestAloneGoesAtOnce) {
    auto b = make(8, 1);
    EXPECT_EQ(b.Submit({"k", "a"}, Clock::now() + 1s), "done a");
    EXPECT_EQ(b.Submit({"k", "b"}, Clock::now() + 1s), "done b");
    EXPECT_EQ(server.batches(), (std::vector<std::vector<std::string>>{{"a"}, {"b"}}));
}

// Those that come while a batch is on its way go together in the next, in
// their order, at most `most` of them, one of each key.
TEST_F(BatcherTest, RequestsThatWaitGoTogetherInTheNextBatch) {
    auto b = make(3, 1);
    server.hold();
    submit(b, {{"k0", "first"}});
    server.awaitHeld(1);
    submit(b, {{"k1", "b"}});
    awaitWaiting(b, 1);
    submit(b, {{"k1", "b again"}});  // the same key: a later batch
    awaitWaiting(b, 2);
    submit(b, {{"k2", "c"}});
    awaitWaiting(b, 3);
    submit(b, {{"k3", "d"}});
    awaitWaiting(b, 4);
    submit(b, {{"k4", "e"}});
    awaitWaiting(b, 5);
    server.release();
    join();
    EXPECT_EQ(server.batches(),
              (std::vector<std::vector<std::string>>{{"first"}, {"b", "c", "d"}, {"b again", "e"}}));
    std::vector<Result<std::string>> expected = {"done first", "done b", "done b again", "done c", "done d",
                                                 "done e"};
    EXPECT_EQ(results, expected);
}

TEST_F(BatcherTest, AFailedBatchFailsEachOfItsRequests) {
    auto b = make(8, 1);
    server.failAll();
    server.hold();
    submit(b, {{"k0", "a"}});
    server.awaitHeld(1);
    submit(b, {{"k1", "b"}, {"k2", "c"}});
    awaitWaiting(b, 2);
    server.release();
    join();
    ASSERT_EQ(results.size(), 3u);
    for (const auto& r : results) {
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), ErrorKind::unavailable);
        EXPECT_EQ(r.error().message(), "down");
    }
    EXPECT_EQ(server.batches().size(), 2u);
}

// A request that no batch takes by its deadline gives up then, however long
// the batch before it takes; the one that then runs the next batch does not
// take it along.
TEST_F(BatcherTest, ARequestNoBatchTakesInTimeIsUnavailableAtItsDeadline) {
    auto b = make(8, 1);
    server.hold();
    submit(b, {{"k0", "slow"}});
    server.awaitHeld(1);
    auto started = Clock::now();
    submit(b, {{"k1", "late"}}, 200ms);
    awaitWaiting(b, 1);
    submit(b, {{"k2", "patient"}});
    awaitWaiting(b, 2);
    threads[1].join();
    EXPECT_LT(Clock::now() - started, 2s);
    EXPECT_EQ(results[1].error().kind(), ErrorKind::unavailable);
    server.release();
    threads[0].join();
    threads[2].join();
    threads.clear();
    EXPECT_EQ(results[0], "done slow");
    EXPECT_EQ(results[2], "done patient");
    EXPECT_EQ(server.batches(), (std::vector<std::vector<std::string>>{{"slow"}, {"patient"}}));
}

// With room for two batches on their way, a request goes at once while only
// one is; the rest wait for either.
TEST_F(BatcherTest, BatchesOnTheirWayAtOnceAreBounded) {
    auto b = make(8, 2);
    server.hold();
    submit(b, {{"k0", "a"}});
    server.awaitHeld(1);
    submit(b, {{"k1", "b"}});
    server.awaitHeld(2);
    submit(b, {{"k2", "c"}, {"k3", "d"}});
    awaitWaiting(b, 2);
    server.release();
    join();
    auto batches = server.batches();
    ASSERT_EQ(batches.size(), 3u);
    EXPECT_EQ(batches[2].size(), 2u);
    for (const auto& r : results) EXPECT_TRUE(r) << r.error().message();
}

}  // namespace
}  // namespace wendaro::hubd
