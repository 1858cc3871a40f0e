// The updater against a release server on loopback: the check, which takes
// only recent manifests signed with the release key, the staged download in
// a new private folder with its digest and size checks, the full package,
// and what a failed attempt leaves behind (nothing).
#include <gtest/gtest.h>

#ifndef _WIN32
#include <unistd.h>
#endif

#include <cctype>
#include <cstdio>
#include <optional>
#include <set>

#include "core/log.h"
#include "core/strings.h"
#include "core/timefmt.h"
#include "platform/update_script.h"
#include "net/zip.h"
#include "proto/release.h"
#include "update/update_fixture.h"

namespace wendaro::update {
namespace {

using testing::permsOf;
using testing::rawZip;
using testing::readBytes;
using testing::ReleaseServer;
using testing::snapshotTree;
using testing::TempDir;
using testing::writeBytes;

json::Value fileEntry(const std::string& path, const std::string& content, const std::string& url = "") {
    return {{"path", path},
            {"size", static_cast<std::int64_t>(content.size())},
            {"sha256", sha256Hex(content)},
            {"url", url}};
}

// The mode chooser of tests that are not about modes.
unsigned plainFile(const std::string&, std::int64_t) { return 0644; }

// The ZIP archive the program itself writes of dir.
std::string zipOf(const std::string& dir) {
    std::string archive;
    const auto sink = [&](std::string_view bytes) -> Status {
        archive += bytes;
        return {};
    };
    EXPECT_TRUE(net::zipDirectory(dir, sink, Context::background()));
    return archive;
}

class UpdaterTest : public ::testing::Test {
protected:
    void SetUp() override {
        install = temp.file("install");
        tmp = temp.file("tmp");
        std::filesystem::create_directories(fsPath(tmp));
        writeBytes(install + "/wendaro.exe", "old program");
        writeBytes(install + "/lib/same.dll", "unchanged");
        writeBytes(install + "/config.json", "{\"token\":\"mine\"}");
    }

    Updater updater() {
        Updater u = newUpdater(nullptr, hub.url(), install, "1.0.1", 2);
        u.releaseKey = key.publicKey;
        u.stagingRoot = tmp;
        u.stateFile = temp.file("update_state.json");
        u.logger = std::make_shared<Logger>();
        u.startScript = [this](const std::string& path) -> Status {
            scripts.push_back(path);
            scriptText = readBytes(path);
            return {};
        };
        return u;
    }

    // The release 1.0.2 build 3: a changed program, an unchanged library
    // (digest in upper case), a new file in a new folder and config.json.
    json::Value release() {
        json::Value files = json::Value::array();
        files.push_back(fileEntry("wendaro.exe", "new program"));
        auto same = fileEntry("lib/same.dll", "unchanged");
        same["sha256"] = toUpperHex(same["sha256"].get<std::string>());
        files.push_back(same);
        files.push_back(fileEntry("plugins/a b.dll", "plugin"));
        files.push_back(fileEntry("config.json", "{\"token\":\"theirs\"}"));
        return {{"version", "1.0.2"}, {"build", 3}, {"notes", "修复"}, {"files", files}};
    }
    // Serves desktop as the hub does: signed with the release key at `at`
    // (null stays null: no release).
    void publish(json::Value desktop, SystemTime at = std::chrono::system_clock::now()) {
        if (!desktop.is_null()) {
            EXPECT_TRUE(proto::SignReleaseAt(key.privatePem, desktop, at));
        }
        hub.manifest(desktop);
    }
    void serveFiles() {
        hub.on("/downloads/desktop/wendaro.exe", {200, "new program"});
        hub.on("/downloads/desktop/plugins/a b.dll", {200, "plugin"});
    }
    static std::string toUpperHex(std::string s) {
        for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return s;
    }
    // The temporary folder holds nothing: no staging folder, no script.
    void expectNothingStaged() {
        EXPECT_TRUE(std::filesystem::is_empty(fsPath(tmp))) << "left in " << tmp;
    }
    std::vector<std::string> stagingFolders() const {
        std::vector<std::string> stages;
        for (const auto& e : std::filesystem::directory_iterator(fsPath(tmp)))
            if (e.is_directory()) stages.push_back(utf8Path(e.path()));
        return stages;
    }
    // The files staged in a staging folder, without the scripts written there.
    std::map<std::string, std::string> stagedFiles(const std::string& stage) const {
        auto files = snapshotTree(stage);
        for (const auto& script : scripts) files.erase(utf8Path(fsPath(script).filename()));
        return files;
    }
    // Empties the temporary folder after an update that was handed to its
    // (recorded, never run) script.
    void clearStaged() {
        for (const auto& e : std::filesystem::directory_iterator(fsPath(tmp))) std::filesystem::remove_all(e.path());
        scripts.clear();
    }

    TempDir temp;
    std::string install, tmp;
    proto::ReleaseKey key = *proto::GenerateReleaseKey();
    ReleaseServer hub;
    std::vector<std::string> scripts;
    std::string scriptText;
    ContextPtr ctx = Context::withTimeout(Context::background(), std::chrono::seconds(30));
};

TEST_F(UpdaterTest, IncrementalCheckFindsOnlyChangedFiles) {
    auto desktop = release();
    desktop["files"].push_back(fileEntry("../evil.dll", "x"));
    desktop["files"].push_back(json::Value{{"path", "nodigest.dll"}, {"size", 3}, {"sha256", " "}});
    desktop["files"].push_back(fileEntry("sub/Tunnels.JSON", "t"));
    publish(desktop);
    Updater u = updater();
    auto r = u.check(ctx);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_TRUE(r->HasUpdate);
    EXPECT_TRUE(r->IsIncremental);
    ASSERT_EQ(r->DeltaCount, 2);
    ASSERT_EQ(r->DeltaFiles.size(), 2u);
    EXPECT_EQ(r->DeltaFiles[0].Path, "wendaro.exe");
    EXPECT_EQ(r->DeltaFiles[0].LocalSHA256, sha256Hex("old program"));
    EXPECT_EQ(r->DeltaFiles[1].Path, "plugins/a b.dll");
    EXPECT_EQ(r->DeltaFiles[1].LocalSHA256, "");  // not installed
    EXPECT_EQ(r->DeltaBytes, 11 + 6);
    const std::int64_t total = 11 + 9 + 6 + 18 + 1;
    EXPECT_EQ(r->TotalBytes, total);
    EXPECT_EQ(r->SkippedBytes, 9 + 18 + 1);
    EXPECT_EQ(r->Message, "增量更新：仅需下载 2 个改动文件，共 17 B（已跳过 28 B 未变组件）");
    ASSERT_TRUE(r->Latest.has_value());
    EXPECT_EQ(r->Latest->Notes, "修复");
    EXPECT_EQ(hub.header("Cache-Control"), "no-cache");
    EXPECT_EQ(hub.header("Authorization"), "");

    const std::string reply = json::encode(toJSON(*r));
    EXPECT_NE(reply.find(R"("local_sha256":")" + sha256Hex("old program")), std::string::npos);
    EXPECT_EQ(reply.find(R"("local_sha256":"")"), std::string::npos);
}

TEST_F(UpdaterTest, CheckOutcomes) {
    struct Case {
        const char* name;
        json::Value desktop;
        bool hasUpdate, incremental;
        std::int64_t delta, total, skipped;
        const char* message;
    };
    auto allSame = json::Value{{"version", "1.0.2"},
                               {"build", 3},
                               {"files", json::Value::array({fileEntry("wendaro.exe", "old program"),
                                                             fileEntry("lib/same.dll", "unchanged")})}};
    auto current = release();
    current["version"] = "1.0.1";
    current["build"] = 2;
    const Case cases[] = {
        {"all files match", allSame, true, true, 0, 20, 20, "文件校验一致，无需下载"},
        {"same version", current, false, true, 0, 44, 44, "当前已是最新版本"},
        {"full package only", json::Value{{"version", "1.1"}, {"size", 5000}, {"url", "/p.zip"}}, true, false, 5000,
         5000, 0, "服务端未提供逐文件清单，将下载全量安装包更新"},
        {"full package, not newer", json::Value{{"version", "1.0.0"}, {"build", 99}, {"size", 5000}}, false, false, 0,
         5000, 5000, "当前已是最新版本"},
        {"no desktop release", json::Value(), false, false, 0, 0, 0, "服务端暂未发布桌面版更新"},
    };
    for (const auto& c : cases) {
        publish(c.desktop);
        Updater u = updater();
        auto r = u.check(ctx);
        ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().message();
        EXPECT_EQ(r->HasUpdate, c.hasUpdate) << c.name;
        EXPECT_EQ(r->IsIncremental, c.incremental) << c.name;
        EXPECT_EQ(r->DeltaBytes, c.delta) << c.name;
        EXPECT_EQ(r->TotalBytes, c.total) << c.name;
        EXPECT_EQ(r->SkippedBytes, c.skipped) << c.name;
        EXPECT_EQ(r->DeltaCount, 0) << c.name;
        EXPECT_EQ(r->Message, c.message) << c.name;
        EXPECT_EQ(r->Latest.has_value(), !c.desktop.is_null()) << c.name;
        EXPECT_NE(json::encode(toJSON(*r)).find(R"("delta_files":[])"), std::string::npos) << c.name;
    }
}

TEST_F(UpdaterTest, ManifestFailures) {
    // Signed, so that what fails is the reading of it.
    json::Value wrongType = {{"build", "three"}};
    ASSERT_TRUE(proto::SignReleaseAt(key.privatePem, wrongType, std::chrono::system_clock::now()));
    struct Case {
        const char* name;
        ReleaseServer::Reply reply;
        const char* message;
    } cases[] = {
        {"hub error text", {403, R"({"error":" 无权访问 "})"}, "检查更新失败: 无权访问"},
        {"bare status", {500, "oops"}, "检查更新失败: HTTP 500"},
        {"garbage", {200, "<html>"}, nullptr},
        {"wrong type", {200, json::encode(json::Value{{"desktop", wrongType}})}, nullptr},
    };
    for (const auto& c : cases) {
        hub.on("/api/releases/latest", c.reply);
        Updater u = updater();
        auto r = u.check(ctx);
        ASSERT_FALSE(r.has_value()) << c.name;
        if (c.message)
            EXPECT_EQ(r.error().message(), c.message) << c.name;
        else
            EXPECT_TRUE(startsWith(r.error().message(), "解析更新清单失败: ")) << c.name << ": " << r.error().message();
    }

    Updater none = updater();
    none.hubURL = "";
    EXPECT_EQ(none.check(ctx).error().message(), "尚未配置 Hub 地址，无法检查更新");

    Updater down = updater();
    {
        // A port where nothing listens once the listener is gone.
        auto dead = net::Listener::listen("127.0.0.1:0");
        ASSERT_TRUE(dead.has_value());
        down.hubURL = "http://127.0.0.1:" + std::to_string(dead->port());
    }
    auto r = down.check(ctx);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(startsWith(r.error().message(), "连接 Hub 检查更新失败: ")) << r.error().message();
}

TEST_F(UpdaterTest, ManifestOverTheLimitIsNotRead) {
    // A valid manifest padded past 8 MiB: only the first 8 MiB are read, so
    // it cannot be decoded.
    std::string body = json::encode(json::Value{{"ok", true}, {"desktop", release()}});
    body.insert(1, std::string(proto::kManifestLimit, ' '));
    hub.on("/api/releases/latest", {200, body});
    Updater u = updater();
    auto r = u.check(ctx);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(startsWith(r.error().message(), "解析更新清单失败: ")) << r.error().message();
}

// Only a manifest the release key signed, recently, is used: each case
// starts without a manifest accepted before.
TEST_F(UpdaterTest, OnlyRecentManifestsSignedWithTheReleaseKeyAreUsed) {
    using std::chrono::hours;
    auto other = proto::GenerateReleaseKey();
    ASSERT_TRUE(other);
    const SystemTime now = std::chrono::system_clock::now();
    const auto signedWith = [&](const proto::ReleaseKey& k, SystemTime at) {
        json::Value d = release();
        EXPECT_TRUE(proto::SignReleaseAt(k.privatePem, d, at));
        return d;
    };
    json::Value forged = signedWith(key, now);
    forged["files"][0]["sha256"] = sha256Hex("evil");
    json::Value untimed = release();
    untimed["signature"] = *proto::SignRelease(key.privatePem, untimed);
    const SystemTime old = now - hours(15 * 24), ahead = now + hours(48);

    struct Case {
        const char* name;
        json::Value desktop;
        std::string error;  // empty: accepted
    } cases[] = {
        {"signed now", signedWith(key, now), ""},
        {"signed 13 days ago", signedWith(key, now - hours(13 * 24)), ""},
        {"unsigned", release(), "更新清单签名校验失败: 更新清单未签名"},
        {"changed after signing", forged, "更新清单签名校验失败: 更新清单签名无效"},
        {"signed with another key", signedWith(*other, now), "更新清单签名校验失败: 更新清单签名无效"},
        {"signed 15 days ago", signedWith(key, old),
         "更新清单签名于 " + localDateMinutes(old) + "，已超过 14 天，可能是被截留的旧清单，已拒绝"},
        {"no signing time", untimed, "更新清单缺少签名时间，已拒绝"},
        {"signed two days ahead", signedWith(key, ahead),
         "更新清单的签名时间 " + localDateMinutes(ahead) + " 晚于本机时间，请检查系统时间"},
    };
    serveFiles();
    int n = 0;
    for (const auto& c : cases) {
        hub.manifest(c.desktop);
        Updater u = updater();
        u.stateFile = temp.file("state-" + std::to_string(n++) + ".json");
        for (bool applying : {false, true}) {
            const auto outcome = [](const auto& result) -> Status {
                if (!result) return fail(result.error());
                return {};
            };
            const Status r = applying ? outcome(u.apply(ctx)) : outcome(u.check(ctx));
            if (c.error.empty()) {
                ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().message();
            } else {
                ASSERT_FALSE(r.has_value()) << c.name;
                EXPECT_EQ(r.error().message(), c.error) << c.name;
            }
        }
        if (c.error.empty()) {
            clearStaged();
        } else {
            EXPECT_TRUE(scripts.empty()) << c.name;
            expectNothingStaged();
        }
    }
}

// A manifest signed before the last accepted one is a replay, in this
// attempt and in every later one; the same manifest again is not.
TEST_F(UpdaterTest, AManifestOlderThanTheLastAcceptedIsRefused) {
    const SystemTime newer = std::chrono::system_clock::now(), older = newer - std::chrono::hours(1);
    publish(release(), newer);
    ASSERT_TRUE(updater().check(ctx));
    publish(release(), newer);
    ASSERT_TRUE(updater().check(ctx)) << "the same manifest served again";
    const std::string replay = "更新清单签名于 " + localDateMinutes(older) + "，早于已接受过的 " +
                               localDateMinutes(newer) + "，可能是重放的旧清单，已拒绝";
    publish(release(), older);
    EXPECT_EQ(updater().check(ctx).error().message(), replay);
    EXPECT_EQ(updater().apply(ctx).error().message(), replay);
    EXPECT_TRUE(scripts.empty());
    expectNothingStaged();
    auto state = json::parse(readBytes(temp.file("update_state.json")));
    ASSERT_TRUE(state) << readBytes(temp.file("update_state.json"));
    EXPECT_EQ((*state)["last_signed_at"], unixMillis(newer));
}

// Without a release key nothing is checked, fetched or installed.
TEST_F(UpdaterTest, WithoutAReleaseKeyNothingIsFetched) {
    publish(release());
    serveFiles();
    Updater u = updater();
    u.releaseKey = " ";
    const std::string refusal = "未配置发布公钥，无法验证更新：请登录账号中心，或在 config.json 中设置 hub_release_key";
    EXPECT_EQ(u.check(ctx).error().message(), refusal);
    EXPECT_EQ(u.apply(ctx).error().message(), refusal);
    EXPECT_TRUE(hub.paths().empty());
    EXPECT_TRUE(scripts.empty());
    expectNothingStaged();
}

TEST_F(UpdaterTest, IncrementalApplyStagesVerifiedFilesAndStartsTheScript) {
    publish(release());
    serveFiles();
    const auto before = snapshotTree(install);
    Updater u = updater();
    auto r = u.apply(ctx);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_TRUE(r->OK);
    EXPECT_TRUE(r->Incremental);
    EXPECT_EQ(r->DownloadedFiles, 2);
    EXPECT_EQ(r->DownloadedBytes, 17);
    EXPECT_EQ(r->Message, "已完成增量下载，软件将在数秒内自动重启升级");
    EXPECT_EQ(snapshotTree(install), before);  // the script installs, not the program

    // One staging folder, and nothing beside it, holding exactly the two
    // verified files and the script.
    ASSERT_EQ(testing::listNames(tmp).size(), 1u);
    const auto stages = stagingFolders();
    ASSERT_EQ(stages.size(), 1u);
    EXPECT_TRUE(startsWith(utf8Path(fsPath(stages[0]).filename()), "VelkaroUpdate_"));
    EXPECT_EQ(stagedFiles(stages[0]),
              (std::map<std::string, std::string>{{"plugins/a b.dll", "plugin"}, {"wendaro.exe", "new program"}}));

    ASSERT_EQ(scripts.size(), 1u);
    const std::string name = utf8Path(fsPath(scripts[0]).filename());
    EXPECT_TRUE(startsWith(name, "velkaro_apply_update_")) << name;
    EXPECT_EQ(fsPath(scripts[0]).parent_path(), fsPath(stages[0]));
    const bool ps = platform::UpdateScriptShell() == platform::ScriptShell::powershell;
    EXPECT_TRUE(startsWith(scriptText, std::string(ps ? "\xEF\xBB\xBF" : "") + "# Velkaro自动更新脚本（由 wendaro 生成）\n"));
    EXPECT_NE(scriptText.find(stages[0]), std::string::npos);
#ifndef _WIN32
    EXPECT_EQ(permsOf(stages[0]), 0700u);
    EXPECT_EQ(permsOf(scripts[0]), 0600u);
#endif
}

// The staging folder used to be the first free name of a predictable
// series in a shared folder, or its last name taken or not, so another user
// who made them all beforehand had the update staged in a folder of theirs.
// Now it is a new folder with a random name: every folder made beforehand
// stays as it was.
TEST_F(UpdaterTest, FoldersMadeBeforehandAreNeverUsedForStaging) {
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    std::set<std::string> planted;  // names in tmp
    for (auto t = seconds - 1; t <= seconds + 3; ++t) {
        const std::string base = std::string(kStagingPrefix) + "_" + std::to_string(t);
        planted.insert(base);
        for (int n = 1; n <= 99; ++n) planted.insert(base + "_" + std::to_string(n));
    }
    for (const auto& name : planted) std::filesystem::create_directories(fsPath(joinPath(tmp, name)));
    publish(release());
    serveFiles();
    Updater u = updater();
    ASSERT_TRUE(u.apply(ctx));
    for (const auto& name : planted) EXPECT_TRUE(std::filesystem::is_empty(fsPath(joinPath(tmp, name)))) << name;
    const auto stages = stagingFolders();
    ASSERT_EQ(stages.size(), planted.size() + 1);
    std::vector<std::string> made;
    for (const auto& stage : stages)
        if (!planted.count(utf8Path(fsPath(stage).filename()))) made.push_back(stage);
    ASSERT_EQ(made.size(), 1u);
    EXPECT_EQ(stagedFiles(made[0]),
              (std::map<std::string, std::string>{{"plugins/a b.dll", "plugin"}, {"wendaro.exe", "new program"}}));
}

TEST_F(UpdaterTest, NothingToDownloadStagesNothing) {
    auto desktop = release();
    desktop["version"] = "1.0.1";
    desktop["build"] = 2;
    publish(desktop);
    Updater u = updater();
    auto r = u.apply(ctx);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->DownloadedFiles, 0);
    EXPECT_EQ(r->Message, "当前已是最新版本，无需更新");
    EXPECT_TRUE(scripts.empty());
    expectNothingStaged();
}

// Each failure leaves the installation byte for byte as it was, no staging
// folder and no script, and starts nothing.
TEST_F(UpdaterTest, FailedDownloadsLeaveNothingBehind) {
    const std::string newHash = sha256Hex("new program");
    struct Case {
        const char* name;
        ReleaseServer::Reply program;
        std::string message;
    } cases[] = {
        {"digest mismatch", {200, "new progrAm"},
         "wendaro.exe 校验失败（期望 " + newHash + "，实际 " + sha256Hex("new progrAm") + "）"},
        {"truncated", {200, "new prog", 11}, ""},
        {"shorter file", {200, "new prog"},
         "wendaro.exe 校验失败（期望 " + newHash + "，实际 " + sha256Hex("new prog") + "）"},
        {"longer than declared", {200, "new program plus a lot more"},
         "下载 wendaro.exe 失败: 文件大小超出清单声明的 11 字节"},
        {"longer, chunked", {200, std::string(1 << 20, 'x'), -1},
         "下载 wendaro.exe 失败: 文件大小超出清单声明的 11 字节"},
        {"missing", {404, "gone"}, "下载 wendaro.exe 失败: HTTP 404"},
    };
    for (const auto& c : cases) {
        publish(release());
        serveFiles();
        hub.on("/downloads/desktop/wendaro.exe", c.program);
        const auto before = snapshotTree(install);
        Updater u = updater();
        auto r = u.apply(ctx);
        ASSERT_FALSE(r.has_value()) << c.name;
        if (!c.message.empty())
            EXPECT_EQ(r.error().message(), c.message) << c.name;
        else
            EXPECT_TRUE(r.error().message().find("wendaro.exe") != std::string::npos)
                << c.name << ": " << r.error().message();
        EXPECT_EQ(snapshotTree(install), before) << c.name;
        EXPECT_TRUE(scripts.empty()) << c.name;
        expectNothingStaged();
    }
}

TEST_F(UpdaterTest, DigestMismatchNamesBothDigests) {
    publish(release());
    serveFiles();
    hub.on("/downloads/desktop/plugins/a b.dll", {200, "plugiN"});
    Updater u = updater();
    auto r = u.apply(ctx);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "plugins/a b.dll 校验失败（期望 " + sha256Hex("plugin") + "，实际 " +
                                       sha256Hex("plugiN") + "）");
    expectNothingStaged();
}

// The digest decides: an entry without a size, or with 0 (a negative one
// counts as 0), is downloaded whatever its length and staged when its digest
// matches. Only a positive size bounds a download.
TEST_F(UpdaterTest, OnlyAPositiveSizeBoundsADownload) {
    const std::string program = "new program";
    struct Case {
        const char* name;
        std::optional<std::int64_t> size;  // nullopt: no "size" key
        ReleaseServer::Reply served;
        std::string error;  // empty: staged
    } cases[] = {
        {"no size", std::nullopt, {200, program}, ""},
        {"size 0", 0, {200, program}, ""},
        {"negative size", -5, {200, program}, ""},
        {"size 0, chunked", 0, {200, program, -1}, ""},
        {"size 0, other bytes", 0, {200, "new progrAm"},
         "wendaro.exe 校验失败（期望 " + sha256Hex(program) + "，实际 " + sha256Hex("new progrAm") + "）"},
    };
    for (const auto& c : cases) {
        auto entry = fileEntry("wendaro.exe", program);
        if (c.size)
            entry["size"] = *c.size;
        else
            entry.erase("size");
        publish({{"version", "1.0.2"}, {"build", 3}, {"files", json::Value::array({entry})}});
        hub.on("/downloads/desktop/wendaro.exe", c.served);
        Updater u = updater();
        auto r = u.apply(ctx);
        if (!c.error.empty()) {
            ASSERT_FALSE(r.has_value()) << c.name;
            EXPECT_EQ(r.error().message(), c.error) << c.name;
            expectNothingStaged();
            continue;
        }
        ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().message();
        EXPECT_EQ(r->DownloadedFiles, 1) << c.name;
        EXPECT_EQ(r->DownloadedBytes, static_cast<std::int64_t>(program.size())) << c.name;
        const auto stages = stagingFolders();
        ASSERT_EQ(stages.size(), 1u) << c.name;
        EXPECT_EQ(stagedFiles(stages[0]), (std::map<std::string, std::string>{{"wendaro.exe", program}})) << c.name;
        clearStaged();
    }
}

#ifndef _WIN32
// cp gives a staged file's mode to an installed file it creates, or
// recreates because it cannot write into it, so each staged file carries its
// mode exactly, whatever the umask: the mode of the file it replaces; 0755
// for the program itself and for a new file published executable; else
// 0644. The same through the manifest's "mode" and through the Unix modes
// of a full package.
TEST_F(UpdaterTest, StagedFilesCarryTheModeTheyAreInstalledWith) {
    struct Case {
        const char* path;
        int installed;       // mode of the installed file; -1: not installed
        unsigned published;  // mode in the published folder
        unsigned staged;
    } cases[] = {
        {"wendaro", 0700, 0644, 0755},  // the program itself, however it was installed or published
        {"bin/new-tool", -1, 0755, 0755},
        {"bin/own-tool", -1, 0700, 0755},  // any execute bit
        {"share/new.txt", -1, 0644, 0644},
        {"share/private.txt", -1, 0600, 0644},
        {"lib/private.so", 0640, 0755, 0640},  // the installed file's mode wins
        {"bin/old-tool", 0750, 0644, 0750},
        {"etc/read-only.dat", 0444, 0644, 0444},
        {"var/write-only", 0200, 0644, 0600},  // owner read stays, for the script to copy it
    };
    const std::string published = temp.file("published");
    json::Value files = json::Value::array();
    for (const auto& c : cases) {
        const std::string installed = install + "/" + c.path;
        if (c.installed >= 0) {
            writeBytes(installed, "installed");
            std::filesystem::permissions(fsPath(installed), static_cast<std::filesystem::perms>(c.installed));
        }
        writeBytes(published + "/" + c.path, c.path);
        std::filesystem::permissions(fsPath(published + "/" + c.path),
                                     static_cast<std::filesystem::perms>(c.published));
        auto entry = fileEntry(c.path, c.path);
        if (c.published & 0111) entry["mode"] = c.published;  // as the hub lists it
        files.push_back(entry);
        hub.on(std::string("/downloads/desktop/") + c.path, {200, c.path});
    }
    const std::string zip = zipOf(published);
    hub.on("/p.zip", {200, zip});
    const struct {
        const char* name;
        json::Value desktop;
    } routes[] = {
        {"manifest", {{"version", "1.0.2"}, {"build", 3}, {"files", files}}},
        {"package",
         {{"version", "1.0.2"},
          {"build", 3},
          {"size", static_cast<std::int64_t>(zip.size())},
          {"sha256", sha256Hex(zip)},
          {"url", "/p.zip"}}},
    };
    testing::ScopedUmask mask(077);
    for (const auto& route : routes) {
        publish(route.desktop);
        Updater u = updater();
        auto r = u.apply(ctx);
        ASSERT_TRUE(r.has_value()) << route.name << ": " << r.error().message();
        const auto stages = stagingFolders();
        ASSERT_EQ(stages.size(), 1u) << route.name;
        for (const auto& c : cases) {
            const std::string staged = stages[0] + "/" + c.path;
            EXPECT_EQ(readBytes(staged), c.path) << route.name;
            EXPECT_EQ(permsOf(staged), c.staged) << route.name << ": " << c.path;
        }
        clearStaged();
    }
}

// A staged file is made in place of whatever stands at its name, never
// through a symbolic link put there: the file the link points at stays.
TEST_F(UpdaterTest, StagingNeverWritesThroughASymbolicLink) {
    const std::string victim = temp.file("victim.txt");
    writeBytes(victim, "untouched");
    const unsigned victimPerms = permsOf(victim);
    const std::string stage = temp.file("stage");
    std::filesystem::create_directories(fsPath(stage));
    hub.on("/a.dll", {200, "payload"});
    std::filesystem::create_symlink(fsPath(victim), fsPath(stage + "/a.dll.part"));
    auto fetched = updater().downloadFile(ctx, hub.url() + "/a.dll", stage + "/a.dll", 0, 0755);
    ASSERT_FALSE(fetched.has_value());
    EXPECT_TRUE(startsWith(fetched.error().message(), "open " + stage + "/a.dll.part: ")) << fetched.error().message();

    writeBytes(temp.file("pkg.zip"), rawZip({{"b.dll", "payload"}}));
    std::filesystem::create_symlink(fsPath(victim), fsPath(stage + "/b.dll"));
    auto extracted = extractZip(temp.file("pkg.zip"), stage, plainFile);
    ASSERT_FALSE(extracted.has_value());
    EXPECT_TRUE(startsWith(extracted.error().message(), "open " + stage + "/b.dll: ")) << extracted.error().message();

    EXPECT_EQ(readBytes(victim), "untouched");
    EXPECT_EQ(permsOf(victim), victimPerms);
}
#endif

TEST_F(UpdaterTest, DownloadDeltaRefusesUnsafePaths) {
    const std::string stage = temp.file("stage");
    std::filesystem::create_directories(fsPath(stage));
    Updater u = updater();
    for (const char* bad : {"../evil.dll", "/abs.dll", "C:\\x.dll", "a\\..\\..\\b.dll"}) {
        auto r = u.downloadDelta(ctx, stage, {proto::ReleaseFile{.Path = bad, .Size = 1, .SHA256 = "00"}});
        ASSERT_FALSE(r.has_value()) << bad;
        EXPECT_EQ(r.error().message(), "更新文件路径不安全: " + quoteGo(bad));
    }
    EXPECT_TRUE(hub.paths().empty());  // nothing was even requested
    EXPECT_TRUE(std::filesystem::is_empty(fsPath(stage)));
    EXPECT_FALSE(std::filesystem::exists(fsPath(temp.file("evil.dll"))));
}

TEST_F(UpdaterTest, DownloadFileStreamsIntoPlaceAndLeavesNoPart) {
    const std::string big(3 << 20, 'q');
    hub.on("/big", {200, big, -1});
    Updater u = updater();
    const std::string dest = temp.file("big.bin");
    writeBytes(dest, "previous");
    auto got = u.downloadFile(ctx, hub.url() + "/big", dest);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(got->bytes, static_cast<std::int64_t>(big.size()));
    EXPECT_EQ(got->sha256, sha256Hex(big));
    EXPECT_EQ(readBytes(dest), big);
    EXPECT_FALSE(std::filesystem::exists(fsPath(dest + ".part")));

    // Over the limit: the earlier file stays and no part is left.
    auto refused = u.downloadFile(ctx, hub.url() + "/big", temp.file("small.bin"), 1000);
    ASSERT_FALSE(refused.has_value());
    EXPECT_FALSE(std::filesystem::exists(fsPath(temp.file("small.bin"))));
    EXPECT_FALSE(std::filesystem::exists(fsPath(temp.file("small.bin.part"))));
}

TEST_F(UpdaterTest, FullPackageIsVerifiedAndUnpackedSafely) {
    const std::string zip = rawZip({{"wendaro.exe", "new program"},
                                    {"../evil.dll", "evil"},
                                    {"C:\\x.dll", "evil"},
                                    {"config.json", "{\"token\":\"theirs\"}"},
                                    {"sub/", ""},
                                    {"sub/b.dll", "b"},
                                    {"a.dll", "a"}},
                                   true);
    const json::Value desktop = {{"version", "1.0.2"},
                                 {"build", 3},
                                 {"size", static_cast<std::int64_t>(zip.size())},
                                 {"sha256", toUpperHex(sha256Hex(zip))},
                                 {"url", "/downloads/packages/full.zip"}};
    publish(desktop);
    hub.on("/downloads/packages/full.zip", {200, zip});
    const auto before = snapshotTree(install);
    Updater u = updater();
    auto r = u.apply(ctx);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_FALSE(r->Incremental);
    EXPECT_EQ(r->DownloadedFiles, 1);
    EXPECT_EQ(r->DownloadedBytes, static_cast<std::int64_t>(zip.size()));
    EXPECT_EQ(r->Message, "已完成全量下载，软件将在数秒内自动重启升级");
    EXPECT_EQ(snapshotTree(install), before);
    EXPECT_FALSE(std::filesystem::exists(fsPath(temp.file("evil.dll"))));
    EXPECT_FALSE(std::filesystem::exists(fsPath(tmp + "/evil.dll")));

    const auto stages = stagingFolders();
    ASSERT_EQ(stages.size(), 1u);
    // The package itself is gone; config.json is staged but never copied.
    EXPECT_EQ(stagedFiles(stages[0]), (std::map<std::string, std::string>{{"a.dll", "a"},
                                                                          {"config.json", "{\"token\":\"theirs\"}"},
                                                                          {"sub/b.dll", "b"},
                                                                          {"wendaro.exe", "new program"}}));
    // The script's list is sorted.
    const bool ps = platform::UpdateScriptShell() == platform::ScriptShell::powershell;
    const std::string list = ps ? "$files = @('a.dll','config.json','sub/b.dll','wendaro.exe')"
                                : "for rel in 'a.dll' 'config.json' 'sub/b.dll' 'wendaro.exe'; do";
    EXPECT_NE(scriptText.find(list), std::string::npos) << scriptText;
}

TEST_F(UpdaterTest, FullPackageFailures) {
    const std::string zip = rawZip({{"wendaro.exe", "new program"}});
    struct Case {
        const char* name;
        json::Value desktop;
        ReleaseServer::Reply package;
        std::string message;
    } cases[] = {
        {"no url", {{"version", "1.0.2"}, {"size", 10}, {"sha256", sha256Hex(zip)}}, {200, zip},
         "服务端未提供全量安装包下载地址"},
        {"no digest", {{"version", "1.0.2"}, {"url", "/p.zip"}}, {200, zip},
         "全量安装包校验失败（期望 ，实际 " + sha256Hex(zip) + "）"},
        {"wrong digest", {{"version", "1.0.2"}, {"url", "/p.zip"}, {"sha256", sha256Hex("x")}}, {200, zip},
         "全量安装包校验失败（期望 " + sha256Hex("x") + "，实际 " + sha256Hex(zip) + "）"},
        {"over its size", {{"version", "1.0.2"}, {"url", "/p.zip"}, {"size", 5}, {"sha256", sha256Hex(zip)}},
         {200, zip}, "下载全量安装包失败: 文件大小超出清单声明的 5 字节"},
        {"not a zip", {{"version", "1.0.2"}, {"url", "/p.zip"}, {"sha256", sha256Hex("not a zip")}},
         {200, "not a zip"}, "解压安装包失败: zip: not a valid zip file"},
        {"http error", {{"version", "1.0.2"}, {"url", "/p.zip"}, {"sha256", sha256Hex(zip)}}, {500, ""},
         "下载全量安装包失败: HTTP 500"},
    };
    for (const auto& c : cases) {
        publish(c.desktop);
        hub.on("/p.zip", c.package);
        Updater u = updater();
        auto r = u.apply(ctx);
        ASSERT_FALSE(r.has_value()) << c.name;
        EXPECT_EQ(r.error().message(), c.message) << c.name;
        EXPECT_TRUE(scripts.empty()) << c.name;
        expectNothingStaged();
    }
}

TEST_F(UpdaterTest, ScriptThatCannotStartIsRemovedWithTheStaging) {
    publish(release());
    serveFiles();
    Updater u = updater();
    u.startScript = [](const std::string&) -> Status { return fail(ErrorKind::notFound, "no shell"); };
    auto r = u.apply(ctx);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "启动更新脚本失败: no shell");
    expectNothingStaged();
}

// ------------------------------------------------------------ files

TEST(UpdateFiles, HashesAndPaths) {
    TempDir dir;
    writeBytes(dir.file("lib/x.dll"), "abc");
    EXPECT_EQ(*fileSHA256(dir.file("lib/x.dll")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(*hashLocalFile(dir.str(), "lib/x.dll"), sha256Hex("abc"));
    EXPECT_EQ(hashLocalFile(dir.str(), "../x.dll").error().message(), "非法路径");
    EXPECT_TRUE(hashLocalFile(dir.str(), "missing.dll").error().is(ErrorKind::notFound));
}

TEST(UpdateFiles, ExtractZipReadsTheProgramsOwnArchives) {
    TempDir dir;
    writeBytes(dir.file("src/a.txt"), std::string(300000, 'a'));
    writeBytes(dir.file("src/deep/b.bin"), "b");
    writeBytes(dir.file("pkg.zip"), zipOf(dir.file("src")));
    auto names = extractZip(dir.file("pkg.zip"), dir.file("out"), plainFile);
    ASSERT_TRUE(names.has_value()) << names.error().message();
    EXPECT_EQ(*names, (std::vector<std::string>{"a.txt", "deep/b.bin"}));
    EXPECT_EQ(snapshotTree(dir.file("out")), snapshotTree(dir.file("src")));
}

TEST(UpdateFiles, ExtractZipRefusesCorruptEntries) {
    TempDir dir;
    std::string zip = rawZip({{"a.dll", "hello world"}});
    zip[30 + 5 + 2] ^= 1;  // one byte of the stored data: the CRC no longer matches
    writeBytes(dir.file("bad.zip"), zip);
    auto r = extractZip(dir.file("bad.zip"), dir.file("out"), plainFile);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "a.dll: zip: checksum error");
}

#ifndef _WIN32
// The chooser sees each entry's clean name with the mode its archive keeps
// (none from an archive not made on Unix), and the file gets its answer.
TEST(UpdateFiles, ExtractZipCreatesEachFileWithTheModeChosenForIt) {
    TempDir dir;
    writeBytes(dir.file("src/tool"), "t");
    writeBytes(dir.file("src/deep/data"), "d");
    std::filesystem::permissions(fsPath(dir.file("src/tool")), static_cast<std::filesystem::perms>(0751));
    std::filesystem::permissions(fsPath(dir.file("src/deep/data")), static_cast<std::filesystem::perms>(0640));
    writeBytes(dir.file("unix.zip"), zipOf(dir.file("src")));
    writeBytes(dir.file("dos.zip"), rawZip({{"a.dll", "a"}}));

    std::map<std::string, std::int64_t> seen;
    const auto choose = [&](const std::string& rel, std::int64_t archivedMode) {
        seen[rel] = archivedMode;
        return rel == "tool" ? 0700u : 0604u;
    };
    ASSERT_TRUE(extractZip(dir.file("unix.zip"), dir.file("out"), choose));
    EXPECT_EQ(seen, (std::map<std::string, std::int64_t>{{"deep/data", 0640}, {"tool", 0751}}));
    EXPECT_EQ(permsOf(dir.file("out/tool")), 0700u);
    EXPECT_EQ(permsOf(dir.file("out/deep/data")), 0604u);

    seen.clear();
    ASSERT_TRUE(extractZip(dir.file("dos.zip"), dir.file("out"), choose));
    EXPECT_EQ(seen, (std::map<std::string, std::int64_t>{{"a.dll", 0}}));
    EXPECT_EQ(permsOf(dir.file("out/a.dll")), 0604u);
}
#endif

TEST(UpdateFiles, PrivateFoldersAreNewWithRandomNames) {
    TempDir dir;
    std::set<std::string> made;
    for (int i = 0; i < 20; ++i) {
        auto folder = platform::MakePrivateDir(dir.str(), kStagingPrefix);
        ASSERT_TRUE(folder.has_value()) << folder.error().message();
        EXPECT_EQ(fsPath(*folder).parent_path(), dir.path());
        EXPECT_TRUE(startsWith(utf8Path(fsPath(*folder).filename()), "VelkaroUpdate_")) << *folder;
        EXPECT_TRUE(std::filesystem::is_empty(fsPath(*folder)));
#ifndef _WIN32
        EXPECT_EQ(permsOf(*folder), 0700u);
#endif
        made.insert(*folder);
    }
    EXPECT_EQ(made.size(), 20u);
    auto missing = platform::MakePrivateDir(dir.file("nowhere"), kStagingPrefix);
    ASSERT_FALSE(missing.has_value());
    EXPECT_TRUE(startsWith(missing.error().message(), "mkdir " + dir.file("nowhere"))) << missing.error().message();
}

#ifndef _WIN32
// The staging folder goes only where no other user can change anything:
// the data folder when it is this user's and closed to others' writes, else
// the runtime folder on the same terms, else nowhere.
TEST(UpdateFiles, StagingRootIsAFolderNoOtherUserCanChange) {
    TempDir dir;
    const auto folder = [&](const std::string& name, unsigned mode) {
        const std::string path = dir.file(name);
        std::filesystem::create_directories(fsPath(path));
        std::filesystem::permissions(fsPath(path), static_cast<std::filesystem::perms>(mode));
        return path;
    };
    const std::string own = folder("own", 0700), readable = folder("readable", 0755),
                      groupWritable = folder("group", 0770), shared = folder("shared", 01777),
                      runtime = folder("runtime", 0700), openRuntime = folder("open-runtime", 0777);
    std::string others;  // a folder of another user, where this test can make one
    if (::geteuid() == 0) {
        others = folder("others", 0700);
        ASSERT_EQ(::chown(others.c_str(), 65534, 65534), 0);
    }
    const std::string unavailable = "没有只属于本用户的文件夹可存放更新文件（";
    struct Case {
        std::string dataDir;
        std::optional<std::string> runtimeDir;
        std::string root;  // empty: refused
    } cases[] = {
        {own, runtime, own},
        {readable, std::nullopt, readable},
        {groupWritable, runtime, runtime},
        {shared, runtime, runtime},
        {dir.file("missing"), runtime, runtime},
        {"", runtime, runtime},
        {shared, openRuntime, ""},
        {shared, std::nullopt, ""},
        {others, runtime, runtime},
    };
    {
        // A relative data folder comes back absolute, for the script.
        const auto cwd = std::filesystem::current_path();
        std::filesystem::current_path(dir.path());
        auto root = platform::UpdateStagingRoot("own");
        std::filesystem::current_path(cwd);
        ASSERT_TRUE(root.has_value()) << root.error().message();
        EXPECT_TRUE(fsPath(*root).is_absolute()) << *root;
        EXPECT_TRUE(std::filesystem::equivalent(fsPath(*root), fsPath(own))) << *root;
    }
    for (const auto& c : cases) {
        testing::ScopedEnv env("XDG_RUNTIME_DIR", c.runtimeDir);
        auto root = platform::UpdateStagingRoot(c.dataDir);
        if (c.root.empty()) {
            ASSERT_FALSE(root.has_value()) << c.dataDir;
            EXPECT_TRUE(startsWith(root.error().message(), unavailable + c.dataDir + " ")) << root.error().message();
        } else {
            ASSERT_TRUE(root.has_value()) << c.dataDir << ": " << root.error().message();
            EXPECT_EQ(*root, c.root) << c.dataDir;
        }
    }
}
#endif

TEST(UpdateFiles, FindRestartExe) {
    TempDir dir;
    const std::string install = dir.file("app/bin");
    std::filesystem::create_directories(fsPath(install));
    EXPECT_EQ(findRestartExe(install), joinPath(install, "wendaro.exe"));
    writeBytes(dir.file("app/Velkaro.exe"), "x");
    EXPECT_EQ(fsPath(findRestartExe(install)), fsPath(dir.file("app/Velkaro.exe")));
    std::filesystem::create_directories(fsPath(install + "/Velkaro.exe"));  // a folder does not count
    EXPECT_EQ(fsPath(findRestartExe(install)), fsPath(dir.file("app/Velkaro.exe")));
    std::filesystem::remove(fsPath(install + "/Velkaro.exe"));
    writeBytes(install + "/Velkaro.exe", "x");
    EXPECT_EQ(findRestartExe(install), joinPath(install, "Velkaro.exe"));
}

TEST(UpdateFiles, ScriptFileHasTheBOMAndIsOwnerOnly) {
    TempDir dir;
    const std::string path = dir.file("s.ps1"), shell = dir.file("s.sh");
    ASSERT_TRUE(writeScriptFile(path, "line\n"));
    EXPECT_EQ(readBytes(path), "\xEF\xBB\xBFline\n");
    // sh would take the mark for part of a command name.
    ASSERT_TRUE(writeScriptFile(shell, "other\n", false));
    EXPECT_EQ(readBytes(shell), "other\n");
#ifndef _WIN32
    EXPECT_EQ(permsOf(path), 0600u);
    EXPECT_EQ(permsOf(shell), 0600u);
#endif
    // A script is always a new file: whatever stands at its name stays.
    ASSERT_FALSE(writeScriptFile(path, "replaced\n"));
    EXPECT_EQ(readBytes(path), "\xEF\xBB\xBFline\n");
}

}  // namespace
}  // namespace wendaro::update
