// The folder listing of the peer API: what it reports for links, how it
// orders names, and the starting places it offers from the system.
#include <gtest/gtest.h>

#include <fstream>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include "core/timefmt.h"
#include "node/node_fixture.h"
#include "proto/peer_api.h"
#include "test_support.h"

namespace wendaro::node {
namespace {

namespace fs = std::filesystem;

class FilesTest : public ::testing::Test {
protected:
    FilesTest() {
        Settings s;
        s.token = "tok";
        s.recvDir = dir.file("recv");
        system->dirs = {dir.file("Desktop"), dir.file("Downloads"), dir.file("nowhere")};
        system->roots = {"/", dir.file("drive")};
        n = testing::makeNode(s, dir.file("data"), {}, system);
    }
    // A GET of route?path=<path> through the node's router.
    testing::RecordingWriter get(const char* route, const std::string& path) {
        net::Request req;
        req.method = "GET";
        req.path = route;
        req.rawQuery = "path=" + net::queryEscape(path);
        req.headers.set("X-Sync-Token", "tok");
        testing::StringBody body("");
        req.body = &body;
        req.ctx = Context::background();
        testing::RecordingWriter w;
        n->Handler()(req, w);
        return w;
    }
    json::Value list(const std::string& path) {
        auto w = get(proto::kPeerFSList.path, path);
        EXPECT_EQ(w.status, 200) << w.body;
        return json::parse(w.body).value();
    }
    testing::RecordingWriter download(const std::string& path) { return get(proto::kPeerFSDownload.path, path); }
    testing::TempDir dir;
    std::shared_ptr<testing::FakeSystem> system = std::make_shared<testing::FakeSystem>();
    std::unique_ptr<Node> n;
};

TEST_F(FilesTest, StartingPlacesComeFromTheSystem) {
    fs::create_directories(fsPath(dir.file("Desktop")));
    auto reply = list("__roots__");
    std::vector<std::string> paths;
    for (const auto& e : reply["entries"]) paths.push_back(e["path"].get<std::string>());
    // The receive folder and the Desktop exist; Downloads and Documents do not.
    EXPECT_EQ(paths, (std::vector<std::string>{dir.file("recv"), dir.file("Desktop"), "/", dir.file("drive")}));
    EXPECT_EQ(reply["entries"][2]["name"], "/");
    EXPECT_EQ(list(""), reply);
}

TEST_F(FilesTest, NamesSortWithoutRegardToCaseBeyondASCII) {
    std::string d = dir.file("names");
    fs::create_directories(fsPath(d) / "Zdir");
    fs::create_directories(fsPath(d) / "adir");
    for (const char* name : {"Éz", "éa", "b", "A", "Ωmega", "ωa", "Жук", "жаба", "Čaj", "ča"})
        std::ofstream(fsPath(d) / fsPath(name)) << name;
    std::vector<std::string> names;
    auto reply = list(d);
    for (const auto& e : reply["entries"]) names.push_back(e["name"].get<std::string>());
    EXPECT_EQ(names, (std::vector<std::string>{"adir", "Zdir", "A", "b", "éa", "Éz", "ča", "Čaj", "ωa", "Ωmega",
                                               "жаба", "Жук"}));
}

#ifndef _WIN32
TEST_F(FilesTest, LinksReportWhatTheyPointTo) {
    std::string d = dir.file("links");
    fs::create_directories(fsPath(d) / "sub");
    std::ofstream(fsPath(d) / "target.bin") << std::string(1234, 'x');
    auto old = testing::localTime(2021, 3, 4, 5, 6, 0);
    fs::last_write_time(fsPath(d) / "target.bin", fs::file_time_type::clock::from_sys(old));
    fs::create_symlink("target.bin", fsPath(d) / "link.bin");
    fs::create_symlink("sub", fsPath(d) / "link-dir");
    std::string madeFrom = localDateMinutes(std::chrono::system_clock::now());
    fs::create_symlink("no-such-file", fsPath(d) / "dangling");

    std::map<std::string, json::Value> byName;
    auto reply = list(d);
    for (const auto& e : reply["entries"]) byName[e["name"].get<std::string>()] = e;
    EXPECT_EQ(byName["link.bin"]["size"], 1234);
    EXPECT_EQ(byName["link.bin"]["mod_time"], "2021-03-04 05:06");
    EXPECT_EQ(byName["link.bin"]["is_dir"], false);
    EXPECT_EQ(byName["link-dir"]["size"], 0);
    EXPECT_EQ(byName["link-dir"]["mod_time"], byName["sub"]["mod_time"]);
    // A dangling link: the link's own size (its target's text) and time.
    EXPECT_EQ(byName["dangling"]["size"], std::string("no-such-file").size());
    std::string madeTo = localDateMinutes(std::chrono::system_clock::now());
    std::string danglingTime = byName["dangling"]["mod_time"];
    EXPECT_TRUE(danglingTime == madeFrom || danglingTime == madeTo) << danglingTime;  // made just now
}
#endif

#ifndef _WIN32
// Only regular files and folders are served: a FIFO or a device is the
// caller's mistake (400), a file that will not open stays a 500.
TEST_F(FilesTest, DownloadAnswersForWhatThePathIs) {
    std::string fifo = dir.file("pipe");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::string locked = dir.file("locked.txt");
    std::ofstream(fsPath(locked)) << "secret";
    fs::permissions(fsPath(locked), fs::perms::none, fs::perm_options::replace);
    bool root = std::ofstream(fsPath(locked), std::ios::app).is_open();  // root opens it anyway
    struct Case {
        std::string path;
        int status;
        std::string error;
    };
    std::vector<Case> cases = {
        {fifo, 400, "open " + fifo + ": not a regular file"},
        {"/dev/null", 400, "open /dev/null: not a regular file"},
        {dir.file("missing"), 404, ""},
    };
    if (!root) cases.push_back({locked, 500, "open " + locked + ": " + errnoError(EACCES).message()});
    for (const auto& c : cases) {
        auto w = download(c.path);
        EXPECT_EQ(w.status, c.status) << c.path << ": " << w.body;
        if (!c.error.empty()) {
            EXPECT_EQ(json::parse(w.body).value()["error"], c.error) << c.path;
        }
    }
}
#endif

}  // namespace
}  // namespace wendaro::node
