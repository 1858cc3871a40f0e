// The backend chooser and the checks every backend shares.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <vector>

#include "core/files.h"
#include "fake_system.h"
#include "platform/apollo.h"
#include "platform/desktop.h"
#include "platform/system.h"
#include "test_support.h"

#ifdef _WIN32
#include "platform/win32/desktop.h"
#else
#include "platform/headless/desktop.h"
#endif

namespace wendaro::platform {
namespace {

#ifdef _WIN32
constexpr std::string_view kNative = "win32";
constexpr std::string_view kForeign[] = {"headless", "x11"};
using NativeDesktop = win32::Win32Desktop;
#else
constexpr std::string_view kNative = "headless";
constexpr std::string_view kForeign[] = {"win32"};
using NativeDesktop = headless::HeadlessDesktop;
#endif

// Leaves the environment naming no display and forcing no backend, so
// that the choice does not depend on the session the tests run in.
void clearDesktopEnvironment(testing::FakeSystem& system) {
    system.env["DISPLAY"] = std::nullopt;
    system.env["WENDARO_DESKTOP"] = std::nullopt;
}

TEST(NewDesktop, ChoosesTheBackendOfThisBuild) {
    testing::FakeSystem system;
    clearDesktopEnvironment(system);
    for (std::string_view asked : {std::string_view(""), kNative}) {
        auto desktop = NewDesktop(system, asked);
        ASSERT_TRUE(desktop) << desktop.error().message();
        // The native backend provides every part, all of one object.
        auto* native = dynamic_cast<NativeDesktop*>(desktop->clipboard.get());
        ASSERT_NE(native, nullptr) << "asked for \"" << asked << "\"";
        EXPECT_EQ(dynamic_cast<NativeDesktop*>(desktop->screen.get()), native);
        EXPECT_EQ(dynamic_cast<NativeDesktop*>(desktop->input.get()), native);
        EXPECT_EQ(dynamic_cast<NativeDesktop*>(desktop->loop.get()), native);
    }
    // The environment forces one when the caller does not.
    system.env["WENDARO_DESKTOP"] = std::string(kNative);
    auto forced = NewDesktop(system);
    ASSERT_TRUE(forced) << forced.error().message();
    EXPECT_NE(dynamic_cast<NativeDesktop*>(forced->clipboard.get()), nullptr);
}

TEST(NewDesktop, RefusesBackendsItDoesNotHold) {
    struct Case {
        std::string asked;
        std::string message;
    };
    std::vector<Case> cases{{"wayland", "unknown desktop backend \"wayland\""}};
    for (auto foreign : kForeign)
        cases.push_back({std::string(foreign), "desktop backend \"" + std::string(foreign) + "\" is not built in"});
    testing::FakeSystem system;
    clearDesktopEnvironment(system);
    for (const auto& c : cases) {
        for (bool fromEnvironment : {false, true}) {
            system.env["WENDARO_DESKTOP"] = fromEnvironment ? std::optional(c.asked) : std::nullopt;
            auto desktop = NewDesktop(system, fromEnvironment ? "" : c.asked);
            ASSERT_FALSE(desktop) << c.asked;
            EXPECT_TRUE(desktop.error().is(ErrorKind::invalidInput)) << c.asked;
            EXPECT_EQ(desktop.error().message(), c.message);
        }
    }
}

#ifndef _WIN32
// The headless desktop is set up from the system's environment, whatever
// the process's own says.
TEST(NewDesktop, HeadlessIsSetUpFromTheSystem) {
    testing::FakeSystem system;
    clearDesktopEnvironment(system);
    system.env["WENDARO_HEADLESS_DIR"] = "/chosen/desktop";
    system.env["WENDARO_HEADLESS_SCREEN"] = "640x480";
    auto desktop = NewDesktop(system);
    ASSERT_TRUE(desktop) << desktop.error().message();
    auto* made = dynamic_cast<headless::HeadlessDesktop*>(desktop->clipboard.get());
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(made->options().dir, "/chosen/desktop");
    auto size = desktop->screen->ScreenSize();
    ASSERT_TRUE(size) << size.error().message();
    EXPECT_EQ(size->width, 640);
    EXPECT_EQ(size->height, 480);
}

// Without a display that answers, the choice is headless and a forced x11
// says why it cannot be had. A display that answers is the X11 lane's.
TEST(NewDesktop, X11NeedsADisplayThatAnswers) {
    struct Case {
        const char* name;
        std::optional<std::string> display;
        std::string forcedError;
    } cases[] = {
        {"unset", std::nullopt, "desktop backend \"x11\": no display: DISPLAY not set"},
        {"empty", "", "desktop backend \"x11\": no display: DISPLAY not set"},
        {"no server there", ":65531",
         "desktop backend \"x11\": cannot open display \":65531\": socket, pipe or stream error"},
    };
    for (const auto& c : cases) {
        testing::FakeSystem system;
    clearDesktopEnvironment(system);
        system.env["DISPLAY"] = c.display;
        auto chosen = NewDesktop(system);
        ASSERT_TRUE(chosen) << c.name << ": " << chosen.error().message();
        EXPECT_NE(dynamic_cast<headless::HeadlessDesktop*>(chosen->clipboard.get()), nullptr) << c.name;
        auto forced = NewDesktop(system, "x11");
        ASSERT_FALSE(forced) << c.name;
        EXPECT_EQ(forced.error().message(), c.forcedError) << c.name;
    }
}
#endif

TEST(NewSystem, DriveRootsExist) {
    auto roots = NewSystem()->DriveRoots();
    ASSERT_FALSE(roots.empty());
#ifdef _WIN32
    EXPECT_EQ(roots.front(), "C:\\");
#else
    EXPECT_EQ(roots, std::vector<std::string>{"/"});
#endif
    for (const auto& r : roots) EXPECT_TRUE(std::filesystem::is_directory(fsPath(r))) << r;
}

TEST(Apollo, FoundOnTheSearchPathOrInItsFolders) {
    wendaro::testing::TempDir tmp;
    auto place = [&](const std::string& rel) {
        std::filesystem::path p = tmp.path() / fsPath(rel);
        std::filesystem::create_directories(p.parent_path());
        std::ofstream(p) << "x";
        return utf8Path(tmp.path() / fsPath(rel.substr(0, rel.find('/'))));
    };
    const std::string x86 = place("x86/Apollo/sunshine.exe");
    const std::string apollo = place("pf/Apollo/apollo.exe");
    const std::string local = place("local/Programs/Apollo/sunshine.exe");
    const std::string wrongName = place("wrong/Apollo/sunshine");
    std::filesystem::create_directories(tmp.path() / "dir" / "Apollo" / "sunshine.exe");
    const std::string directory = utf8Path(tmp.path() / "dir");

    struct Case {
        const char* name;
        std::string onPath;  // what lookPath finds for the program
        std::map<std::string, std::string> env;
        bool want;
    };
    const Case cases[] = {
        {"nothing", "", {}, false},
        {"on the search path", "/usr/bin/sunshine", {}, true},
        {"Program Files (x86)", "", {{"ProgramFiles(x86)", x86}}, true},
        {"apollo.exe in Program Files", "", {{"ProgramFiles", apollo}}, true},
        {"per-user install", "", {{"LOCALAPPDATA", local}}, true},
        {"any layout under any folder", "", {{"ProgramFiles", local}}, true},
        {"another file name", "", {{"ProgramFiles", wrongName}}, false},
        {"a folder of that name", "", {{"ProgramFiles", directory}}, false},
        {"later variable", "", {{"ProgramFiles", directory}, {"LOCALAPPDATA", local}}, true},
    };
    for (const auto& c : cases) {
        std::vector<std::string> looked;
        auto lookPath = [&](const std::string& program) {
            looked.push_back(program);
            return c.onPath;
        };
        auto getenv = [&](const std::string& name) {
            auto it = c.env.find(name);
            return it == c.env.end() ? std::string() : it->second;
        };
        EXPECT_EQ(ApolloInstalledWith("sunshine", lookPath, getenv), c.want) << c.name;
        EXPECT_EQ(looked, std::vector<std::string>{"sunshine"}) << c.name;
    }
}

}  // namespace
}  // namespace wendaro::platform
