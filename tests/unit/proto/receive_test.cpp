#include "proto/receive.h"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "test_support.h"

namespace wendaro::proto {
namespace {

namespace fs = std::filesystem;

void touch(const std::string& path, const std::string& content = "") { std::ofstream(fsPath(path)) << content; }

std::vector<std::string> listNames(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(fsPath(dir))) names.push_back(utf8Path(e.path().filename()));
    std::sort(names.begin(), names.end());
    return names;
}

TEST(SafeJoinBase, KeepsOnlyTheLastElement) {
    testing::TempDir dir;
    struct Case {
        const char* name;
        const char* want;  // null: error expected
        const char* error;
    };
    const Case cases[] = {
        {" a.txt ", "a.txt", nullptr},
        {"..\\..\\x.txt", "x.txt", nullptr},
        {"C:\\Windows\\x.txt", "x.txt", nullptr},
        {"../secret.txt", "secret.txt", nullptr},
        {"sub/dir/", "dir", nullptr},
        {"", nullptr, "invalid filename"},
        {".", nullptr, "invalid filename"},
        {"..", nullptr, "invalid filename"},
        {"/", nullptr, "invalid filename"},
        {"C:", nullptr, "invalid filename"},
        {"..notes", nullptr, "path escapes target directory"},
    };
    for (const auto& c : cases) {
        auto got = SafeJoinBase(dir.str(), c.name);
        if (c.want) {
            ASSERT_TRUE(got) << c.name << ": " << got.error().message();
            EXPECT_EQ(*got, dir.file(c.want)) << c.name;
        } else {
            ASSERT_FALSE(got) << c.name;
            EXPECT_EQ(got.error().message(), c.error) << c.name;
        }
    }
}

TEST(UniqueDestPath, VariesTakenNames) {
    testing::TempDir dir;
    touch(dir.file("a.txt"));
    touch(dir.file("a (1).txt"));
    touch(dir.file("Makefile"));
    touch(dir.file("a.tar.gz"));
    touch(dir.file(".bashrc"));
    EXPECT_EQ(UniqueDestPath(dir.str(), "a.txt").value(), dir.file("a (2).txt"));
    EXPECT_EQ(UniqueDestPath(dir.str(), "Makefile").value(), dir.file("Makefile (1)"));
    EXPECT_EQ(UniqueDestPath(dir.str(), "a.tar.gz").value(), dir.file("a.tar (1).gz"));
    EXPECT_EQ(UniqueDestPath(dir.str(), ".bashrc").value(), dir.file(" (1).bashrc"));
    EXPECT_EQ(UniqueDestPath(dir.str(), "new.txt").value(), dir.file("new.txt"));
}

TEST(StreamToFile, WritesHashesAndVaries) {
    testing::TempDir dir;
    std::string target = joinPath(dir.file("deep"), "er");
    std::string content(3 * 1024 * 1024 + 17, 'x');
    for (std::size_t i = 0; i < content.size(); i += 4097) content[i] = static_cast<char>(i);
    testing::StringBody body(content, 100000);
    auto saved = StreamToFile(body, target, "a.txt", false);
    ASSERT_TRUE(saved) << saved.error().message();
    EXPECT_EQ(saved->name, "a.txt");
    EXPECT_EQ(saved->path, joinPath(target, "a.txt"));
    EXPECT_EQ(saved->size, static_cast<std::int64_t>(content.size()));
    EXPECT_EQ(saved->sha256, sha256Hex(content));
    EXPECT_EQ(readFile(saved->path).value(), content);

    testing::StringBody again("second");
    EXPECT_EQ(StreamToFile(again, target, "a.txt", false).value().name, "a (1).txt");
    testing::StringBody replace("third");
    auto over = StreamToFile(replace, target, "a.txt", true);
    ASSERT_TRUE(over);
    EXPECT_EQ(readFile(over->path).value(), "third");
    EXPECT_EQ(listNames(target), (std::vector<std::string>{"a (1).txt", "a.txt"}));
}

TEST(StreamToFile, FailedSourceLeavesNothing) {
    testing::TempDir dir;
    touch(dir.file("keep.txt"), "old");
    for (bool overwrite : {false, true}) {
        for (const char* name : {"a.txt", "keep.txt"}) {
            testing::StringBody body(std::string(5000000, 'y'), 4096, 10, "unexpected EOF");
            auto saved = StreamToFile(body, dir.str(), name, overwrite);
            ASSERT_FALSE(saved);
            EXPECT_EQ(saved.error().message(), "unexpected EOF");
        }
    }
    EXPECT_EQ(listNames(dir.str()), std::vector<std::string>{"keep.txt"});
    EXPECT_EQ(readFile(dir.file("keep.txt")).value(), "old");
    testing::StringBody body("x");
    EXPECT_EQ(StreamToFile(body, dir.str(), "..", false).error().message(), "invalid filename");
}

TEST(StreamToFile, ConcurrentReceptionsOfOneNameNeverCollide) {
    testing::TempDir dir;
    constexpr int kWriters = 8;
    std::vector<std::thread> threads;
    std::vector<std::string> paths(kWriters);
    for (int i = 0; i < kWriters; ++i)
        threads.emplace_back([&, i] {
            testing::StringBody body(std::string(200000, static_cast<char>('a' + i)), 1000);
            paths[i] = StreamToFile(body, dir.str(), "same.bin", false).value().path;
        });
    for (auto& t : threads) t.join();
    std::sort(paths.begin(), paths.end());
    EXPECT_EQ(std::unique(paths.begin(), paths.end()), paths.end());
    EXPECT_EQ(listNames(dir.str()).size(), static_cast<std::size_t>(kWriters));
    for (const auto& p : paths) {
        auto content = readFile(p).value();
        EXPECT_EQ(content, std::string(200000, content[0]));
    }
}

TEST(HashFile, CountsAndHashes) {
    testing::TempDir dir;
    touch(dir.file("f"), "abc");
    auto h = HashFile(dir.file("f"));
    ASSERT_TRUE(h);
    EXPECT_EQ(h->size, 3);
    EXPECT_EQ(h->sha256, sha256Hex("abc"));
    EXPECT_FALSE(HashFile(dir.file("missing")));
}

// Wine refuses to set directory times, so this runs on Linux only.
#ifndef _WIN32
TEST(PruneClipCache, KeepsNewestAndYoung) {
    testing::TempDir dir;
    auto now = fs::file_time_type::clock::now();
    for (int i = 0; i < 25; ++i) {
        auto p = dir.path() / ("b" + std::to_string(i));
        fs::create_directory(p);
        fs::last_write_time(p, now - std::chrono::minutes(25 - i));
    }
    touch(dir.file("plain-file"));
    fs::last_write_time(dir.path() / "plain-file", now - std::chrono::hours(48));
    PruneClipCache(dir.str(), 20, std::chrono::hours(24));
    auto names = listNames(dir.str());
    EXPECT_EQ(names.size(), 21u);
    for (int i = 0; i < 5; ++i) EXPECT_FALSE(fs::exists(dir.path() / ("b" + std::to_string(i))));

    testing::TempDir aged;
    for (int i = 0; i < 3; ++i) fs::create_directory(aged.path() / std::to_string(i));
    fs::last_write_time(aged.path() / "1", now - std::chrono::hours(25));
    fs::last_write_time(aged.path() / "2", now - std::chrono::hours(23));
    PruneClipCache(aged.str(), 20, std::chrono::hours(24));
    EXPECT_EQ(listNames(aged.str()), (std::vector<std::string>{"0", "2"}));
}
#endif

}  // namespace
}  // namespace wendaro::proto
