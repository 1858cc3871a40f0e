// State files: reading what may be missing, blank or broken, atomic writes,
// and record identifiers.
#include "core/state_files.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "core/files.h"
#include "test_support.h"

namespace wendaro {
namespace {

namespace fs = std::filesystem;

struct Names {
    std::vector<std::string> list;
};
Status fromJSON(const json::Value& j, Names& names) {
    if (!j.is_array()) return fail("not an array");
    names.list.clear();
    for (const auto& e : j) {
        if (!e.is_string()) return fail("not a string");
        names.list.push_back(e.get<std::string>());
    }
    return {};
}

TEST(StateFiles, ReadCases) {
    testing::TempDir dir;
    Names names;
    names.list.push_back("keep");
    auto missing = readJSONInto(dir.file("none.json"), names);
    EXPECT_FALSE(missing.found);
    EXPECT_TRUE(missing.status);

    std::ofstream(fsPath(dir.file("blank.json"))) << "\n  ";
    auto blank = readJSONInto(dir.file("blank.json"), names);
    EXPECT_TRUE(blank.found);
    EXPECT_TRUE(blank.status);
    EXPECT_EQ(names.list, std::vector<std::string>{"keep"});

    std::ofstream(fsPath(dir.file("bad.json"))) << "[";
    auto bad = readJSONInto(dir.file("bad.json"), names);
    EXPECT_TRUE(bad.found);
    EXPECT_FALSE(bad.status);
}

TEST(StateFiles, AtomicWrite) {
    testing::TempDir dir;
    std::string path = dir.file("new/sub/state.json");
    ASSERT_TRUE(writeJSONAtomic(path, json::Value{{"a", "<b>"}}, true));
    EXPECT_EQ(readFile(path).value(), "{\n  \"a\": \"\\u003cb\\u003e\"\n}");
#ifndef _WIN32
    EXPECT_EQ(fs::status(fsPath(path)).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
#endif
    // A rename onto a directory fails: the old entry stays and no temporary file remains.
    fs::create_directory(fsPath(dir.file("isdir")));
    std::ofstream(fsPath(dir.file("isdir/x"))) << "x";
    EXPECT_FALSE(writeJSONAtomic(dir.file("isdir"), json::Value::array()));
    int count = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.path())) ++count;
    EXPECT_EQ(count, 2);  // "new" and "isdir"
}

TEST(StateFiles, NewIDShape) {
    std::string id = newID("peer");
    EXPECT_TRUE(std::regex_match(id, std::regex("peer-(0|[1-9][0-9]{0,8})-[0-9]{4}"))) << id;
}

}  // namespace
}  // namespace wendaro
