// The peer API's table against the node's router: every endpoint in the table
// is served with its method, and the router serves nothing the table lacks.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "node/node_fixture.h"
#include "proto/peer_api.h"
#include "test_support.h"

namespace wendaro::node {
namespace {

namespace fs = std::filesystem;

class PeerAPITest : public ::testing::Test {
protected:
    PeerAPITest() {
        Settings s;
        s.token = "tok";
        s.recvDir = dir.file("recv");
        n = testing::makeNode(s, dir.file("data"));
    }
    testing::TempDir dir;
    std::unique_ptr<Node> n;
};

TEST_F(PeerAPITest, TheRouterServesTheTable) {
    std::vector<std::pair<std::string, std::string>> table;
    for (const auto& e : proto::kPeerEndpoints) table.emplace_back(e.path, e.method);
    std::sort(table.begin(), table.end());
    EXPECT_EQ(n->Routes().routes(), table);
}

// Behind the token check, a method other than the endpoint's gets the peer
// API's refusal.
TEST_F(PeerAPITest, AnotherMethodIsRefused) {
    auto handler = n->Handler();
    for (const auto& e : proto::kPeerEndpoints) {
        if (*e.method == '\0') continue;
        SCOPED_TRACE(e.path);
        net::Request req;
        req.method = std::string(e.method) == "GET" ? "POST" : "GET";
        req.path = e.path;
        req.headers.set("X-Sync-Token", "tok");
        testing::StringBody body("");
        req.body = &body;
        req.ctx = Context::background();
        testing::RecordingWriter w;
        handler(req, w);
        EXPECT_EQ(w.status, 405);
        EXPECT_EQ(w.body, json::encodeReply({{"error", std::string(e.method) + " required"}, {"ok", false}}));
    }
}

// A pull names a folder's archive apart from a file by the download reply
// alone: how the node answers a folder, and how the client tells.
TEST_F(PeerAPITest, FolderArchivesAreToldApartFromFiles) {
    fs::create_directories(fsPath(dir.file("shared/inner")));
    std::ofstream(fsPath(dir.file("shared/inner/a.txt"))) << "a";
    std::ofstream(fsPath(dir.file("shared/packed.zip"))) << "PK\x03\x04";
    auto handler = n->Handler();
    const std::pair<std::string, bool> cases[] = {{dir.file("shared/inner"), true}, {dir.file("shared/packed.zip"), false}};
    for (const auto& [path, folder] : cases) {
        SCOPED_TRACE(path);
        net::Request req;
        req.method = "GET";
        req.path = proto::kPeerFSDownload.path;
        req.rawQuery = "path=" + net::queryEscape(path);
        req.headers.set("X-Sync-Token", "tok");
        testing::StringBody body("");
        req.body = &body;
        req.ctx = Context::background();
        testing::RecordingWriter w;
        handler(req, w);
        ASSERT_EQ(w.status, 200) << w.body;
        // The reply as the client sees it.
        net::ClientResponse resp;
        resp.headers = w.headers;
        if (w.headers.has("Content-Length")) resp.contentLength = std::stoll(w.headers.get("Content-Length"));
        EXPECT_EQ(proto::IsFolderArchive(resp), folder);
    }
}

}  // namespace
}  // namespace wendaro::node
