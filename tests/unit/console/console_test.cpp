// The console's pure pieces and its router driven in memory: method rules,
// settings changes and their write-back, the clipboard preview, the pull
// names, the Moonlight search and the loopback gate.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "console/console.h"
#include "console/gate.h"
#include "console/local.h"
#include "console/pages.h"
#include "console/peer.h"
#include "console/routes.h"
#include "core/files.h"
#include "core/strings.h"
#include "desktop/image.h"
#include "node/node.h"
#include "fake_desktop.h"
#include "fake_system.h"
#include "test_support.h"

namespace wendaro::console {
namespace {

namespace fs = std::filesystem;
using testing::RecordingWriter;
using testing::StringBody;
using testing::TempDir;

TEST(AtoiDefault, Cases) {
    struct Case {
        const char* text;
        int want;
    } cases[] = {
        {"30", 30},   {" 12 ", 12}, {"-5", -5},    {"+7", 7},      {"", 99},  {"   ", 99},
        {"abc", 99},  {"12a", 99},  {"1.5", 99},   {"+-3", 99},    {"-", 99}, {"99999999999", 99},
        {"0x10", 99}, {"--1", 99},  {"\t-0\n", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(atoiDefault(c.text, 99), c.want) << '"' << c.text << '"';
}

TEST(FindMoonlight, SearchOrder) {
    const std::string missing =
        "未找到本机 Moonlight 客户端，请先安装 Moonlight Game Streaming 后再打开远端桌面";
    struct Case {
        const char* name;
        bool windows;
        std::map<std::string, std::string> env;
        std::vector<std::string> files;
        std::map<std::string, std::string> path;  // program -> found
        const char* want;                          // "" = not found
    } cases[] = {
        {"linux moonlight first", false, {{"ProgramFiles", "C:\\PF"}}, {"C:\\PF\\Moonlight Game Streaming\\Moonlight.exe"},
         {{"moonlight", "/usr/bin/moonlight"}, {"moonlight-qt", "/usr/bin/moonlight-qt"}}, "/usr/bin/moonlight"},
        {"linux moonlight-qt", false, {}, {}, {{"moonlight-qt", "/opt/bin/moonlight-qt"}}, "/opt/bin/moonlight-qt"},
        {"windows ignores moonlight names", true, {}, {}, {{"moonlight", "C:\\bin\\moonlight.exe"}}, ""},
        {"ProgramFiles", true, {{"ProgramFiles", "C:\\PF"}, {"LOCALAPPDATA", "C:\\L"}},
         {"C:\\PF\\Moonlight Game Streaming\\Moonlight.exe", "C:\\L\\Moonlight Game Streaming\\Moonlight.exe"}, {},
         "C:\\PF\\Moonlight Game Streaming\\Moonlight.exe"},
        {"Programs below LOCALAPPDATA", true, {{"ProgramFiles", "C:\\PF"}, {"LOCALAPPDATA", "C:\\L\\"}},
         {"C:\\L\\Programs\\Moonlight Game Streaming\\Moonlight.exe"}, {},
         "C:\\L\\Programs\\Moonlight Game Streaming\\Moonlight.exe"},
        {"x86 before LOCALAPPDATA", true, {{"ProgramFiles(x86)", "C:\\X"}, {"LOCALAPPDATA", "C:\\L"}},
         {"C:\\X\\Programs\\Moonlight Game Streaming\\Moonlight.exe", "C:\\L\\Moonlight Game Streaming\\Moonlight.exe"},
         {}, "C:\\X\\Programs\\Moonlight Game Streaming\\Moonlight.exe"},
        {"default folder", true, {}, {"C:\\Program Files\\Moonlight Game Streaming\\Moonlight.exe"}, {},
         "C:\\Program Files\\Moonlight Game Streaming\\Moonlight.exe"},
        {"search path last", true, {}, {}, {{"Moonlight.exe", "D:\\tools\\Moonlight.exe"}}, "D:\\tools\\Moonlight.exe"},
        {"nothing", false, {{"ProgramFiles", "/pf"}}, {}, {}, ""},
    };
    for (const auto& c : cases) {
        MoonlightEnv env;
        env.windows = c.windows;
        env.getenv = [&](const std::string& k) { return c.env.contains(k) ? c.env.at(k) : std::string(); };
        env.isFile = [&](const std::string& p) { return std::find(c.files.begin(), c.files.end(), p) != c.files.end(); };
        env.lookPath = [&](const std::string& p) { return c.path.contains(p) ? c.path.at(p) : std::string(); };
        auto got = findMoonlight(env);
        if (std::string(c.want).empty()) {
            ASSERT_FALSE(got) << c.name;
            EXPECT_EQ(got.error().message(), missing);
            EXPECT_TRUE(got.error().is(ErrorKind::notFound));
        } else {
            ASSERT_TRUE(got) << c.name;
            EXPECT_EQ(*got, c.want) << c.name;
        }
    }
}

TEST(LoopbackGate, ListenAddressStaysOnLoopback) {
    struct Case {
        const char* in;
        const char* want;
    } cases[] = {
        {"127.0.0.1:7803", "127.0.0.1:7803"}, {"127.1.2.3:80", "127.1.2.3:80"},   {"localhost:7803", "localhost:7803"},
        {"[::1]:7803", "[::1]:7803"},         {"0.0.0.0:7803", "127.0.0.1:7803"}, {":7803", "127.0.0.1:7803"},
        {"192.168.1.5:9000", "127.0.0.1:9000"}, {"127.0.0.256:1", "127.0.0.1:1"},
    };
    for (const auto& c : cases) EXPECT_EQ(loopbackListenAddress(c.in), c.want) << c.in;
}

TEST(LoopbackGate, RefusesForeignHostsAndCrossSiteChanges) {
    auto hosts = consoleHosts("127.0.0.1:7803");
    const std::string foreignHost = "拒绝访问: 请求的主机名不是本机控制台地址";
    const std::string crossSite = "拒绝访问: 不接受其他网站发起的请求";
    struct Case {
        const char* method;
        std::vector<std::pair<const char*, const char*>> headers;
        std::string want;  // "" = allowed
    } cases[] = {
        {"GET", {{"Host", "127.0.0.1:7803"}}, ""},
        {"GET", {{"Host", "LOCALHOST:7803"}}, ""},
        {"POST", {{"Host", "localhost:7803"}}, ""},
        {"POST", {{"Host", "127.0.0.1:7803"}, {"Origin", "http://127.0.0.1:7803"}, {"Sec-Fetch-Site", "same-origin"}}, ""},
        {"POST", {{"Host", "127.0.0.1:7803"}, {"Origin", "http://localhost:7803"}}, ""},
        {"GET", {{"Host", "evil.example:7803"}}, foreignHost},
        {"GET", {{"Host", "127.0.0.1:7804"}}, foreignHost},
        {"GET", {{"Host", "127.0.0.1"}}, foreignHost},
        {"GET", {}, foreignHost},
        {"POST", {{"Host", "127.0.0.1:7803"}, {"Origin", "http://evil.example"}}, crossSite},
        {"POST", {{"Host", "127.0.0.1:7803"}, {"Origin", "null"}}, crossSite},
        {"POST", {{"Host", "127.0.0.1:7803"}, {"Origin", "https://127.0.0.1:7803"}}, crossSite},
        {"POST", {{"Host", "127.0.0.1:7803"}, {"Sec-Fetch-Site", "cross-site"}}, crossSite},
        {"DELETE", {{"Host", "127.0.0.1:7803"}, {"Origin", "http://evil.example"}}, crossSite},
        // Reads too: a picture on another site would make the peer capture its screen.
        {"GET", {{"Host", "127.0.0.1:7803"}, {"Origin", "http://evil.example"}, {"Sec-Fetch-Site", "cross-site"}},
         crossSite},
        {"GET", {{"Host", "127.0.0.1:7803"}, {"Origin", "http://evil.example"}}, ""},
    };
    for (const auto& c : cases) {
        net::Request req;
        req.method = c.method;
        for (const auto& [k, v] : c.headers) req.headers.add(k, v);
        auto got = refusal(req, hosts);
        EXPECT_EQ(got.value_or(""), c.want) << c.method << " " << req.headers.get("Host") << " " << req.headers.get("Origin");
    }
    auto v6 = consoleHosts("[::1]:80");
    for (const char* h : {"[::1]:80", "[::1]", "localhost", "localhost:80"})
        EXPECT_NE(std::find(v6.begin(), v6.end(), h), v6.end()) << h;
}

// The key, the cookie it becomes, and the one-time tickets that stand in
// for it; every answer carries the headers that keep other sites out.
TEST(LoopbackGate, OnlyTheKeyOrATicketGetsIn) {
    const std::string key(64, 'a');
    auto gate = std::make_shared<LoopbackGate>(key);
    gate->bind("127.0.0.1:7803");
    int reached = 0;
    auto handler = gate->guard([&](net::Request&, net::ResponseWriter& w) {
        ++reached;
        w.writeHeader(200);
    });
    auto call = [&](const std::string& method, const std::string& path, const std::string& query,
                    std::vector<std::pair<std::string, std::string>> headers = {}) {
        net::Request req;
        req.method = method;
        req.path = path;
        req.rawQuery = query;
        req.target = path + (query.empty() ? "" : "?" + query);
        req.headers.set("Host", "127.0.0.1:7803");
        for (const auto& [k, v] : headers) req.headers.add(k, v);
        req.ctx = Context::background();
        StringBody body("");
        req.body = &body;
        RecordingWriter w;
        handler(req, w);
        return w;
    };
    const std::string ticket = gate->IssueOpenTicket();
    struct Case {
        const char* name;
        std::string method, path, query;
        std::vector<std::pair<std::string, std::string>> headers;
        int want;
        bool reachesRoute;
    };
    const Case cases[] = {
        {"no key", "GET", "/ui/status", "", {}, 401, false},
        {"the header", "GET", "/ui/status", "", {{"X-Console-Key", key}}, 200, true},
        {"the cookie among others", "GET", "/ui/status", "", {{"Cookie", "x=1; velkaro_console=" + key}}, 200, true},
        {"a cookie of another name", "GET", "/ui/status", "", {{"Cookie", "velkaro=" + key}}, 401, false},
        {"the page without a key", "GET", "/", "", {}, 200, true},
        {"a wrong key on the way in", "GET", "/", "key=" + std::string(64, 'b'), {}, 401, false},
        {"the key on the way in", "GET", "/", "key=" + key, {}, 303, false},
        {"a ticket on the way in", "GET", "/", "key=" + ticket, {}, 303, false},
        {"the same ticket again", "GET", "/", "key=" + ticket, {}, 401, false},
        {"a ticket is no key", "GET", "/ui/status", "", {{"X-Console-Key", ticket}}, 401, false},
        {"tickets only for the owner", "POST", "/ui/open-ticket", "", {}, 401, false},
        {"tickets by POST", "GET", "/ui/open-ticket", "", {{"X-Console-Key", key}}, 405, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int before = reached;
        auto w = call(c.method, c.path, c.query, c.headers);
        EXPECT_EQ(w.status, c.want);
        EXPECT_EQ(reached - before, c.reachesRoute ? 1 : 0);
        EXPECT_EQ(w.headers.get("X-Frame-Options"), "DENY");
        EXPECT_EQ(w.headers.get("Content-Security-Policy"), std::string(kContentSecurityPolicy));
        EXPECT_EQ(w.headers.get("Cross-Origin-Resource-Policy"), "same-origin");
        EXPECT_EQ(w.headers.get("X-Content-Type-Options"), "nosniff");
        if (c.want == 303) {
            EXPECT_EQ(w.headers.get("Location"), "/");
            EXPECT_EQ(w.headers.get("Set-Cookie"), "velkaro_console=" + key + "; HttpOnly; SameSite=Strict; Path=/");
        }
        if (c.want == 401) {
            EXPECT_EQ(json::parse(w.body).value()["error"], std::string(kKeyRefusal));
        }
    }
    // A ticket from the owner's request opens the console once.
    auto issued = call("POST", "/ui/open-ticket", "", {{"X-Console-Key", key}});
    ASSERT_EQ(issued.status, 200);
    std::string fresh = json::parse(issued.body).value()["ticket"];
    EXPECT_EQ(call("GET", "/", "key=" + fresh).status, 303);
    EXPECT_EQ(call("GET", "/", "key=" + fresh).status, 401);
}

TEST(ClipboardPreview, Kinds) {
    desktop::Snapshot text;
    text.Seq = 7;
    text.Type = desktop::ContentText;
    std::string long_;
    for (int i = 0; i < 2500; ++i) long_ += (i % 2 ? "字" : "a");
    text.Text = long_;
    auto t = clipboardPreview(text);
    EXPECT_EQ(t["kind"], "text");
    EXPECT_EQ(t["seq"], 7);
    EXPECT_EQ(t["text"].get<std::string>(), firstCodePoints(long_, 2000));
    EXPECT_EQ(utf8ToUTF16(t["text"].get<std::string>()).size(), 2000u);
    EXPECT_TRUE(t["files"].is_null());
    EXPECT_EQ(t["dib_bytes"], 0);
    EXPECT_EQ(t["preview_b64"], "");

    desktop::Snapshot image;
    image.Type = desktop::ContentImage;
    image.DIB = desktop::EncodeDIB(desktop::RGBAImage::make(1000, 300));
    auto i = clipboardPreview(image);
    EXPECT_EQ(i["kind"], "image");
    EXPECT_EQ(i["text"], "");
    EXPECT_EQ(i["dib_bytes"], image.DIB.size());
    auto jpeg = json::base64Decode(i["preview_b64"].get<std::string>());
    ASSERT_TRUE(jpeg);
    auto decoded = desktop::DecodeJPEG(*jpeg);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->width, 480);

    desktop::Snapshot broken = image;
    broken.DIB = "not a bitmap";
    EXPECT_EQ(clipboardPreview(broken)["preview_b64"], "");

    desktop::Snapshot files;
    files.Type = desktop::ContentFiles;
    files.Files = {"/a/b.txt", "/c"};
    auto f = clipboardPreview(files);
    EXPECT_EQ(f["kind"], "files");
    EXPECT_EQ(f["files"], json::Value({"/a/b.txt", "/c"}));

    auto none = clipboardPreview(desktop::Snapshot{});
    EXPECT_EQ(none["kind"], "none");
    EXPECT_TRUE(none["files"].is_null());
    EXPECT_EQ(firstCodePoints("ab\xff" "c", 3), "ab\xEF\xBF\xBD");
}

// The console router in memory, over a node with a fake desktop and system.
class ConsoleRouterTest : public ::testing::Test {
protected:
    void SetUp() override { build(dir.file("config.json")); }
    void build(const std::string& configPath) {
        node::NodeOptions o;
        o.settings.recvDir = dir.file("recv");
        o.settings.token = "tok";
        o.settings.peer = "10.0.0.9:7802";
        o.settings.listen = "0.0.0.0:7802";
        o.settings.autoFileMaxMB = 100;
        o.configPath = configPath;
        o.dataDir = dir.str();
        o.desktop = platform::wholeDesktop(desktop);
        o.system = system;
        node_.reset();
        node_ = node::Node::NewNode(std::move(o));
        handler = Handler(*node_);
    }
    RecordingWriter call(const std::string& method, const std::string& path, std::string body = "") {
        net::Request req;
        req.method = method;
        req.path = path;
        req.target = path;
        req.ctx = Context::background();
        // As the page sends them: JSON bodies as JSON.
        req.contentLength = static_cast<std::int64_t>(body.size());
        if (!body.empty()) req.headers.set("Content-Type", "application/json");
        StringBody reader(std::move(body));
        req.body = &reader;
        RecordingWriter w;
        handler(req, w);
        return w;
    }
    static json::Value reply(const RecordingWriter& w) { return json::parse(w.body).value_or(json::Value()); }
    std::string configText() { return readFile(dir.file("config.json")).value_or("<missing>"); }

    TempDir dir;
    std::shared_ptr<testing::FakeDesktop> desktop = std::make_shared<testing::FakeDesktop>();
    std::shared_ptr<testing::FakeSystem> system = std::make_shared<testing::FakeSystem>();
    std::unique_ptr<node::Node> node_;
    net::Handler handler;
};

TEST_F(ConsoleRouterTest, MethodRules) {
    const std::vector<const char*> getOnly = {"/ui/clipboard", "/ui/devices",     "/ui/quick-apps", "/ui/peer/frame",
                                              "/ui/peer/stream", "/ui/account",   "/ui/tunnels",    "/ui/update/check"};
    const std::vector<const char*> postOnly = {
        "/ui/toggle",       "/ui/config/update", "/ui/send-text",          "/ui/upload",
        "/ui/peer/pull",    "/ui/peer/screenshot", "/ui/desktop/open",     "/ui/exec",
        "/ui/launch",       "/ui/open-local-dir", "/ui/quick-apps/save",   "/ui/quick-apps/delete",
        "/ui/quick-apps/run", "/ui/devices/select", "/ui/devices/save",    "/ui/devices/delete",
        "/ui/input",        "/ui/account/register", "/ui/account/login", "/ui/account/logout",
        "/ui/account/sync", "/ui/account/rename", "/ui/tunnels/save",     "/ui/tunnels/toggle",
        "/ui/tunnels/delete", "/ui/update/apply"};
    for (const char* path : getOnly)
        for (const char* method : {"POST", "HEAD", "PUT"}) {
            auto w = call(method, path);
            EXPECT_EQ(w.status, 405) << method << " " << path;
            EXPECT_EQ(w.body, "{\"error\":\"该接口仅支持 GET 请求\",\"ok\":false}\n") << path;
            EXPECT_EQ(w.headers.get("Content-Type"), kJSONType);
        }
    for (const char* path : postOnly)
        for (const char* method : {"GET", "HEAD"}) {
            auto w = call(method, path);
            EXPECT_EQ(w.status, 405) << method << " " << path;
            EXPECT_EQ(w.body, "{\"error\":\"该接口仅支持 POST 请求\",\"ok\":false}\n") << path;
        }
    for (const char* path : {"/index.html", "/favicon.ico", "/ui/nothing", "/ui/status/"}) {
        auto w = call("GET", path);
        EXPECT_EQ(w.status, 404) << path;
        EXPECT_EQ(w.body, "404 page not found\n") << path;
    }
}

TEST_F(ConsoleRouterTest, UpdateRoutesAnswerAFailureTheyCanShow) {
    // No hub is configured: both the check and the apply (which checks
    // first) fail with a reply the page shows.
    for (auto [method, path] : {std::pair{"GET", "/ui/update/check"}, std::pair{"POST", "/ui/update/apply"}}) {
        auto w = call(method, path, "{}");
        EXPECT_EQ(w.status, 502) << path;
        EXPECT_EQ(w.body, "{\"error\":\"尚未配置 Hub 地址，无法检查更新\",\"ok\":false}\n") << path;
        EXPECT_EQ(w.headers.get("Content-Type"), kJSONType);
    }
}

TEST_F(ConsoleRouterTest, PagesServedFromMemory) {
    struct Case {
        const char* path;
        const char* file;
        const char* type;
    } cases[] = {{"/", "index.html", "text/html; charset=utf-8"},
                 {"/app.css", "app.css", "text/css; charset=utf-8"},
                 {"/app.js", "app.js", "application/javascript; charset=utf-8"}};
    for (const auto& c : cases)
        for (const char* method : {"GET", "POST"}) {
            auto w = call(method, c.path);
            auto embedded = pageFile(c.file);
            // The build embeds what web/ holds; the same file on disk is the
            // reference.
            auto onDisk = readFile(std::string(WENDARO_SOURCE_DIR) + "/web/" + c.file);
            ASSERT_EQ(embedded.has_value(), onDisk.has_value()) << c.file;
            if (!embedded) {
                EXPECT_EQ(w.status, 404);
                EXPECT_EQ(w.body, "404 page not found\n");
                continue;
            }
            EXPECT_EQ(w.status, 200);
            EXPECT_EQ(w.headers.get("Content-Type"), c.type);
            EXPECT_EQ(w.body, *onDisk);
            EXPECT_FALSE(w.headers.has("Cache-Control"));
        }
}

TEST_F(ConsoleRouterTest, ToggleChangesWithoutSaving) {
    struct Case {
        const char* body;
        bool clip;
        std::int64_t mb;
    } cases[] = {
        {R"({"clip_enabled": true, "auto_file_max_mb": 20})", true, 20},
        {R"({"auto_file_max_mb": -5})", true, 20},
        {R"({})", true, 20},
        {R"({"clip_enabled": null, "auto_file_max_mb": null})", true, 20},
        {R"({"clip_enabled": false, "auto_file_max_mb": 0, "unknown": 1}{"ignored": true})", false, 0},
    };
    for (const auto& c : cases) {
        auto w = call("POST", "/ui/toggle", c.body);
        EXPECT_EQ(w.status, 200) << c.body;
        EXPECT_EQ(reply(w), json::Value({{"ok", true}, {"clip_enabled", c.clip}, {"auto_file_mb", c.mb}})) << c.body;
    }
    EXPECT_FALSE(fs::exists(fsPath(dir.file("config.json"))));
    EXPECT_TRUE(node_->events().Events().empty());
    for (const char* bad : {"", "{", R"({"clip_enabled": "yes"})"}) {
        auto w = call("POST", "/ui/toggle", bad);
        EXPECT_EQ(w.status, 400) << bad;
        EXPECT_TRUE(reply(w)["error"].get<std::string>().starts_with("参数解析失败: ")) << w.body;
    }
}

TEST_F(ConsoleRouterTest, ConfigUpdateSavesAndMerges) {
    ASSERT_TRUE(writeFileAtomic(dir.file("config.json"), dir.file("c.tmp"),
                                R"({"local_ui": "127.0.0.1:9999", "mystery": {"b": 1, "a": [1, 2]}, "peer": "old"})",
                                false));
    auto w = call("POST", "/ui/config/update",
                  json::encode({{"clip_enabled", true}, {"auto_file_max_mb", 7}, {"recv_dir", dir.file("new-recv")}}));
    ASSERT_EQ(w.status, 200) << w.body;
    auto r = reply(w);
    EXPECT_EQ(r["clip_enabled"], true);
    EXPECT_EQ(r["auto_file_mb"], 7);
    EXPECT_EQ(r["recv_dir"], dir.file("new-recv"));
    EXPECT_EQ(r["persisted"], true);
    EXPECT_EQ(r["config_path"], dir.file("config.json"));
    EXPECT_TRUE(fs::is_directory(fsPath(dir.file("new-recv"))));
    auto saved = json::parse(configText());
    ASSERT_TRUE(saved);
    EXPECT_EQ((*saved)["local_ui"], "127.0.0.1:9999");
    EXPECT_EQ((*saved)["mystery"], json::Value({{"a", {1, 2}}, {"b", 1}}));
    EXPECT_EQ((*saved)["recv_dir"], dir.file("new-recv"));
    EXPECT_EQ((*saved)["auto_file_max_mb"], 7);
    EXPECT_EQ((*saved)["peer"], "10.0.0.9:7802");
    EXPECT_EQ(saved->size(), 16u);  // the fourteen keys and the two foreign ones
    auto events = node_->events().Events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].direction, "config");
    EXPECT_EQ(events[0].kind, "settings");
    EXPECT_EQ(events[0].summary, "本机设置已更新");

    // A blank folder leaves it; the save and the event still happen.
    w = call("POST", "/ui/config/update", R"({"recv_dir": "   "})");
    EXPECT_EQ(w.status, 200);
    EXPECT_EQ(reply(w)["recv_dir"], dir.file("new-recv"));
    EXPECT_EQ(node_->events().Events().size(), 2u);
}

TEST_F(ConsoleRouterTest, ConfigUpdateFailures) {
    node_->live().SetClipEnabled(true);
    std::string before = "not json at all";
    ASSERT_TRUE(writeFileAtomic(dir.file("config.json"), dir.file("c.tmp"), before, false));
    // A negative limit ends the request after the switch has changed.
    auto w = call("POST", "/ui/config/update", R"({"clip_enabled": false, "auto_file_max_mb": -1})");
    EXPECT_EQ(w.status, 400);
    EXPECT_EQ(reply(w)["error"], "自动同步上限不能为负数");
    EXPECT_FALSE(node_->live().ClipEnabled());
    EXPECT_EQ(node_->live().AutoFileMaxMB(), 100);
    // A file that is not JSON cannot be merged: 500, the file untouched.
    w = call("POST", "/ui/config/update", R"({"auto_file_max_mb": 5})");
    EXPECT_EQ(w.status, 500);
    EXPECT_TRUE(reply(w)["error"].get<std::string>().starts_with("写回配置文件失败: ")) << w.body;
    EXPECT_EQ(node_->live().AutoFileMaxMB(), 5);
    EXPECT_EQ(configText(), before);
    EXPECT_TRUE(node_->events().Events().empty());
    // A receive folder that cannot be created is refused with its own text.
    ASSERT_TRUE(writeFileAtomic(dir.file("plain"), dir.file("p.tmp"), "x", false));
    w = call("POST", "/ui/config/update", json::encode({{"recv_dir", dir.file("plain") + "/sub"}}));
    EXPECT_EQ(w.status, 400);
    EXPECT_TRUE(reply(w)["error"].get<std::string>().starts_with("创建接收目录失败: ")) << w.body;
    EXPECT_EQ(configText(), before);
}

TEST_F(ConsoleRouterTest, ConfigUpdateWithoutConfigPathAndMissingFile) {
    build("");
    auto w = call("POST", "/ui/config/update", "{}");
    ASSERT_EQ(w.status, 200);
    EXPECT_EQ(reply(w)["persisted"], false);
    EXPECT_EQ(reply(w)["config_path"], "");
    EXPECT_EQ(node_->events().Events().size(), 1u);

    build(dir.file("config.json"));
    w = call("POST", "/ui/config/update", "{}");
    ASSERT_EQ(w.status, 200);
    auto saved = json::parse(configText());
    ASSERT_TRUE(saved);
    std::vector<std::string> keys;
    for (auto it = saved->begin(); it != saved->end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"account_token", "account_user", "active_peer_id", "auto_file_max_mb",
                                              "clip_enabled", "device_id", "device_name", "easytier_bin", "hub_url",
                                              "listen", "peer", "peers", "recv_dir", "token"}));
#ifndef _WIN32
    EXPECT_EQ(fs::status(fsPath(dir.file("config.json"))).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
#endif
}

TEST_F(ConsoleRouterTest, StatusWithoutDevice) {
    build(dir.file("config.json"));
    node_->devices().SetPeers({});
    auto w = call("GET", "/ui/status");
    ASSERT_EQ(w.status, 200);
    auto r = reply(w);
    std::vector<std::string> keys;
    for (auto it = r.begin(); it != r.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"ok", "app_version", "app_build", "hostname", "listen_addr", "peer_addr",
                                              "active_peer_id", "recv_dir", "config_path", "clip_enabled",
                                              "auto_file_mb", "peer_online", "peer_rtt_ms", "peer_error", "peer_info",
                                              "events", "transfers"}));
    EXPECT_EQ(r["transfers"], json::Value::array());
    // The local half: the same keys up to the probe, the same values.
    auto local = reply(call("GET", "/ui/settings"));
    std::vector<std::string> localKeys;
    for (auto it = local.begin(); it != local.end(); ++it) localKeys.push_back(it.key());
    EXPECT_EQ(localKeys, std::vector<std::string>(keys.begin(), keys.begin() + 11));
    for (const auto& key : localKeys) EXPECT_EQ(local[key], r[key]) << key;
    EXPECT_EQ(r["app_version"], "1.0.1");
    EXPECT_EQ(r["app_build"], 2);
    EXPECT_EQ(r["peer_online"], false);
    EXPECT_EQ(r["peer_error"], "未配置远端设备");
    EXPECT_EQ(r["peer_rtt_ms"], 0);
    EXPECT_TRUE(r["peer_info"].is_null());
    EXPECT_EQ(r["active_peer_id"], "");
    EXPECT_EQ(r["peer_addr"], "10.0.0.9:7802");
    EXPECT_EQ(r["listen_addr"], "0.0.0.0:7802");
}

TEST_F(ConsoleRouterTest, StatusPeerAddressFollowsTheActiveDevice) {
    // Port 9 on loopback refuses at once: a probe that makes no request.
    struct Case {
        const char* addr;
        const char* want;
    } cases[] = {{"127.0.0.1:9", "127.0.0.1:9"}, {"  ", "10.0.0.9:7802"}};
    for (const auto& c : cases) {
        node_->devices().SetPeers(
            {peer::PeerTarget{.id = "d1", .name = "one", .addr = c.addr, .relayURL = "http://127.0.0.1:9"}});
        auto r = reply(call("POST", "/ui/status"));
        EXPECT_EQ(r["active_peer_id"], "d1");
        EXPECT_EQ(r["peer_addr"], c.want);
        EXPECT_EQ(r["peer_online"], false);
        EXPECT_EQ(r["peer_rtt_ms"], 0);
        EXPECT_FALSE(r["peer_error"].get<std::string>().empty());
    }
}

TEST_F(ConsoleRouterTest, ClipboardAndOpenFolder) {
    ASSERT_TRUE(desktop->WriteFiles({"/x/a.txt"}));
    auto w = call("GET", "/ui/clipboard");
    ASSERT_EQ(w.status, 200);
    EXPECT_EQ(reply(w)["ok"], true);
    EXPECT_EQ(reply(w)["kind"], "files");

    std::string folder = dir.file("later/recv");
    ASSERT_TRUE(node_->live().SetRecvDir(folder));
    fs::remove_all(fsPath(dir.file("later")));
    w = call("POST", "/ui/open-local-dir", "ignored");
    ASSERT_EQ(w.status, 200) << w.body;
    EXPECT_EQ(reply(w), json::Value({{"ok", true}, {"path", folder}}));
    EXPECT_TRUE(fs::is_directory(fsPath(folder)));
    std::lock_guard lock(system->mu_);
    EXPECT_EQ(system->opened.back(), folder);
}

// Moonlight is looked for and started on the node's system.
TEST_F(ConsoleRouterTest, RemoteDesktopStartsMoonlight) {
    {
        std::lock_guard lock(system->mu_);
        system->osName = "linux";
        system->programs = {{"moonlight", ""}, {"moonlight-qt", "/opt/moonlight-qt"}};
        system->startError = Error("cannot start it here");
    }
    auto w = call("POST", "/ui/desktop/open");
    EXPECT_EQ(w.status, 500);
    EXPECT_EQ(reply(w)["error"], "启动 Moonlight 失败: cannot start it here");
    std::lock_guard lock(system->mu_);
    ASSERT_EQ(system->starts.size(), 1u);
    EXPECT_EQ(system->starts[0], (testing::FakeSystem::Start{
                                     "/opt/moonlight-qt", {"--display-mode", "windowed", "stream", "10.0.0.9", "Desktop"}}));
}

TEST_F(ConsoleRouterTest, DevicesAndQuickAppsWithoutPeer) {
    node_->devices().SetPeers({});
    auto w = call("POST", "/ui/devices/save", R"({"name": "x"})");
    EXPECT_EQ(w.status, 400);
    EXPECT_EQ(reply(w)["error"], "地址与中继地址至少填写一个");
    EXPECT_EQ(configText(), "<missing>");

    w = call("POST", "/ui/devices/save", R"({"name": "relay only", "relay_url": "http://hub/relay"})");
    ASSERT_EQ(w.status, 200) << w.body;
    std::string id = reply(w)["device"]["id"];
    EXPECT_FALSE(id.empty());
    EXPECT_EQ(node_->devices().ActivePeerID(), id);
    w = call("POST", "/ui/devices/save", R"({"id": ")" + id + R"(", "name": "renamed", "addr": "10.1.1.1:7802"})");
    ASSERT_EQ(w.status, 200);
    EXPECT_EQ(node_->devices().Peers().size(), 1u);
    EXPECT_EQ(node_->devices().Peers()[0].name, "renamed");

    struct Case {
        const char* path;
        const char* body;
        int status;
        std::string error;
    } cases[] = {
        {"/ui/devices/select", R"({"id": "nope"})", 404, "未找到设备: nope"},
        {"/ui/devices/delete", R"({"id": "nope"})", 404, "设备不存在: nope"},
        {"/ui/quick-apps/run", R"({"id": "nope"})", 404, "快捷应用不存在: nope"},
        {"/ui/devices/select", "[1]", 400, ""},
        {"/ui/quick-apps/save", R"({"name": "", "target": ""})", 400, ""},
    };
    std::string saved = configText();
    for (const auto& c : cases) {
        w = call("POST", c.path, c.body);
        EXPECT_EQ(w.status, c.status) << c.path << " " << w.body;
        if (!c.error.empty()) {
            EXPECT_EQ(reply(w)["error"], c.error) << c.path;
        }
        EXPECT_EQ(reply(w)["ok"], false);
    }
    EXPECT_EQ(configText(), saved);

    w = call("POST", "/ui/devices/delete", R"({"id": ")" + id + "\"}");
    ASSERT_EQ(w.status, 200);
    EXPECT_EQ(reply(w), json::Value({{"ok", true}, {"active_peer_id", ""}}));
}

}  // namespace
}  // namespace wendaro::console
