#include "proto/receive.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "core/context.h"
#include "test_support.h"

namespace wendaro::proto {
namespace {

namespace fs = std::filesystem;
using testing::listNames;
using namespace std::string_view_literals;

void touch(const std::string& path, const std::string& content = "") { std::ofstream(fsPath(path)) << content; }

TEST(SafeJoinBase, KeepsOnlyTheLastElement) {
    testing::TempDir dir;
    struct Case {
        std::string_view name;
        const char* want;  // null: error expected
        const char* error;
    };
    const Case cases[] = {
        {" a.txt ", "a.txt", nullptr},
        {"..\\..\\x.txt", "x.txt", nullptr},
        {"C:\\Windows\\x.txt", "x.txt", nullptr},
        {"../secret.txt", "secret.txt", nullptr},
        {"sub/dir/", "dir", nullptr},
        {"\ta.txt\n", "a.txt", nullptr},
        {"名字.txt", "名字.txt", nullptr},
        {"", nullptr, "invalid filename"},
        {".", nullptr, "invalid filename"},
        {"..", nullptr, "invalid filename"},
        {"/", nullptr, "invalid filename"},
        {"C:", nullptr, "invalid filename"},
        {"..notes", nullptr, "path escapes target directory"},
        // Control characters and NUL anywhere in the name.
        {"victim\0"sv, nullptr, "invalid filename"},
        {"vic\0tim.txt"sv, nullptr, "invalid filename"},
        {"a\x01" "b", nullptr, "invalid filename"},
        {"tab\tinside", nullptr, "invalid filename"},
        {"line\nbreak.txt", nullptr, "invalid filename"},
        {"red\x1b[31m.txt", nullptr, "invalid filename"},
        {"del\x7f", nullptr, "invalid filename"},
        // Windows device names, with any extension and any case.
        {"CON", nullptr, "invalid filename"},
        {"con", nullptr, "invalid filename"},
        {"con.txt", nullptr, "invalid filename"},
        {"CON .txt", nullptr, "invalid filename"},
        {"Prn.log", nullptr, "invalid filename"},
        {"aux", nullptr, "invalid filename"},
        {"Nul.tar.gz", nullptr, "invalid filename"},
        {"COM1", nullptr, "invalid filename"},
        {"com9.bin", nullptr, "invalid filename"},
        {"LPT1", nullptr, "invalid filename"},
        {"lpt9", nullptr, "invalid filename"},
        {"COM\xC2\xB9", nullptr, "invalid filename"},
        {"C:\\dir\\nul", nullptr, "invalid filename"},
        {"COM0", "COM0", nullptr},
        {"COM10", "COM10", nullptr},
        {"LPT", "LPT", nullptr},
        {"console.txt", "console.txt", nullptr},
        {"nul-file", "nul-file", nullptr},
        {"a.con", "a.con", nullptr},
        {"auxiliary", "auxiliary", nullptr},
        // Alternate data streams, trailing dots and blanks.
        {"a:b.txt", "b.txt", nullptr},  // a drive-relative name
        {"ab:c.txt", nullptr, "invalid filename"},
        {"file.txt:stream", nullptr, "invalid filename"},
        {"name.", nullptr, "invalid filename"},
        {"name...", nullptr, "invalid filename"},
        {"name. .", nullptr, "invalid filename"},
        {"name .", nullptr, "invalid filename"},
        {"a.b.txt", "a.b.txt", nullptr},
    };
    for (const auto& c : cases) {
        std::string shown = hexEncode(c.name);
        auto got = SafeJoinBase(dir.str(), c.name);
        if (c.want) {
            ASSERT_TRUE(got) << shown << ": " << got.error().message();
            EXPECT_EQ(*got, dir.file(c.want)) << shown;
        } else {
            ASSERT_FALSE(got) << shown;
            EXPECT_EQ(got.error().message(), c.error) << shown;
        }
    }
}

TEST(PullLocalName, Cases) {
    struct Case {
        const char* path;
        bool dir;
        const char* want;
    } cases[] = {
        {"C:\\Users\\a\\Documents", true, "Documents.zip"},
        {"C:\\Users\\a\\Documents\\", true, "Documents.zip"},
        {"D:\\old.ZIP", true, "old.ZIP"},
        {"C:\\a\\b.txt", false, "b.txt"},
        {"/home/u/notes.md", false, "notes.md"},
        {"C:\\", false, "remote-1700000000.zip"},
        {"C:\\", true, "remote-1700000000.zip"},
        {"C:", false, "remote-1700000000.zip"},
        {"\\\\", false, "remote-1700000000.zip"},
        {"", false, "remote-1700000000.zip"},
        {"a/.", false, "remote-1700000000.zip"},
        {"reports", true, "reports.zip"},
    };
    for (const auto& c : cases) EXPECT_EQ(pullLocalName(c.path, c.dir, 1700000000), c.want) << c.path;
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
    // A NUL would end the temporary path at the final name: an overwriting
    // reception cut short would then delete the file it meant to replace.
    testing::StringBody cut(std::string(5000000, 'z'), 4096, 100000, "unexpected EOF");
    EXPECT_EQ(StreamToFile(cut, dir.str(), "keep.txt\0"sv, true).error().message(), "invalid filename");
    EXPECT_EQ(listNames(dir.str()), std::vector<std::string>{"keep.txt"});
    EXPECT_EQ(readFile(dir.file("keep.txt")).value(), "old");
}

// A source that throws after some chunks, as a reader that runs out of
// memory would.
class ThrowingBody : public net::BodyReader {
public:
    Result<std::size_t> read(char* buf, std::size_t n) override {
        if (sent_ >= 3 * 1024 * 1024) throw std::runtime_error("reader blew up");
        std::size_t k = std::min<std::size_t>(n, 65536);
        std::fill_n(buf, k, 'q');
        sent_ += k;
        return k;
    }

private:
    std::size_t sent_ = 0;
};

std::thread realThread(std::function<void()> work) { return std::thread(std::move(work)); }
std::thread noThread(std::function<void()>) {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
}

TEST(StreamToFile, EveryWayOutLeavesNothing) {
    struct Case {
        const char* what;
        detail::StartThread start;
        bool throwingSource;
        std::string error;
    };
    const Case cases[] = {
        {"writer thread cannot start", noThread, false,
         std::make_error_code(std::errc::resource_unavailable_try_again).message()},
        {"source throws", realThread, true, "reader blew up"},
    };
    for (const auto& c : cases) {
        for (bool overwrite : {false, true}) {
            for (const char* name : {"new.txt", "keep.txt"}) {
                testing::TempDir dir;
                touch(dir.file("keep.txt"), "old");
                testing::StringBody plain(std::string(100000, 'p'));
                ThrowingBody throwing;
                net::BodyReader& source = c.throwingSource ? static_cast<net::BodyReader&>(throwing) : plain;
                auto saved = detail::StreamToFile(source, dir.str(), name, overwrite, c.start);
                ASSERT_FALSE(saved) << c.what;
                EXPECT_EQ(saved.error().message(), c.error) << c.what;
                EXPECT_EQ(listNames(dir.str()), std::vector<std::string>{"keep.txt"}) << c.what << " " << name;
                EXPECT_EQ(readFile(dir.file("keep.txt")).value(), "old") << c.what;
            }
        }
    }
}

// Worker threads started through countedThread that have not ended yet, and
// how many more may start (-1: any number).
std::atomic<int> liveWorkers{0};
std::atomic<int> startsLeft{-1};

std::thread countedThread(std::function<void()> work) {
    if (startsLeft.load() == 0) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    if (startsLeft.load() > 0) --startsLeft;
    ++liveWorkers;
    return std::thread([work = std::move(work)] {
        work();
        --liveWorkers;
    });
}

std::string randomContent(std::size_t n, unsigned seed) {
    std::string s(n, '\0');
    std::uint32_t x = seed * 2654435761u + 1;
    for (auto& c : s) {
        x ^= x << 13, x ^= x >> 17, x ^= x << 5;
        c = static_cast<char>(x);
    }
    return s;
}

// Many times the pipeline's buffers, in reads that never line up with them:
// every byte is hashed and written once, in order.
TEST(StreamToFile, LargeBodyThroughEveryBuffer) {
    testing::TempDir dir;
    std::string content = randomContent((23 << 20) + 12345, 11);
    for (std::size_t chunk : {std::size_t(100003), std::size_t(3) << 20}) {
        testing::StringBody body(content, chunk);
        auto saved = detail::StreamToFile(body, dir.str(), "big.bin", true, countedThread);
        ASSERT_TRUE(saved) << saved.error().message();
        EXPECT_EQ(saved->size, static_cast<std::int64_t>(content.size()));
        EXPECT_EQ(saved->sha256, sha256Hex(content));
        EXPECT_TRUE(readFile(saved->path).value() == content);
        EXPECT_EQ(liveWorkers.load(), 0);
    }
}

// A network read that waits for more data until its request is cancelled.
class StallingBody : public net::BodyReader {
public:
    StallingBody(ContextPtr ctx, std::size_t before) : ctx_(std::move(ctx)), left_(before) {}
    Result<std::size_t> read(char* buf, std::size_t n) override {
        if (left_ == 0) {
            while (!ctx_->done()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            return fail(ctx_->err());
        }
        std::size_t k = std::min({n, left_, std::size_t(65536)});
        std::fill_n(buf, k, 'c');
        left_ -= k;
        return k;
    }

private:
    ContextPtr ctx_;
    std::size_t left_;
};

// A reception cancelled midway, or whose second worker cannot start, ends
// every thread it started and leaves nothing behind.
TEST(StreamToFile, StoppedReceptionEndsEveryThread) {
    for (bool cancelled : {true, false}) {
        SCOPED_TRACE(cancelled ? "cancelled" : "second thread cannot start");
        testing::TempDir dir;
        touch(dir.file("keep.txt"), "old");
        auto ctx = Context::withCancel(Context::background());
        StallingBody body(ctx, 5 << 20);
        startsLeft = cancelled ? -1 : 1;
        std::thread canceller([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            ctx->cancel();
        });
        auto saved = detail::StreamToFile(body, dir.str(), "keep.txt", true, countedThread);
        canceller.join();
        startsLeft = -1;
        ASSERT_FALSE(saved);
        if (cancelled)
            EXPECT_TRUE(saved.error().is(ErrorKind::cancelled)) << saved.error().message();
        else
            EXPECT_EQ(saved.error().message(), std::make_error_code(std::errc::resource_unavailable_try_again).message());
        EXPECT_EQ(liveWorkers.load(), 0);
        EXPECT_EQ(listNames(dir.str()), std::vector<std::string>{"keep.txt"});
        EXPECT_EQ(readFile(dir.file("keep.txt")).value(), "old");
    }
}

// Names up to the file system's limit are stored although the temporary
// suffix would pass it; one beyond it fails with the system's own error.
TEST(StreamToFile, LongNamesUpToTheLimit) {
    testing::TempDir dir;
    std::vector<std::string> want;
    for (std::size_t length : {230u, 231u, 250u, 255u}) {
        std::string name = std::string(length - 4, 'n') + ".txt";
        for (bool overwrite : {false, true}) {
            testing::StringBody body(std::string(length, 'c'), 1000);
            auto saved = StreamToFile(body, dir.str(), name, overwrite);
            ASSERT_TRUE(saved) << length << ": " << saved.error().message();
            EXPECT_EQ(saved->name, name);
            EXPECT_EQ(readFile(saved->path).value(), std::string(length, 'c'));
        }
        want.push_back(name);
    }
    // 250 bytes + " (1)" still fits.
    std::string taken250 = std::string(246, 'n') + ".txt";
    testing::StringBody again("x");
    EXPECT_EQ(StreamToFile(again, dir.str(), taken250, false).value().name, std::string(246, 'n') + " (1).txt");
    want.push_back(std::string(246, 'n') + " (1).txt");
    std::sort(want.begin(), want.end());
    EXPECT_EQ(listNames(dir.str()), want);

#ifndef _WIN32
    // Too long in itself, or once varied: never "too many duplicate filenames".
    std::string tooLong = errnoError(ENAMETOOLONG).message();
    for (const std::string& name : {std::string(256, 'x'), std::string(251, 'n') + ".txt"}) {
        for (bool overwrite : {false, true}) {
            if (overwrite && name.size() == 255) continue;  // overwriting a taken name needs no variant
            testing::StringBody body("data");
            auto saved = StreamToFile(body, dir.str(), name, overwrite);
            ASSERT_FALSE(saved) << name.size();
            EXPECT_TRUE(saved.error().is(ErrorKind::invalidInput)) << saved.error().message();
            EXPECT_NE(saved.error().message().find(tooLong), std::string::npos) << saved.error().message();
        }
    }
    EXPECT_EQ(listNames(dir.str()), want);
#endif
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
