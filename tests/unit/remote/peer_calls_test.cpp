// Commands and launches forwarded to a device: one node calls another over a
// real loopback server, or a fake device that records what it received.
#include <gtest/gtest.h>

#include "net/net_test_util.h"
#include "node/node_fixture.h"
#include "proto/peer_api.h"
#include "test_support.h"

namespace wendaro::node {
namespace {

using namespace std::chrono_literals;
using net::testing::TestServer;

class PeerCallsTest : public ::testing::Test {
protected:
    std::unique_ptr<Node> make(const std::string& name, std::string peerAddr = "") {
        Settings c;
        c.token = "tok";
        c.recvDir = dir.file(name + "/recv");
        c.peer = std::move(peerAddr);
        return testing::makeNode(std::move(c), dir.file(name));
    }
    ContextPtr ctx() { return Context::withTimeout(Context::background(), 30s); }
    testing::TempDir dir;
};

json::Value parsed(const std::string& body) {
    auto v = json::parse(body);
    EXPECT_TRUE(v) << body;
    return v ? *v : json::Value();
}

TEST_F(PeerCallsTest, ExecAndLaunchOnAnotherNode) {
    auto device = make("device");
    TestServer server(device->Handler());
    auto console = make("console", "127.0.0.1:" + std::to_string(server.port()));

    auto ran = console->remote().PeerExec(ctx(), R"({"command":" echo hi ","shell":" Cmd ","timeout_sec":5})");
    ASSERT_TRUE(ran) << ran.error().message();
    EXPECT_EQ(ran->status, 200);
    auto reply = parsed(ran->body);
#ifdef _WIN32
    EXPECT_EQ(reply["stdout"], "hi\r\n");
#else
    EXPECT_EQ(reply["stdout"], "hi\n");
#endif
    EXPECT_EQ(reply["ok"], true);
    EXPECT_EQ(reply["exit_code"], 0);
    EXPECT_FALSE(reply.contains("error"));

    auto failed = console->remote().PeerExec(ctx(), R"({"command":"exit 3","shell":"cmd"})");
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->status, 200);
    EXPECT_EQ(parsed(failed->body)["exit_code"], 3);
    EXPECT_EQ(parsed(failed->body)["ok"], false);

    auto refused = console->remote().PeerExec(ctx(), R"({"command":"x","shell":"bash"})");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 400);
    EXPECT_EQ(refused->body, "{\"error\":\"shell 仅支持 powershell 或 cmd\",\"ok\":false}\n");

    const std::string missing = dir.file("missing");
    auto notFound = console->remote().PeerLaunch(ctx(), json::encode({{"target", " " + missing + " "}}));
    ASSERT_TRUE(notFound);
    EXPECT_EQ(notFound->status, 400);
    EXPECT_EQ(parsed(notFound->body)["error"], "找不到目标程序或路径: " + missing);
    auto blank = console->remote().PeerLaunch(ctx(), R"({"target":"  "})");
    ASSERT_TRUE(blank);
    EXPECT_EQ(blank->status, 400);
    EXPECT_EQ(parsed(blank->body)["error"], "缺少 target");
}

// A device that answers with a fixed body and records the request.
struct FakeDevice {
    explicit FakeDevice(std::string body)
        : server([this, body](net::Request& req, net::ResponseWriter& w) {
              method = req.method;
              path = req.path;
              contentType = req.headers.get("Content-Type");
              auto got = req.body->readAll(1 << 20);
              received = got ? *got : "";
              w.header().set("Content-Type", "application/json");
              w.writeHeader(500);
              (void)w.write(body);
          }) {}
    std::string addr() const { return "127.0.0.1:" + std::to_string(server.port()); }
    std::string method, path, contentType, received;
    TestServer server;
};

TEST_F(PeerCallsTest, RepliesAreCappedAndReturnedWhateverTheStatus) {
    const std::string big((9 << 20) + 5, 'r');
    FakeDevice device(big);
    auto console = make("console", device.addr());
    struct Case {
        const proto::PeerEndpoint& endpoint;
        std::size_t cap;
    };
    for (const auto& c : {Case{proto::kPeerExec, 8u << 20}, Case{proto::kPeerLaunch, 1u << 20}}) {
        SCOPED_TRACE(c.endpoint.path);
        const std::string body = R"({"command":"x"})";
        auto& remote = console->remote();
        auto r = &c.endpoint == &proto::kPeerExec ? remote.PeerExec(ctx(), body) : remote.PeerLaunch(ctx(), body);
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_EQ(r->status, 500);
        EXPECT_EQ(r->body.size(), c.cap);
        EXPECT_EQ(device.method, c.endpoint.method);
        EXPECT_EQ(device.path, c.endpoint.path);
        EXPECT_EQ(device.contentType, "application/json");
        EXPECT_EQ(device.received, body);
        EXPECT_FALSE(r->readError);
    }
}

// A reply cut short: what arrived, the status and the read error come back
// together, so the console can still show the device's answer.
TEST_F(PeerCallsTest, AReplyCutShortKeepsWhatWasRead) {
    TestServer device([](net::Request& req, net::ResponseWriter& w) {
        (void)req.body->readAll(1 << 20);
        w.header().set("Content-Length", "1000");
        w.writeHeader(502);
        (void)w.write(R"({"ok":false)");
    });
    auto console = make("console", "127.0.0.1:" + std::to_string(device.port()));
    for (bool exec : {true, false}) {
        SCOPED_TRACE(exec ? "exec" : "launch");
        auto r = exec ? console->remote().PeerExec(ctx(), "{}") : console->remote().PeerLaunch(ctx(), "{}");
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_EQ(r->status, 502);
        EXPECT_EQ(r->body, R"({"ok":false)");
        ASSERT_TRUE(r->readError);
        EXPECT_FALSE(r->readError->message().empty());
    }
}

TEST_F(PeerCallsTest, TransportErrorsComeBackAsErrors) {
    auto alone = make("alone");
    auto r = alone->remote().PeerExec(ctx(), "{}");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "未配置远端设备");
    auto refused = make("refused", "127.0.0.1:1");
    EXPECT_FALSE(refused->remote().PeerLaunch(ctx(), "{}"));
}

}  // namespace
}  // namespace wendaro::node
