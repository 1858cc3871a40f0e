// Moving a finished file onto the empty file that holds its name.
#include "core/files.h"

#include <gtest/gtest.h>

#include <fstream>
#include <vector>

#include "test_support.h"

namespace wendaro {
namespace {

using testing::listNames;

TEST(ReplacePlaceholder, LeavesOnlyTheFinishedFileUnderTheName) {
    struct Case {
        const char* what;
        bool placeholder;  // the empty file holding the name is there
        bool finished;     // the finished file is there
        bool ok;
        std::vector<std::string> after;
    } cases[] = {
        {"onto its placeholder", true, true, true, {"a.bin"}},
        {"placeholder removed meanwhile", false, true, true, {"a.bin"}},
        {"nothing to move", true, false, false, {"a.bin"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        testing::TempDir dir;
        std::string path = dir.file("a.bin"), part = dir.file("a.bin.part.1");
        if (c.placeholder) std::ofstream(fsPath(path)).flush();
        if (c.finished) std::ofstream(fsPath(part)) << "received";
        auto st = replacePlaceholder(part, path);
        EXPECT_EQ(static_cast<bool>(st), c.ok) << (st ? "" : st.error().message());
        if (!st) {
            EXPECT_EQ(st.error().message().rfind("rename " + part + " " + path + ": ", 0), 0u) << st.error().message();
        }
        EXPECT_EQ(listNames(dir.str()), c.after);
        if (st) {
            EXPECT_EQ(readFile(path).value(), "received");
        }
    }
}

}  // namespace
}  // namespace wendaro
