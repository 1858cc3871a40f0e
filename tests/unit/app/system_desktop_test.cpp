// The desktop the program makes at start-up answers the Apollo check from
// the search path and the install folders (the node only asks the desktop).
#ifndef _WIN32

#include <gtest/gtest.h>

#include <fstream>

#include "platform/desktop.h"
#include "test_support.h"

namespace wendaro::app {
namespace {

namespace fs = std::filesystem;
using wendaro::testing::ScopedEnv;

TEST(SystemDesktop, ApolloFolderThatIsADirectoryDoesNotCount) {
    testing::TempDir dir;
    fs::create_directories(dir.path() / "Apollo" / "apollo.exe");
    ScopedEnv path("PATH", dir.str().c_str());
    ScopedEnv programFiles("ProgramFiles", dir.str().c_str());
    auto desktop = platform::NewDesktop();
    ASSERT_TRUE(desktop) << desktop.error().message();
    EXPECT_FALSE((*desktop)->ApolloInstalled());
    std::ofstream(dir.path() / "Apollo" / "sunshine.exe") << "";
    EXPECT_TRUE((*desktop)->ApolloInstalled());
}

}  // namespace
}  // namespace wendaro::app

#endif
