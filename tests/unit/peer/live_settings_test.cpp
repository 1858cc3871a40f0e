#include "peer/live_settings.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"

namespace wendaro::peer {
namespace {

TEST(LiveSettings, ReceiveFolderChangesAndRefusals) {
    testing::TempDir dir;
    LiveSettings live(true, 100, dir.file("start"));
    EXPECT_EQ(live.RecvDir(), dir.file("start"));
    ASSERT_TRUE(live.SetRecvDir("  " + dir.file("a/b") + " "));
    EXPECT_EQ(live.RecvDir(), dir.file("a/b"));
    auto blank = live.SetRecvDir("  ");
    ASSERT_FALSE(blank);
    EXPECT_EQ(blank.error().message(), "接收目录不能为空");
    EXPECT_EQ(live.RecvDir(), dir.file("a/b"));  // a refusal changes nothing
}

// Readers on many threads while the folder changes see whole values only,
// each one that was set (a sanitized build also checks that no reader
// touches a value that was freed).
TEST(LiveSettings, ReadersSeeWholeValuesWhileItChanges) {
    testing::TempDir dir;
    std::vector<std::string> values;
    for (int i = 0; i < 20; ++i) values.push_back(dir.file("folder-" + std::to_string(i)));
    LiveSettings live(true, 100, values[0]);
    std::atomic<bool> done{false};
    std::vector<std::set<std::string>> seen(4);
    std::vector<std::thread> readers;
    for (auto& mine : seen)
        readers.emplace_back([&] {
            while (!done.load()) mine.insert(live.RecvDir());
        });
    for (const auto& v : values) ASSERT_TRUE(live.SetRecvDir(v));
    done = true;
    for (auto& t : readers) t.join();
    const std::set<std::string> known(values.begin(), values.end());
    for (const auto& mine : seen)
        for (const auto& v : mine) EXPECT_TRUE(known.count(v)) << v;
    EXPECT_EQ(live.RecvDir(), values.back());
}

}  // namespace
}  // namespace wendaro::peer
