// Moving a finished file onto the empty file that holds its name, creating
// files that must be new, and reading files from given offsets.
#include "core/files.h"

#include <gtest/gtest.h>

#include <filesystem>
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

// A new file, whatever the umask, and never in place of anything that stands
// at its name: a file stays as it was, a link is not followed.
TEST(OutFileCreateNew, MakesOnlyNewFiles) {
    testing::TempDir dir;
    const std::string fresh = dir.file("fresh"), existing = dir.file("existing"), target = dir.file("target");
    std::ofstream(fsPath(existing)) << "kept";
    std::ofstream(fsPath(target)) << "target";
    {
        auto out = OutFile::createNew(fresh, 0640);
        ASSERT_TRUE(out) << out.error().message();
        ASSERT_TRUE(out->write("new"));
        ASSERT_TRUE(out->close());
    }
    EXPECT_EQ(readFile(fresh).value(), "new");
    auto again = OutFile::createNew(existing, 0600);
    ASSERT_FALSE(again);
    EXPECT_TRUE(again.error().is(ErrorKind::exists)) << again.error().message();
    EXPECT_EQ(readFile(existing).value(), "kept");
#ifndef _WIN32
    EXPECT_EQ(std::filesystem::status(fsPath(fresh)).permissions() & std::filesystem::perms::all,
              static_cast<std::filesystem::perms>(0640));
    const std::string link = dir.file("link");
    std::filesystem::create_symlink(fsPath(target), fsPath(link));
    EXPECT_FALSE(OutFile::createNew(link, 0600));
    EXPECT_EQ(readFile(target).value(), "target");
    // Nor does a link to a missing file make that file.
    const std::string dangling = dir.file("dangling");
    std::filesystem::create_symlink(fsPath(dir.file("made-elsewhere")), fsPath(dangling));
    EXPECT_FALSE(OutFile::createNew(dangling, 0600));
    EXPECT_FALSE(std::filesystem::exists(fsPath(dir.file("made-elsewhere"))));
#endif
}

// Reads from offsets of a regular file, which is all openRegular opens.
TEST(InFile, ReadsFromAnyOffsetOfARegularFile) {
    testing::TempDir dir;
    const std::string path = dir.file("data.bin");
    std::string data(300000, '\0');
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
    std::ofstream(fsPath(path), std::ios::binary) << data;
    auto f = InFile::openRegular(path);
    ASSERT_TRUE(f) << f.error().message();
    EXPECT_EQ(f->size().value(), data.size());
    struct Case {
        std::int64_t offset;
        std::size_t want;
        std::size_t got;
    } cases[] = {
        {0, 10, 10},
        {123456, 100000, 100000},
        {299990, 100, 10},  // fewer only at the end of the file
        {300000, 10, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.offset);
        ASSERT_TRUE(f->seek(c.offset));
        std::string buf(c.want, '\0');
        auto n = f->readFull(buf.data(), buf.size());
        ASSERT_TRUE(n) << n.error().message();
        ASSERT_EQ(*n, c.got);
        EXPECT_EQ(buf.substr(0, *n), data.substr(static_cast<std::size_t>(c.offset), c.got));
    }
    auto negative = f->seek(-1);
    ASSERT_FALSE(negative);
    EXPECT_EQ(negative.error().message(), "seek: invalid argument");

    // A folder is refused: POSIX opens it and finds it is not a regular
    // file, Windows refuses to open it at all.
    auto folder = InFile::openRegular(dir.str());
    ASSERT_FALSE(folder);
    EXPECT_TRUE(folder.error() == Error(ErrorKind::invalidInput, "open " + dir.str() + ": not a regular file") ||
                folder.error().is(ErrorKind::permission))
        << folder.error().message();
    auto missing = InFile::openRegular(dir.file("missing"));
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().is(ErrorKind::notFound)) << missing.error().message();
    EXPECT_EQ(missing.error().message().rfind("open " + dir.file("missing") + ": ", 0), 0u);
}

}  // namespace
}  // namespace wendaro
