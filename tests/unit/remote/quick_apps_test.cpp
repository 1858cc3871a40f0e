#include "remote/quick_apps.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "core/files.h"
#include "test_support.h"

namespace wendaro::remote {
namespace {

namespace fs = std::filesystem;

class QuickAppStoreTest : public ::testing::Test {
protected:
    QuickAppStoreTest() {
        auto file = OutFile::open(dir.file("log.txt"), OutFile::Mode::append);
        EXPECT_TRUE(file);
        logger = std::make_shared<Logger>(std::move(*file));
    }
    std::string path() const { return dir.file("quick_apps.json"); }
    std::string fileText() const {
        auto text = readFile(path());
        return text ? *text : "<" + text.error().message() + ">";
    }
    std::string logText() const {
        auto text = readFile(dir.file("log.txt"));
        return text ? *text : "";
    }
    void writeFile(const std::string& text) { std::ofstream(fsPath(path()), std::ios::binary) << text; }
    // A directory in the file's place: reads and atomic replacements fail.
    void blockFile() {
        fs::remove(fsPath(path()));
        fs::create_directory(fsPath(path()));
    }
    std::vector<std::string> ids(const QuickAppStore& s) const {
        std::vector<std::string> out;
        for (const auto& a : s.List()) out.push_back(a.id);
        return out;
    }

    testing::TempDir dir;
    LoggerPtr logger;
};

const std::vector<std::string> kSeededIDs = {"app-desktop", "app-explorer",   "app-taskmgr",
                                             "app-cmd",     "app-powershell", "app-edge"};

TEST_F(QuickAppStoreTest, FirstStartSeedsAndWritesTheCatalogue) {
    auto s = QuickAppStore::NewQuickAppStore(dir.str(), logger);
    EXPECT_EQ(s->path(), path());
    EXPECT_EQ(ids(*s), kSeededIDs);
    EXPECT_EQ(s->List(), seededQuickApps());
    const std::string want = R"([
  {
    "id": "app-desktop",
    "name": "打开远端桌面",
    "icon": "🖥️",
    "target": "__desktop__",
    "args": null
  },
  {
    "id": "app-explorer",
    "name": "资源管理器",
    "icon": "📁",
    "target": "explorer.exe",
    "args": null
  },
  {
    "id": "app-taskmgr",
    "name": "任务管理器",
    "icon": "⚙️",
    "target": "taskmgr.exe",
    "args": null
  },
  {
    "id": "app-cmd",
    "name": "CMD 命令行",
    "icon": "⌨️",
    "target": "cmd.exe",
    "args": null
  },
  {
    "id": "app-powershell",
    "name": "PowerShell",
    "icon": "💠",
    "target": "powershell.exe",
    "args": null
  },
  {
    "id": "app-edge",
    "name": "Edge 浏览器",
    "icon": "🌐",
    "target": "msedge.exe",
    "args": null
  }
])";
    EXPECT_EQ(fileText(), want);
    EXPECT_EQ(seededQuickApps()[0].icon, "\xF0\x9F\x96\xA5\xEF\xB8\x8F");  // U+1F5A5 U+FE0F
    EXPECT_EQ(logText(), "");
    // A second start reads what the first wrote.
    auto again = QuickAppStore::NewQuickAppStore(dir.str(), logger);
    EXPECT_EQ(again->List(), seededQuickApps());
}

TEST_F(QuickAppStoreTest, BlankFileIsAnEmptyCatalogue) {
    for (const char* text : {"", " \n\t "}) {
        writeFile(text);
        auto s = QuickAppStore::NewQuickAppStore(dir.str(), logger);
        EXPECT_TRUE(s->List().empty());
        EXPECT_EQ(fileText(), text);
    }
    EXPECT_EQ(logText(), "");
}

TEST_F(QuickAppStoreTest, CorruptFileIsLoggedAndNeitherSeededNorWritten) {
    writeFile("[{\"id\":\"a\",\"name\":\"A\",\"target\":\"x\"}, {broken");
    auto s = QuickAppStore::NewQuickAppStore(dir.str(), logger);
    EXPECT_TRUE(s->List().empty());
    EXPECT_EQ(fileText(), "[{\"id\":\"a\",\"name\":\"A\",\"target\":\"x\"}, {broken");
    EXPECT_NE(logText().find("read quick_apps.json: "), std::string::npos) << logText();

    // Entries before a bad one are kept.
    writeFile(R"([{"id":"a","name":"A","target":"x","args":["1"]},{"id":7}])");
    auto partial = QuickAppStore::NewQuickAppStore(dir.str(), logger);
    ASSERT_EQ(partial->List().size(), 1u);
    EXPECT_EQ(partial->List()[0].args, std::vector<std::string>{"1"});
}

TEST_F(QuickAppStoreTest, UnreadableFileSeedsMemoryOnly) {
    blockFile();
    auto s = QuickAppStore::NewQuickAppStore(dir.str(), logger);
    EXPECT_EQ(ids(*s), kSeededIDs);
    EXPECT_TRUE(fs::is_directory(fsPath(path())));
    EXPECT_NE(logText().find("read quick_apps.json: "), std::string::npos) << logText();
}

TEST_F(QuickAppStoreTest, SeedingWriteFailureIsLogged) {
    // The data directory cannot be created: a file stands in its place.
    std::ofstream(fsPath(dir.file("data"))) << "x";
    auto s = QuickAppStore::NewQuickAppStore(dir.file("data"), logger);
    EXPECT_EQ(ids(*s), kSeededIDs);
    EXPECT_NE(logText().find("write quick_apps.json: "), std::string::npos) << logText();
}

TEST_F(QuickAppStoreTest, SaveTrimsReplacesInPlaceAndAppends) {
    auto s = QuickAppStore::NewQuickAppStore(dir.str(), logger);
    auto replaced = s->Save(QuickApp{" app-cmd ", " Shell ", " 💻 ", " cmd.exe ", std::nullopt});
    ASSERT_TRUE(replaced.status) << replaced.status.error().message();
    EXPECT_EQ(replaced.app, (QuickApp{"app-cmd", "Shell", " 💻 ", "cmd.exe", std::vector<std::string>{}}));
    EXPECT_EQ(ids(*s), kSeededIDs);  // in place
    EXPECT_EQ(s->Get("app-cmd"), replaced.app);
    EXPECT_FALSE(s->Get(" app-cmd"));  // ids compare exactly

    auto added = s->Save(QuickApp{"", "Notes", "", "notepad.exe", std::vector<std::string>{"a.txt"}});
    ASSERT_TRUE(added.status);
    EXPECT_TRUE(std::regex_match(added.app.id, std::regex("app-[0-9]+-[0-9]{4}"))) << added.app.id;
    EXPECT_EQ(s->List().back(), added.app);

    // The file holds the stored list: seeded entries keep null, saved ones a list.
    auto reloaded = QuickAppStore::NewQuickAppStore(dir.str(), logger);
    EXPECT_EQ(reloaded->List(), s->List());
    EXPECT_NE(fileText().find("\"args\": []"), std::string::npos);
    EXPECT_NE(fileText().find("\"args\": null"), std::string::npos);
}

TEST_F(QuickAppStoreTest, SaveRefusesBlankNameOrTarget) {
    auto s = QuickAppStore::NewQuickAppStore(dir.str(), logger);
    const std::string before = fileText();
    auto noName = s->Save(QuickApp{"app-cmd", " ", "", "cmd.exe", std::nullopt});
    ASSERT_FALSE(noName.status);
    EXPECT_EQ(noName.status.error().message(), "快捷应用名称不能为空");
    auto noTarget = s->Save(QuickApp{"app-cmd", "x", "", "\t", std::nullopt});
    ASSERT_FALSE(noTarget.status);
    EXPECT_EQ(noTarget.status.error().message(), "启动目标不能为空");
    EXPECT_EQ(s->List(), seededQuickApps());
    EXPECT_EQ(fileText(), before);
}

TEST_F(QuickAppStoreTest, DeleteKeepsTheOrder) {
    auto s = QuickAppStore::NewQuickAppStore(dir.str(), logger);
    ASSERT_TRUE(s->Delete("app-taskmgr"));
    const std::vector<std::string> rest = {"app-desktop", "app-explorer", "app-cmd", "app-powershell", "app-edge"};
    EXPECT_EQ(ids(*s), rest);
    EXPECT_EQ(ids(*QuickAppStore::NewQuickAppStore(dir.str(), logger)), rest);
    auto missing = s->Delete("app-taskmgr");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "快捷应用不存在: app-taskmgr");
}

TEST_F(QuickAppStoreTest, WriteFailuresReportTheErrorAndKeepTheChange) {
    auto s = QuickAppStore::NewQuickAppStore(dir.str(), logger);
    blockFile();
    auto saved = s->Save(QuickApp{"", "New", "", "x", std::nullopt});
    ASSERT_FALSE(saved.status);
    EXPECT_TRUE(saved.status.error().message().starts_with("保存快捷应用失败: ")) << saved.status.error().message();
    EXPECT_FALSE(saved.app.id.empty());
    EXPECT_EQ(s->Get(saved.app.id), saved.app);

    auto deleted = s->Delete("app-edge");
    ASSERT_FALSE(deleted);
    EXPECT_TRUE(deleted.error().message().starts_with("删除快捷应用失败: ")) << deleted.error().message();
    EXPECT_FALSE(s->Get("app-edge"));
}

}  // namespace
}  // namespace wendaro::remote
