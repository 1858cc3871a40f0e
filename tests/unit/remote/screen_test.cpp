#include "remote/screen.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <deque>
#include <fstream>
#include <future>

#include "core/files.h"
#include "proto/peer_api.h"
#include "proto/receive.h"
#include "test_support.h"

namespace wendaro::remote {
namespace {

using namespace std::chrono_literals;

net::Request requestWithQuery(std::string rawQuery) {
    net::Request req;
    req.method = "GET";
    req.path = proto::kPeerScreenStream.path;
    req.rawQuery = std::move(rawQuery);
    return req;
}

TEST(ScreenQuery, IntegersAndFrameRates) {
    struct Case {
        const char* query;
        int width;  // queryInt("w", 1440)
        int fps;    // streamFPS
    } cases[] = {
        {"", 1440, 18},
        {"w=800&fps=25", 800, 25},
        {"fps=0", 1440, 1},
        {"fps=-5", 1440, 1},
        {"fps=100", 1440, 30},
        {"fps=abc", 1440, 18},
        {"w=800x", 800, 18},
        {"w=", 1440, 18},
        {"w=%2B5&fps=%2B5", 5, 5},
        {"w=%207%20&fps=%207%20", 7, 7},
        {"w=-20", -20, 18},
        {"w=%2B-5&fps=-%2B5", 1440, 18},
        {"w=-&fps=%2B", 1440, 18},
        {"w=x12", 1440, 18},
        {"w=12.9", 12, 18},
        {"w=1&w=2", 1, 18},
        {"w=99999999999&fps=99999999999", 2147483647, 30},
        {"w=-99999999999", -2147483648, 18},
        {"w=99999999999999999999", 1440, 18},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        auto req = requestWithQuery(c.query);
        EXPECT_EQ(queryInt(req, "w", 1440), c.width);
        EXPECT_EQ(streamFPS(req), c.fps);
    }
}

TEST(ScreenQuery, PeerRequestQueries) {
    struct Case {
        int w, q;
        const char* want;
    } frames[] = {{0, 0, ""}, {-3, -1, ""}, {800, 0, "w=800"}, {0, 88, "q=88"}, {800, 88, "q=88&w=800"}};
    for (const auto& c : frames) EXPECT_EQ(frameQuery(c.w, c.q), c.want) << c.w << " " << c.q;
    EXPECT_EQ(streamQuery(18, 1440, 72), "fps=18&q=72&w=1440");
    EXPECT_EQ(streamQuery(0, -1, 0), "fps=0&q=0&w=-1");
}

TEST(ScreenStream, PartHeaderBytes) {
    EXPECT_EQ(streamPartHeader(0), "--frame\r\nContent-Type: image/jpeg\r\nContent-Length: 0\r\n\r\n");
    EXPECT_EQ(streamPartHeader(123456), "--frame\r\nContent-Type: image/jpeg\r\nContent-Length: 123456\r\n\r\n");
}

// Records writes and flushes; fails the writes whose numbers are listed.
class ScriptedWriter : public testing::RecordingWriter {
public:
    std::vector<int> failWrites;  // 1-based write numbers
    std::vector<std::string> log;
    Status write(std::string_view data) override {
        ++writes_;
        if (std::find(failWrites.begin(), failWrites.end(), writes_) != failWrites.end()) {
            log.push_back("fail");
            return fail("write: broken pipe");
        }
        log.push_back(std::string(data));
        return testing::RecordingWriter::write(data);
    }
    Status flush() override {
        log.push_back("flush");
        return {};
    }

private:
    int writes_ = 0;
};

platform::ScreenFrame frameOf(std::string jpeg) { return {std::move(jpeg), 2, 1, 4, 2}; }

TEST(ScreenStream, SkipsFailedFramesAndFlushesWholePartsOnly) {
    auto ctx = Context::withCancel(Context::background());
    std::deque<Result<platform::ScreenFrame>> script = {
        frameOf("AAAA"),
        fail("capture failed"),
        frameOf("BBB"),  // its JPEG write fails: no tail, no flush
        frameOf("CC"),
    };
    int captures = 0;
    ScriptedWriter w;
    w.failWrites = {5};
    serveFrameStream(ctx, w, 0ns, [&]() -> Result<platform::ScreenFrame> {
        ++captures;
        auto next = std::move(script.front());
        script.pop_front();
        if (script.empty()) ctx->cancel();  // the client leaves during the last frame
        return next;
    });
    EXPECT_EQ(captures, 4);
    std::vector<std::string> want = {streamPartHeader(4), "AAAA", "\r\n", "flush", streamPartHeader(3), "fail",
                                     streamPartHeader(2), "CC",   "\r\n", "flush"};
    EXPECT_EQ(w.log, want);
}

TEST(ScreenStream, WaitsBetweenFramesUntilCancelled) {
    auto ctx = Context::withCancel(Context::background());
    std::atomic<int> captures{0};
    std::promise<void> captured;
    testing::RecordingWriter w;
    auto done = std::async(std::launch::async, [&] {
        serveFrameStream(ctx, w, std::chrono::hours(1), [&]() -> Result<platform::ScreenFrame> {
            if (++captures == 1) captured.set_value();
            return frameOf("J");
        });
    });
    captured.get_future().wait();
    ctx->cancel();
    ASSERT_EQ(done.wait_for(5s), std::future_status::ready) << "the stream kept waiting after cancellation";
    EXPECT_EQ(captures.load(), 1);
    EXPECT_EQ(w.body, streamPartHeader(1) + "J\r\n");
}

using wendaro::testing::localTime;

TEST(Screenshot, FileNamesInLocalTime) {
    EXPECT_EQ(screenshotFileName(localTime(2024, 3, 2, 9, 5, 3)), "桌面截图_20240302_090503.jpg");
    EXPECT_EQ(screenshotFileName(localTime(2023, 12, 31, 23, 59, 59) + 999ms), "桌面截图_20231231_235959.jpg");
}

TEST(Screenshot, StoresUnderTheNextFreeName) {
    testing::TempDir dir;
    auto when = localTime(2024, 3, 2, 9, 5, 3);
    auto first = storeScreenshot("first jpeg", dir.str(), when);
    auto second = storeScreenshot("second", dir.str(), when);
    ASSERT_TRUE(first) << first.error().message();
    ASSERT_TRUE(second) << second.error().message();
    EXPECT_EQ(first->name, "桌面截图_20240302_090503.jpg");
    EXPECT_EQ(second->name, "桌面截图_20240302_090503 (1).jpg");
    EXPECT_EQ(first->path, dir.file(first->name));
    EXPECT_EQ(readFile(first->path).value(), "first jpeg");
    EXPECT_EQ(readFile(second->path).value(), "second");
    EXPECT_EQ(second->size, 6);
    EXPECT_EQ(second->sha256, proto::HashFile(second->path)->sha256);

    std::ofstream(fsPath(dir.file("plain"))) << "a file, not a folder";
    EXPECT_FALSE(storeScreenshot("x", dir.file("plain"), when));
}

}  // namespace
}  // namespace wendaro::remote
