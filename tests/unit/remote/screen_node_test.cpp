// The screen endpoints and the controlling side's calls, between two nodes
// over real loopback HTTP, on the program's own (headless) desktop kept in a
// folder of the test's own.
#ifndef _WIN32

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <thread>

#include "core/files.h"
#include "core/format.h"
#include "desktop/gzip.h"
#include "desktop/image.h"
#include "net/net_test_util.h"
#include "node/node_fixture.h"
#include "platform/headless/desktop.h"
#include "proto/peer_api.h"
#include "proto/receive.h"
#include "proto/sync.h"
#include "remote/screen.h"
#include "test_support.h"

namespace wendaro::node {
namespace {


using namespace std::chrono_literals;
namespace fs = std::filesystem;
using net::testing::TestServer;

// A 320 x 180 still picture as the screen, so that captures repeat byte for
// byte, in a headless desktop of the test's own.
class ScreenNodeTest : public ::testing::Test {
protected:
    ScreenNodeTest() {
        auto img = desktop::RGBAImage::make(320, 180);
        for (int y = 0; y < img.height; ++y)
            for (int x = 0; x < img.width; ++x) {
                auto* p = img.at(x, y);
                p[0] = static_cast<std::uint8_t>(x), p[1] = static_cast<std::uint8_t>(y), p[2] = 90, p[3] = 255;
            }
        std::ofstream(fsPath(dir.file("screen.jpg")), std::ios::binary) << desktop::EncodeJPEG(img, 90).value();
    }

    Settings config(const std::string& name) {
        Settings c;
        c.recvDir = dir.file(name + "-recv");
        c.token = "tok";
        return c;
    }
    std::unique_ptr<Node> node(const std::string& name, Settings c,
                               std::shared_ptr<platform::headless::HeadlessDesktop> on = nullptr) {
        return testing::makeNode(std::move(c), dir.file(name), platform::wholeDesktop(on ? on : desktop));
    }
    // A controlling node whose active device is the server on port.
    std::unique_ptr<Node> controller(std::uint16_t port) {
        Settings c = config("ctl");
        peer::PeerTarget p;
        p.id = "peer";
        p.name = "peer";
        p.addr = "127.0.0.1:" + std::to_string(port);
        p.token = "tok";
        c.peers = {p};
        c.activePeerID = "peer";
        return node("ctl", c);
    }
    static ContextPtr deadline() { return Context::withTimeout(Context::background(), 20s); }

    testing::TempDir dir;
    std::shared_ptr<platform::headless::HeadlessDesktop> desktop =
        std::make_shared<platform::headless::HeadlessDesktop>(
            platform::headless::Options{.dir = dir.file("desktop"), .screenImage = dir.file("screen.jpg")});
};

TEST_F(ScreenNodeTest, CaptureFrameFromAPeer) {
    auto peer = node("peer", config("peer"));
    TestServer srv(peer->Handler());
    auto ctl = controller(srv.port());
    struct Case {
        int w, q;
        const char* frame;
    } cases[] = {{0, 0, "320x180"}, {4000, 95, "320x180"}, {160, 50, "160x90"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.frame);
        auto f = ctl->remote().CaptureFrame(deadline(), c.w, c.q);
        ASSERT_TRUE(f) << f.error().message();
        EXPECT_EQ(f->headers.get("Content-Type"), "image/jpeg");
        EXPECT_EQ(f->headers.get("Cache-Control"), "no-store");
        EXPECT_EQ(f->headers.get("X-Screen-Source"), "320x180");
        EXPECT_EQ(f->headers.get("X-Screen-Frame"), c.frame);
        EXPECT_EQ(f->headers.get("Content-Length"), std::to_string(f->jpeg.size()));
        auto img = desktop::DecodeJPEG(f->jpeg);
        ASSERT_TRUE(img) << img.error().message();
        EXPECT_EQ(std::to_string(img->width) + "x" + std::to_string(img->height), c.frame);
    }
}

TEST_F(ScreenNodeTest, SaveRemoteScreenshotToFileAndClipboard) {
    auto peer = node("peer", config("peer"));
    TestServer srv(peer->Handler());
    auto ctl = controller(srv.port());
    auto frame = ctl->remote().CaptureFrame(deadline(), 0, 0);
    ASSERT_TRUE(frame) << frame.error().message();

    auto saved = ctl->remote().SaveRemoteScreenshot(deadline(), 0, 0, true);
    ASSERT_TRUE(saved) << saved.error().message();
    EXPECT_TRUE(std::regex_match(saved->name, std::regex("桌面截图_20[0-9]{6}_[0-9]{6}\\.jpg"))) << saved->name;
    EXPECT_EQ(saved->path, utf8Path(fsPath(ctl->live().RecvDir()) / fsPath(saved->name)));
    EXPECT_EQ(readFile(saved->path).value(), frame->jpeg);
    EXPECT_EQ(saved->size, static_cast<std::int64_t>(frame->jpeg.size()));
    EXPECT_EQ(saved->sha256, proto::HashFile(saved->path)->sha256);

    auto snap = desktop->ReadSnapshot();
    ASSERT_TRUE(snap) << snap.error().message();
    ASSERT_EQ(snap->Type, desktop::ContentImage);
    EXPECT_EQ(snap->DIB, desktop::JPEGToDIB(frame->jpeg).value());
    // Marked as applied: synchronisation does not send the peer its own screen.
    auto gz = desktop::GzipBytes(snap->DIB).value();
    EXPECT_FALSE(ctl->echoGuard().ShouldSend(proto::HashClip(proto::kClipDibGz, gz), snap->Seq));

    auto events = ctl->events().Events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].direction, "download");
    EXPECT_EQ(events[0].kind, "screenshot");
    EXPECT_EQ(events[0].summary, "远端截图已保存: " + saved->path + " (" + formatBytes(saved->size) + ")");

    // Without the clipboard the clipboard stays as it was; a second save at
    // the same second gets the next free name.
    auto seq = desktop->SequenceNumber();
    auto again = ctl->remote().SaveRemoteScreenshot(deadline(), 160, 50, false);
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(desktop->SequenceNumber(), seq);
    EXPECT_NE(again->path, saved->path);
    EXPECT_EQ(desktop::DecodeJPEG(readFile(again->path).value())->width, 160);
}

// A peer that answers every request with a fixed reply and notes the targets.
struct FakePeer {
    int status = 200;
    std::string body;
    std::vector<std::string> targets;
    std::mutex mu;
    net::Handler handler() {
        return [this](net::Request& req, net::ResponseWriter& w) {
            {
                std::lock_guard lock(mu);
                targets.push_back(req.target);
            }
            w.header().set("Content-Type", status == 200 ? "image/jpeg" : "text/plain");
            w.writeHeader(status);
            (void)w.write(body);
        };
    }
};

TEST_F(ScreenNodeTest, RequestTargets) {
    FakePeer fake;
    fake.body = "--frame\r\n";
    TestServer srv(fake.handler());
    auto ctl = controller(srv.port());
    for (auto [w, q] : {std::pair{0, 0}, {800, 0}, {0, 88}, {800, 88}})
        ASSERT_TRUE(ctl->remote().CaptureFrame(deadline(), w, q));
    auto stream = ctl->remote().PeerStreamResponse(deadline(), 18, 1440, 72);
    ASSERT_TRUE(stream) << stream.error().message();
    EXPECT_EQ(stream->body->readAll(1024).value(), "--frame\r\n");
    const std::string frame = std::string(proto::kPeerScreenFrame.path) + "?";
    std::vector<std::string> want = {frame, frame + "w=800", frame + "q=88", frame + "q=88&w=800",
                                     std::string(proto::kPeerScreenStream.path) + "?fps=18&q=72&w=1440"};
    EXPECT_EQ(fake.targets, want);
}

TEST_F(ScreenNodeTest, PeerFailures) {
    std::string jpeg = desktop::EncodeJPEG(desktop::RGBAImage::make(8, 8), 80).value();
    struct Case {
        const char* name;
        int status;
        std::string body;
        bool toClipboard;
        std::string captureError;  // empty: CaptureFrame succeeds
        std::string saveError;     // exact, or a prefix when it ends in ": "
    } cases[] = {
        {"error reply", 500, "  boom \n", false, "HTTP 500: boom", "获取远端截图失败: HTTP 500: boom"},
        {"long error reply", 404, std::string(600, 'x'), false, "HTTP 404: " + std::string(512, 'x'),
         "获取远端截图失败: HTTP 404: " + std::string(512, 'x')},
        {"frame too large", 200, std::string(remote::kMaxFrameBytes + 1, 'j'), false, "body too large",
         "获取远端截图失败: body too large"},
        {"empty frame", 200, "", true, "", "远端返回了空截图"},
        {"not a picture", 200, "not a jpeg", true, "", "转换截图失败: "},
        {"largest frame", 200, std::string(remote::kMaxFrameBytes, 'j'), false, "", ""},
        {"picture", 200, jpeg, true, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakePeer fake;
        fake.status = c.status;
        fake.body = c.body;
        TestServer srv(fake.handler());
        auto ctl = controller(srv.port());
        auto frame = ctl->remote().CaptureFrame(deadline(), 0, 0);
        if (c.captureError.empty()) {
            ASSERT_TRUE(frame) << frame.error().message();
            EXPECT_EQ(frame->jpeg, c.body);
        } else {
            ASSERT_FALSE(frame);
            EXPECT_EQ(frame.error().message(), c.captureError);
        }
        fs::remove_all(fsPath(ctl->live().RecvDir()));
        auto saved = ctl->remote().SaveRemoteScreenshot(deadline(), 0, 0, c.toClipboard);
        if (c.saveError.empty()) {
            ASSERT_TRUE(saved) << saved.error().message();
            EXPECT_EQ(readFile(saved->path).value(), c.body);
            EXPECT_EQ(ctl->events().Events().size(), 1u);
            continue;
        }
        ASSERT_FALSE(saved);
        if (c.saveError.ends_with(": "))
            EXPECT_TRUE(saved.error().message().starts_with(c.saveError)) << saved.error().message();
        else
            EXPECT_EQ(saved.error().message(), c.saveError);
        EXPECT_TRUE(ctl->events().Events().empty());
        EXPECT_FALSE(fs::exists(fsPath(ctl->live().RecvDir())));
    }
}

TEST_F(ScreenNodeTest, SaveFailsWithoutDeviceOrFolder) {
    auto none = node("alone", config("alone"));
    auto r = none->remote().SaveRemoteScreenshot(deadline(), 0, 0, false);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "获取远端截图失败: 未配置远端设备");

    auto peer = node("peer", config("peer"));
    TestServer srv(peer->Handler());
    auto ctl = controller(srv.port());
    fs::remove_all(fsPath(ctl->live().RecvDir()));
    std::ofstream(fsPath(ctl->live().RecvDir())) << "a file where the folder should be";
    auto blocked = ctl->remote().SaveRemoteScreenshot(deadline(), 0, 0, false);
    ASSERT_FALSE(blocked);
    EXPECT_TRUE(blocked.error().message().starts_with("保存截图失败: ")) << blocked.error().message();
    EXPECT_TRUE(ctl->events().Events().empty());
}

// Exactly n bytes of a body, or what came before it ended.
std::string readExact(net::BodyReader& body, std::size_t n) {
    std::string out(n, '\0');
    std::size_t got = 0;
    while (got < n) {
        auto r = body.read(out.data() + got, n - got);
        if (!r || *r == 0) break;
        got += *r;
    }
    out.resize(got);
    return out;
}

TEST_F(ScreenNodeTest, StreamFromAPeerEndsWhenTheReaderLeaves) {
    auto peer = node("peer", config("peer"));
    auto peerHandler = peer->Handler();
    std::atomic<int> running{0};
    TestServer srv([&](net::Request& req, net::ResponseWriter& w) {
        ++running;
        peerHandler(req, w);
        --running;
    });
    auto ctl = controller(srv.port());
    {
        auto resp = ctl->remote().PeerStreamResponse(deadline(), 30, 160, 60);
        ASSERT_TRUE(resp) << resp.error().message();
        ASSERT_EQ(resp->status, 200);
        EXPECT_EQ(resp->headers.get("Content-Type"), "multipart/x-mixed-replace; boundary=frame");
        EXPECT_EQ(resp->headers.get("Cache-Control"), "no-store");
        EXPECT_EQ(resp->headers.get("Pragma"), "no-cache");
        EXPECT_EQ(resp->headers.get("X-Accel-Buffering"), "no");
        for (int i = 0; i < 3; ++i) {
            SCOPED_TRACE(i);
            std::string head;
            while (!head.ends_with("\r\n\r\n") && head.size() < 200) {
                std::string c = readExact(*resp->body, 1);
                ASSERT_EQ(c.size(), 1u) << "stream ended after " << head;
                head += c;
            }
            std::smatch m;
            ASSERT_TRUE(std::regex_search(head, m, std::regex("Content-Length: ([0-9]+)"))) << head;
            std::size_t n = std::stoul(m[1]);
            EXPECT_EQ(head, remote::streamPartHeader(n));
            auto img = desktop::DecodeJPEG(readExact(*resp->body, n));
            ASSERT_TRUE(img) << img.error().message();
            EXPECT_EQ(img->width, 160);
            EXPECT_EQ(img->height, 90);
            EXPECT_EQ(readExact(*resp->body, 2), "\r\n");
        }
        EXPECT_EQ(running.load(), 1);
    }
    // Dropping the response closes the connection; the peer stops capturing.
    auto until = Clock::now() + 5s;
    while (running.load() != 0 && Clock::now() < until) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(running.load(), 0) << "the peer kept streaming to a reader that left";
}

// Failures of the desktop itself, through the peer router.
TEST_F(ScreenNodeTest, DesktopFailures) {
    auto call = [&](Node& peer, const proto::PeerEndpoint& endpoint, std::string body) {
        auto handler = peer.Handler();
        net::Request req;
        req.method = endpoint.method;
        req.path = endpoint.path;
        req.headers.set("X-Sync-Token", "tok");
        testing::StringBody reader(std::move(body));
        req.body = &reader;
        req.ctx = Context::background();
        testing::RecordingWriter w;
        handler(req, w);
        return std::pair{w.status, json::parse(w.body).value()};
    };
    {
        auto badSize = std::make_shared<platform::headless::HeadlessDesktop>(platform::headless::Options{
            .dir = dir.file("desktop"), .screen = platform::headless::ParseScreenSize("wide")});
        auto peer = node("bad-size", config("bad-size"), badSize);
        auto [status, reply] = call(*peer, proto::kPeerScreenFrame, "");
        EXPECT_EQ(status, 500);
        EXPECT_EQ(reply["error"], "截屏失败: 无法获取屏幕分辨率: invalid WENDARO_HEADLESS_SCREEN: wide");
        EXPECT_EQ(reply["ok"], false);
    }
    {
        std::ofstream(fsPath(dir.file("not-a-dir"))) << "x";
        auto badDir = std::make_shared<platform::headless::HeadlessDesktop>(
            platform::headless::Options{.dir = dir.file("not-a-dir") + "/desktop"});
        auto peer = node("bad-dir", config("bad-dir"), badDir);
        auto [status, reply] = call(*peer, proto::kPeerInput, R"({"type":"move","x":0.5,"y":0.5})");
        EXPECT_EQ(status, 500);
        EXPECT_TRUE(reply["error"].get<std::string>().starts_with("注入输入失败: ")) << reply;
    }
}

}  // namespace
}  // namespace wendaro::node

#endif
