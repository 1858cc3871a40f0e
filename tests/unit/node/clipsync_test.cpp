// Clipboard synchronisation between two nodes with fake desktops over real
// loopback HTTP: what a copy sends, where received files go, how the clip
// cache is pruned, and that closing the node ends a push in flight.
#include "node/clipsync.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "net/net_test_util.h"
#include "node/node_fixture.h"
#include "test_support.h"

namespace wendaro::node {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using net::testing::TestServer;

class ClipSyncTest : public ::testing::Test {
protected:
    std::unique_ptr<Node> make(const std::string& name, std::shared_ptr<testing::FakeDesktop> desktop,
                               std::string peerAddr = "") {
        Settings s;
        s.token = "tok";
        s.clipEnabled = true;
        s.recvDir = dir.file(name + "/recv");
        s.peer = std::move(peerAddr);
        return testing::makeNode(std::move(s), dir.file(name), platform::wholeDesktop(desktop));
    }
    std::shared_ptr<testing::FakeDesktop> deskA = std::make_shared<testing::FakeDesktop>();
    std::shared_ptr<testing::FakeDesktop> deskB = std::make_shared<testing::FakeDesktop>();
    testing::TempDir dir;
};

TEST_F(ClipSyncTest, TextAndFilesReachThePeer) {
    auto b = make("b", deskB);
    TestServer server(b->Handler());
    auto a = make("a", deskA, "127.0.0.1:" + std::to_string(server.port()));

    ASSERT_TRUE(deskA->WriteText("你好 there"));
    a->clip().OnLocalClipboard();
    auto got = deskB->ReadSnapshot();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->Type, desktop::ContentText);
    EXPECT_EQ(got->Text, "你好 there");
    ASSERT_EQ(a->events().Events().size(), 1u);
    EXPECT_EQ(a->events().Events()[0].direction, "send");

    // Old batches in the receiver's cache: beyond the newest 20 they go.
    std::string cache = joinPath(b->live().RecvDir(), ".clip-cache");
    // Times a minute apart, oldest first: folders made in a row may share a
    // time stamp, as the file system clock ticks coarsely. The C runtime of
    // Windows cannot set a folder's times; there only the count is checked.
    auto now = fs::file_time_type::clock::now();
    bool ordered = true;
    for (int i = 0; i < 25; ++i) {
        auto old = fsPath(cache) / ("old" + std::to_string(i));
        fs::create_directories(old);
        std::error_code ec;
        fs::last_write_time(old, now - std::chrono::minutes(30 - i), ec);
        if (ec) {
            ordered = false;
            std::this_thread::sleep_for(2ms);  // older than the batch to come, at least
        }
    }
    std::ofstream(fsPath(dir.file("one.txt"))) << "first";
    std::ofstream(fsPath(dir.file("two.bin"))) << std::string(70000, 'z');
    ASSERT_TRUE(deskA->WriteFiles({dir.file("one.txt"), dir.file("two.bin")}));
    a->clip().OnLocalClipboard();
    auto files = deskB->ReadSnapshot();
    ASSERT_TRUE(files);
    ASSERT_EQ(files->Type, desktop::ContentFiles);
    ASSERT_EQ(files->Files.size(), 2u);
    EXPECT_EQ(readFile(files->Files[0]).value(), "first");
    EXPECT_EQ(fs::file_size(fsPath(files->Files[1])), 70000u);
    EXPECT_EQ(fsPath(files->Files[0]).parent_path().parent_path().lexically_normal(),
              fsPath(cache).lexically_normal());
    EXPECT_EQ(a->events().Events()[0].summary, "2 个文件 (68.4 KB) 已推送到对方剪贴板");

    b->clip().drainPruning();
    int batches = 0;
    for (const auto& e : fs::directory_iterator(fsPath(cache))) batches += e.is_directory();
    EXPECT_EQ(batches, 20);
    EXPECT_TRUE(fs::exists(fsPath(files->Files[0])));  // the new batch stays
    if (ordered) {
        EXPECT_FALSE(fs::exists(fsPath(cache) / "old5"));  // the oldest six went
        EXPECT_TRUE(fs::exists(fsPath(cache) / "old6"));
    }
}

// Anything that is not a regular file stops the whole copy, with the one
// text that names the usual case, a folder.
TEST_F(ClipSyncTest, CopiesWithMoreThanFilesAreSkipped) {
    auto b = make("b", deskB);
    TestServer server(b->Handler());
    auto a = make("a", deskA, "127.0.0.1:" + std::to_string(server.port()));
    const std::uint32_t untouched = deskB->SequenceNumber();
    std::ofstream(fsPath(dir.file("file.txt"))) << "kept";
    fs::create_directories(fsPath(dir.file("folder")));
    const std::vector<std::string> cases[] = {
        {dir.file("folder")},
        {dir.file("file.txt"), dir.file("folder")},
        {dir.file("file.txt"), dir.file("gone.txt")},
    };
    for (const auto& paths : cases) {
        ASSERT_TRUE(deskA->WriteFiles(paths));
        a->clip().OnLocalClipboard();
        auto events = a->events().Events();
        ASSERT_FALSE(events.empty()) << paths.back();
        EXPECT_EQ(events[0].direction, "skip");
        EXPECT_EQ(events[0].kind, "files");
        EXPECT_EQ(events[0].summary, "剪贴板包含文件夹，请改用“文件传输”面板发送");
    }
    EXPECT_EQ(a->events().Events().size(), std::size(cases));
    EXPECT_EQ(deskB->SequenceNumber(), untouched);
}

TEST_F(ClipSyncTest, CloseEndsAPushInFlight) {
    std::atomic<int> waiting{0};
    TestServer stuck([&](net::Request& req, net::ResponseWriter&) {
        ++waiting;
        (void)req.body->readAll(1 << 20);
        req.ctx->sleepFor(30s);  // never answers while the client stays
    });
    auto a = make("a", deskA, "127.0.0.1:" + std::to_string(stuck.port()));
    ASSERT_TRUE(deskA->WriteText("stuck"));
    std::thread closer([&] {
        while (waiting == 0) std::this_thread::sleep_for(5ms);
        a->Close();
    });
    auto start = std::chrono::steady_clock::now();
    a->clip().OnLocalClipboard();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    closer.join();
    auto events = a->events().Events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].direction, "error");
    EXPECT_NE(events[0].summary.find("canceled"), std::string::npos) << events[0].summary;

    // A closed node sends nothing more.
    ASSERT_TRUE(deskA->WriteText("after"));
    auto pushed = a->clip().PushLocalText("after");
    ASSERT_FALSE(pushed);
    EXPECT_TRUE(pushed.error().is(ErrorKind::cancelled)) << pushed.error().message();
}

}  // namespace
}  // namespace wendaro::node
