// The headless desktop: clipboard, change notices, screen and input kept in a
// directory shared by processes.
#ifndef _WIN32

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "core/files.h"
#include "core/json.h"
#include "core/strings.h"
#include "desktop/image.h"
#include "desktop/screen.h"
#include "platform/headless/clipboard_file.h"
#include "platform/headless/desktop.h"
#include "platform/headless/desktop_dir.h"
#include "test_support.h"

namespace wendaro::platform {
namespace {

using namespace std::chrono_literals;
using desktop::ContentType;
using desktop::Snapshot;
using headless::HeadlessDesktop;

// Every test gets a desktop of its own in a temporary directory that does not
// exist yet, with the default synthetic screen; a test that needs another
// screen makes a desktop of its own on the same directory.
class Headless : public ::testing::Test {
protected:
    headless::Options options(Result<ScreenDims> screen = ScreenDims{1920, 1080}, std::string image = "") const {
        return {.dir = dir, .screen = std::move(screen), .screenImage = std::move(image)};
    }

    wendaro::testing::TempDir tmp;
    std::string dir = tmp.file("desktop");
    HeadlessDesktop desk{options()};
};

// An environment of the given variables only, as OptionsFrom reads it.
auto environment(std::map<std::string, std::string> vars) {
    return [vars = std::move(vars)](const std::string& name) {
        auto it = vars.find(name);
        return it == vars.end() ? std::string() : it->second;
    };
}

// Another process on the same desktop: a forked child that runs fn and hands
// back what it returns. Fork before starting threads of one's own, so that the
// child never inherits a mutex some thread was holding.
class Child {
public:
    explicit Child(const std::function<std::string()>& fn) {
        int fds[2];
        if (::pipe(fds) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(fds[0]);
            std::string out = fn();
            std::size_t done = 0;
            while (done < out.size()) {
                ssize_t n = ::write(fds[1], out.data() + done, out.size() - done);
                if (n <= 0) ::_exit(2);
                done += static_cast<std::size_t>(n);
            }
            ::_exit(0);
        }
        ::close(fds[1]);
        fd_ = fds[0];
    }
    ~Child() {
        if (fd_ >= 0) (void)result();
    }
    // Waits for the child; what it returned, or "" when it failed.
    std::string result() {
        std::string out;
        char buf[4096];
        ssize_t n;
        while ((n = ::read(fd_, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
        ::close(fd_);
        fd_ = -1;
        int status = 0;
        ::waitpid(pid_, &status, 0);
        bool ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
        EXPECT_TRUE(ok) << "child status " << status;
        return ok ? out : "";
    }

private:
    pid_t pid_ = -1;
    int fd_ = -1;
};

desktop::RGBAImage solidImage(int w, int h, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    auto img = desktop::RGBAImage::make(w, h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            auto* p = img.at(x, y);
            p[0] = r, p[1] = g, p[2] = b, p[3] = 255;
        }
    return img;
}

// ------------------------------------------------------------ directory

TEST(HeadlessOptions, ComeFromTheEnvironment) {
    const std::string home = "/home/someone/.local/state/Velkaro/desktop";
    struct Case {
        const char* name;
        std::map<std::string, std::string> env;
        std::string dir;
        std::optional<ScreenDims> screen;  // nullopt: refused
        std::string image;
    };
    const Case cases[] = {
        {"defaults", {{"HOME", "/home/someone"}}, home, ScreenDims{1920, 1080}, ""},
        {"no home", {}, "/.local/state/Velkaro/desktop", ScreenDims{1920, 1080}, ""},
        {"everything set",
         {{"HOME", "/home/someone"},
          {"WENDARO_HEADLESS_DIR", "/tmp/d"},
          {"WENDARO_HEADLESS_SCREEN", "800x600"},
          {"WENDARO_HEADLESS_SCREEN_IMAGE", "/tmp/s.jpg"}},
         "/tmp/d", ScreenDims{800, 600}, "/tmp/s.jpg"},
        {"unusable screen", {{"HOME", "/h"}, {"WENDARO_HEADLESS_SCREEN", "800x"}}, "/h/.local/state/Velkaro/desktop",
         std::nullopt, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        headless::Options o = headless::OptionsFrom(environment(c.env));
        EXPECT_EQ(o.dir, c.dir);
        EXPECT_EQ(o.screenImage, c.image);
        if (!c.screen) {
            ASSERT_FALSE(o.screen);
            EXPECT_EQ(o.screen.error().message(), "invalid WENDARO_HEADLESS_SCREEN: 800x");
            EXPECT_TRUE(o.screen.error().is(ErrorKind::invalidInput));
            continue;
        }
        ASSERT_TRUE(o.screen);
        EXPECT_EQ(o.screen->width, c.screen->width);
        EXPECT_EQ(o.screen->height, c.screen->height);
    }
}

TEST_F(Headless, DirectoryIsCreatedOwnerOnly) {
    auto made = headless::ensureDesktopDir(dir);
    ASSERT_TRUE(made) << made.error().message();
    struct stat st {};
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    ASSERT_TRUE(writeFileAtomic(tmp.file("plain"), tmp.file("plain.tmp"), "x", false));
    auto refused = headless::ensureDesktopDir(tmp.file("plain"));
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().message().find("plain"), std::string::npos);
}

// Two desktops in one process share nothing but what their directories
// share: each has its own clipboard, pointer and screen.
TEST_F(Headless, DesktopsOfOtherDirectoriesAreIndependent) {
    HeadlessDesktop other({.dir = tmp.file("other"), .screen = ScreenDims{640, 480}});
    ASSERT_TRUE(desk.WriteText("mine"));
    ASSERT_TRUE(desk.InjectInput({.Type = "move", .X = 0, .Y = 0}));
    EXPECT_EQ(other.SequenceNumber(), 0u);
    EXPECT_EQ(other.ReadSnapshot()->Type, desktop::ContentNone);
    EXPECT_EQ(desk.ScreenSize()->width, 1920);
    EXPECT_EQ(other.ScreenSize()->width, 640);
    EXPECT_FALSE(std::filesystem::exists(tmp.file("other") + "/cursor"));
    // The same directory is the same desktop.
    HeadlessDesktop same(options());
    EXPECT_EQ(same.ReadSnapshot()->Text, "mine");
}

// ------------------------------------------------------------ clipboard

TEST_F(Headless, EmptyDesktopHasNoContentAndSequenceZero) {
    EXPECT_EQ(desk.SequenceNumber(), 0u);
    auto snap = desk.ReadSnapshot();
    ASSERT_TRUE(snap) << snap.error().message();
    EXPECT_EQ(*snap, Snapshot{});
}

TEST_F(Headless, WritesRoundTripThroughSnapshots) {
    std::string dib = desktop::EncodeDIB(solidImage(3, 2, 10, 20, 30));
    struct Case {
        const char* name;
        std::function<Result<std::uint32_t>()> write;
        Snapshot want;  // Seq filled in from the write
    };
    std::vector<Case> cases = {
        {"text with CR LF and CJK", [&] { return desk.WriteText("héllo\r\n世界 😀"); },
         {0, desktop::ContentText, "héllo\r\n世界 😀", "", {}}},
        {"empty text: only the terminator", [&] { return desk.WriteText(""); }, {0, desktop::ContentText, "", "", {}}},
        {"bitmap", [&] { return desk.WriteDIB(dib); }, {0, desktop::ContentImage, "", dib, {}}},
        {"files", [&] { return desk.WriteFiles({"/tmp/a b.txt", "/srv/数据/c"}); },
         {0, desktop::ContentFiles, "", "", {"/tmp/a b.txt", "/srv/数据/c"}}},
        {"text again after files", [&] { return desk.WriteText("x"); }, {0, desktop::ContentText, "x", "", {}}},
    };
    std::uint32_t last = 0;
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto seq = c.write();
        ASSERT_TRUE(seq) << seq.error().message();
        EXPECT_GT(*seq, last);
        last = *seq;
        EXPECT_EQ(desk.SequenceNumber(), *seq);
        auto snap = desk.ReadSnapshot();
        ASSERT_TRUE(snap) << snap.error().message();
        c.want.Seq = *seq;
        EXPECT_EQ(*snap, c.want);
    }
}

// The directory keeps the content for other processes: nothing to hand
// over when the writer exits, and no holder to run.
TEST_F(Headless, ContentOutlivesTheWriterWithoutAHolder) {
    ASSERT_TRUE(desk.WriteText("stays"));
    platform::Clipboard& clipboard = desk;
    bool holderAsked = false;
    EXPECT_TRUE(clipboard.KeepAfterExit([&](const std::string&) -> Status {
        holderAsked = true;
        return {};
    }));
    EXPECT_FALSE(holderAsked);
    auto hold = clipboard.HoldKept("handoff");
    ASSERT_FALSE(hold);
    EXPECT_EQ(hold.error(), Error(ErrorKind::invalidInput, "this clipboard keeps its content without a holder"));
    EXPECT_EQ(HeadlessDesktop(options()).ReadSnapshot()->Text, "stays");
}

TEST_F(Headless, RefusedWritesLeaveTheClipboardAlone) {
    auto first = desk.WriteText("kept");
    ASSERT_TRUE(first);
    struct Case {
        const char* name;
        std::function<Result<std::uint32_t>()> write;
        const char* error;
    };
    const Case cases[] = {
        {"short DIB", [&] { return desk.WriteDIB(std::string(39, 'x')); }, "invalid DIB payload"},
        {"no files", [&] { return desk.WriteFiles({}); }, "empty file list"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = c.write();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), c.error);
        EXPECT_EQ(desk.SequenceNumber(), *first);
    }
    // 40 bytes is a complete header: written as it is.
    std::string header(40, '\0');
    header[0] = 40;
    auto dib = desk.WriteDIB(header);
    ASSERT_TRUE(dib);
    EXPECT_EQ(desk.ReadSnapshot()->DIB, header);
}

TEST_F(Headless, UnusableDirectoryIsReportedByEveryOperation) {
    ASSERT_TRUE(writeFileAtomic(tmp.file("file"), tmp.file("file.tmp"), "x", false));
    std::string blocked = tmp.file("file") + "/desktop";
    HeadlessDesktop unusable({.dir = blocked});
    std::string want = "clipboard: mkdir " + blocked + ": ";
    // Each operation's error text ("" when it succeeded).
    auto errorOf = [](const auto& r) { return r ? std::string() : r.error().message(); };
    struct Case {
        const char* name;
        std::function<std::string()> op;
    };
    const Case cases[] = {
        {"read", [&] { return errorOf(unusable.ReadSnapshot()); }},
        {"text", [&] { return errorOf(unusable.WriteText("t")); }},
        {"bitmap", [&] { return errorOf(unusable.WriteDIB(std::string(40, 'x'))); }},
        {"files", [&] { return errorOf(unusable.WriteFiles({"/a"})); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string error = c.op();
        EXPECT_TRUE(startsWith(error, want)) << error;
    }
    EXPECT_EQ(unusable.SequenceNumber(), 0u);
    auto input = unusable.InjectInput({.Type = "key", .Key = "a"});
    ASSERT_FALSE(input);
    EXPECT_TRUE(startsWith(input.error().message(), "SendInput 失败 (0/2): mkdir " + blocked))
        << input.error().message();
}

TEST_F(Headless, ClipboardFileLayoutIsReadableByOtherPrograms) {
    auto seq = desk.WriteText("ab");
    ASSERT_TRUE(seq);
    auto bytes = readFile(joinPath(dir, "clipboard"));
    ASSERT_TRUE(bytes);
    std::string want = "velkaro-clipboard 1\nseq " + std::to_string(*seq) + "\nformat 13 6\n\n" +
                       std::string("a\0b\0\0\0", 6);
    EXPECT_EQ(*bytes, want);
    // No temporary files are left behind.
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(utf8Path(e.path().filename()));
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"clipboard", "clipboard.lock"}));
}

// Files of the desktop are replaced whole from pieces, owner-only; a
// replacement that fails leaves the old file and no temporary one.
TEST_F(Headless, FilesAreReplacedWholeOrNotAtAll) {
    ASSERT_TRUE(headless::ensureDesktopDir(dir));
    const std::string path = joinPath(dir, "file");
    const std::string_view pieces[] = {"head\n", "", "body"};
    ASSERT_TRUE(headless::replaceDesktopFile(path, pieces));
    EXPECT_EQ(*readFile(path), "head\nbody");
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // A directory in the way: the rename fails.
    const std::string blocked = joinPath(dir, "blocked");
    std::filesystem::create_directories(blocked + "/inside");
    EXPECT_FALSE(headless::replaceDesktopFile(blocked, "new"));
    EXPECT_TRUE(std::filesystem::is_directory(blocked + "/inside"));
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(utf8Path(e.path().filename()));
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"blocked", "file"}));
}

TEST(HeadlessClipboardHeader, ParsesOnlyWellFormedHeaders) {
    std::map<unsigned, std::string> formats{{8, "dib!"}, {13, std::string("a\0\0\0", 4)}};
    std::string good = headless::encodeClipboardHeader(4000000000u, formats);
    auto h = headless::parseClipboardHeader(good + "dib!" + std::string("a\0\0\0", 4));
    ASSERT_TRUE(h);
    EXPECT_EQ(h->seq, 4000000000u);
    ASSERT_EQ(h->formats.size(), 2u);
    EXPECT_EQ(h->formats[0].format, 8u);
    EXPECT_EQ(h->formats[0].offset, good.size());
    EXPECT_EQ(h->formats[0].size, 4u);
    EXPECT_EQ(h->formats[1].format, 13u);
    EXPECT_EQ(h->formats[1].offset, good.size() + 4);

    const char* bad[] = {
        "",
        "velkaro-clipboard 1\nseq 1\n",                  // no end of header
        "velkaro-clipboard 2\nseq 1\n\n",                // other version
        "velkaro-clipboard 1\n\n",                       // no sequence number
        "velkaro-clipboard 1\nseq x\n\n",
        "velkaro-clipboard 1\nseq 4294967296\n\n",       // beyond 32 bits
        "velkaro-clipboard 1\nseq 1\nformat 13\n\n",
        "velkaro-clipboard 1\nseq 1\nformat 13 -1\n\n",
        "velkaro-clipboard 1\nseq 1\ncolour blue\n\n",
    };
    for (const char* text : bad) EXPECT_FALSE(headless::parseClipboardHeader(text)) << text;

    EXPECT_EQ(headless::nextSequence(1), 2u);
    EXPECT_EQ(headless::nextSequence(0xFFFFFFFFu), 1u);  // 0 stays "never written"
}

TEST_F(Headless, DamagedClipboardFileReadsAsEmptyAndIsReplacedOnWrite) {
    ASSERT_TRUE(headless::ensureDesktopDir(dir));
    const std::string cases[] = {
        "not a clipboard",
        // A block announced longer than the file: the text cannot be read.
        "velkaro-clipboard 1\nseq 9\nformat 13 100\n\nab",
    };
    for (const auto& damaged : cases) {
        SCOPED_TRACE(damaged);
        ASSERT_TRUE(writeFileAtomic(joinPath(dir, "clipboard"), tmp.file("damaged.tmp"), damaged, false));
        auto snap = desk.ReadSnapshot();
        ASSERT_TRUE(snap) << snap.error().message();
        EXPECT_EQ(snap->Type, desktop::ContentNone);
        auto seq = desk.WriteText("fresh");
        ASSERT_TRUE(seq);
        EXPECT_EQ(desk.ReadSnapshot()->Text, "fresh");
    }
}

TEST_F(Headless, SnapshotsProbeFilesThenBitmapThenText) {
    // Several formats at once, as another program may leave them: set through
    // the raw interface without emptying in between.
    std::string dib = desktop::EncodeDIB(solidImage(1, 1, 1, 2, 3));
    std::string text = desktop::encodeUTF16Z("words");
    std::vector<std::string> many(257, "/f");
    struct Case {
        const char* name;
        std::map<unsigned, std::string> formats;
        ContentType want;
    };
    const Case cases[] = {
        {"files, bitmap and text", {{15, desktop::BuildHDrop({"/a"})}, {8, dib}, {13, text}}, desktop::ContentFiles},
        {"bitmap and text", {{8, dib}, {13, text}}, desktop::ContentImage},
        {"257 files and text", {{15, desktop::BuildHDrop(many)}, {13, text}}, desktop::ContentText},
        {"unreadable file list and bitmap", {{15, "xx"}, {8, dib}}, desktop::ContentImage},
        {"empty bitmap and text", {{8, ""}, {13, text}}, desktop::ContentText},
        {"one byte of text", {{13, "a"}}, desktop::ContentNone},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        headless::FileClipboard raw(dir);
        ASSERT_TRUE(raw.open());
        ASSERT_TRUE(raw.empty());
        for (const auto& [format, bytes] : c.formats) ASSERT_TRUE(raw.setData(format, bytes));
        std::uint32_t seq = raw.sequenceNumber();
        raw.close();
        auto snap = desk.ReadSnapshot();
        ASSERT_TRUE(snap);
        EXPECT_EQ(snap->Type, c.want);
        EXPECT_EQ(snap->Seq, seq);
    }
}

TEST_F(Headless, SetDataWithoutEmptyingKeepsOtherFormats) {
    ASSERT_TRUE(desk.WriteText("text stays"));
    std::string dib = desktop::EncodeDIB(solidImage(1, 1, 1, 2, 3));
    headless::FileClipboard raw(dir);
    ASSERT_TRUE(raw.open());
    ASSERT_TRUE(raw.setData(8, dib));
    EXPECT_TRUE(raw.isFormatAvailable(13));
    EXPECT_TRUE(raw.isFormatAvailable(8));
    raw.close();
    ASSERT_TRUE(raw.open());
    auto textBlock = raw.getData(13);
    ASSERT_TRUE(textBlock);
    EXPECT_EQ(desktop::decodeUTF16Z(*textBlock), "text stays");
    EXPECT_EQ(*raw.getData(8), dib);
    EXPECT_FALSE(raw.getData(15));
    raw.close();
}

TEST_F(Headless, EmptyingWithoutDataCommitsAnEmptyClipboard) {
    auto before = desk.WriteText("gone soon");
    ASSERT_TRUE(before);
    headless::FileClipboard raw(dir);
    ASSERT_TRUE(raw.open());
    ASSERT_TRUE(raw.empty());
    EXPECT_EQ(raw.sequenceNumber(), *before + 1);
    raw.close();
    auto snap = desk.ReadSnapshot();
    ASSERT_TRUE(snap);
    EXPECT_EQ(*snap, (Snapshot{*before + 1, desktop::ContentNone, "", "", {}}));
}

// Sequence numbers seen by one writer must grow, and no number may be handed
// to two writes anywhere.
void expectUniqueAndIncreasing(Clipboard& desk, const std::vector<std::vector<std::uint32_t>>& perWriter) {
    std::set<std::uint32_t> all;
    std::size_t total = 0;
    for (const auto& seqs : perWriter) {
        EXPECT_TRUE(std::is_sorted(seqs.begin(), seqs.end(), std::less_equal<>()) &&
                    std::adjacent_find(seqs.begin(), seqs.end()) == seqs.end());
        all.insert(seqs.begin(), seqs.end());
        total += seqs.size();
    }
    EXPECT_EQ(all.size(), total);
    EXPECT_EQ(desk.SequenceNumber(), *all.rbegin());
}

TEST_F(Headless, SequenceNumbersAreUniqueAcrossThreadsWithTheirOwnHandles) {
    // Two Clipboard objects over two raw clipboards lock the file separately,
    // as two processes do.
    constexpr int kWrites = 150;
    std::vector<std::vector<std::uint32_t>> seqs(2);
    std::vector<std::thread> writers;
    for (int w = 0; w < 2; ++w) {
        writers.emplace_back([&, w] {
            desktop::Clipboard clip(std::make_shared<headless::FileClipboard>(dir));
            for (int i = 0; i < kWrites; ++i) {
                auto seq = clip.WriteText("writer " + std::to_string(w) + " #" + std::to_string(i));
                if (!seq) return;
                seqs[static_cast<std::size_t>(w)].push_back(*seq);
            }
        });
    }
    for (auto& t : writers) t.join();
    ASSERT_EQ(seqs[0].size(), std::size_t{kWrites});
    ASSERT_EQ(seqs[1].size(), std::size_t{kWrites});
    expectUniqueAndIncreasing(desk, seqs);
}

TEST_F(Headless, SequenceNumbersAreUniqueAcrossProcesses) {
    constexpr int kWrites = 150;
    ASSERT_TRUE(desk.WriteText("start"));
    Child child([&] {
        HeadlessDesktop theirs(options());
        std::string list;
        for (int i = 0; i < kWrites; ++i) {
            auto seq = theirs.WriteText("child #" + std::to_string(i));
            if (!seq) ::_exit(3);
            list += std::to_string(*seq) + " ";
        }
        return list;
    });
    std::vector<std::uint32_t> mine;
    for (int i = 0; i < kWrites; ++i) {
        auto seq = desk.WriteDIB(desktop::EncodeDIB(solidImage(2, 2, 0, 0, static_cast<std::uint8_t>(i))));
        ASSERT_TRUE(seq) << seq.error().message();
        mine.push_back(*seq);
    }
    std::string out = child.result();
    std::vector<std::uint32_t> theirs;
    for (const auto& s : split(trimSpace(out), ' ')) theirs.push_back(static_cast<std::uint32_t>(std::stoul(s)));
    ASSERT_EQ(mine.size(), std::size_t{kWrites});
    ASSERT_EQ(theirs.size(), std::size_t{kWrites});
    expectUniqueAndIncreasing(desk, {mine, theirs});
}

// ------------------------------------------------------------ message loop

// Runs the loop on a thread and counts clipboard notices.
class LoopRunner {
public:
    explicit LoopRunner(MessageLoopRunner& desk, LoopCallbacks callbacks = {}) {
        callbacks.onClipboard = [this] {
            std::lock_guard lock(mu_);
            ++notices_;
            if (std::this_thread::get_id() == loopThread_) onLoopThread_ = true;
            cv_.notify_all();
        };
        result_ = std::async(std::launch::async, [this, &desk, callbacks] {
            {
                std::lock_guard lock(mu_);
                loopThread_ = std::this_thread::get_id();
            }
            return desk.RunMessageLoop(callbacks, [this](std::shared_ptr<MessageLoop> loop) {
                std::lock_guard lock(mu_);
                loop_ = std::move(loop);
                ++readyCalls_;
                cv_.notify_all();
            });
        });
    }
    ~LoopRunner() {
        if (auto loop = ready()) loop->Quit();
        if (result_.valid()) result_.wait();
    }
    std::shared_ptr<MessageLoop> ready() {
        std::unique_lock lock(mu_);
        cv_.wait_for(lock, 10s, [&] { return loop_ != nullptr || result_ready(); });
        return loop_;
    }
    bool waitNotices(int n) {
        std::unique_lock lock(mu_);
        return cv_.wait_for(lock, 10s, [&] { return notices_ >= n; });
    }
    int notices() {
        std::lock_guard lock(mu_);
        return notices_;
    }
    bool onLoopThread() {
        std::lock_guard lock(mu_);
        return onLoopThread_;
    }
    int readyCalls() {
        std::lock_guard lock(mu_);
        return readyCalls_;
    }
    std::future<Status>& result() { return result_; }

private:
    bool result_ready() { return result_.valid() && result_.wait_for(0s) == std::future_status::ready; }

    std::mutex mu_;
    std::condition_variable cv_;
    std::shared_ptr<MessageLoop> loop_;
    int notices_ = 0;
    int readyCalls_ = 0;
    bool onLoopThread_ = false;
    std::thread::id loopThread_;
    std::future<Status> result_;
};

TEST_F(Headless, ClipboardWritesOfAnyProcessAreNoticedAndQuitEndsTheLoop) {
    LoopRunner runner(desk);
    auto loop = runner.ready();
    ASSERT_TRUE(loop);
    EXPECT_TRUE(std::filesystem::is_directory(dir));  // the loop made the desktop

    // Reads, input and pointer changes are no clipboard changes.
    ASSERT_TRUE(desk.ReadSnapshot());
    ASSERT_TRUE(desk.InjectInput({.Type = "move", .X = 0.5, .Y = 0.5}));
    EXPECT_EQ(desk.SequenceNumber(), 0u);

    ASSERT_TRUE(desk.WriteText("from this process"));
    ASSERT_TRUE(runner.waitNotices(1));
    // The loop thread waits in poll() and holds no lock the child could need.
    EXPECT_EQ(Child([&] {
                  HeadlessDesktop theirs(options());
                  return std::string(theirs.WriteText("from another process") ? "ok" : "failed");
              }).result(),
              "ok");
    ASSERT_TRUE(runner.waitNotices(2));

    auto start = std::chrono::steady_clock::now();
    loop->Quit();
    ASSERT_EQ(runner.result().wait_for(5s), std::future_status::ready);
    auto quitTook = std::chrono::steady_clock::now() - start;
    EXPECT_LT(quitTook, 1s);
    auto status = runner.result().get();
    EXPECT_TRUE(status) << status.error().message();
    // The loop waited for its callbacks, so the count is final: one notice per
    // write, none for the rest.
    EXPECT_EQ(runner.notices(), 2);
    EXPECT_FALSE(runner.onLoopThread());
    EXPECT_EQ(runner.readyCalls(), 1);
    loop->Quit();  // after the end: nothing happens
}

TEST_F(Headless, EveryChangeStartsItsOwnCallback) {
    // Callbacks that block until all have started prove they run at once.
    std::mutex mu;
    std::condition_variable cv;
    int started = 0;
    LoopCallbacks cb;
    cb.onClipboard = [&] {
        std::unique_lock lock(mu);
        ++started;
        cv.notify_all();
        cv.wait_for(lock, 10s, [&] { return started >= 3; });
    };
    std::promise<std::shared_ptr<MessageLoop>> ready;
    auto result = std::async(std::launch::async, [&] {
        return desk.RunMessageLoop(cb, [&](std::shared_ptr<MessageLoop> l) { ready.set_value(std::move(l)); });
    });
    auto loop = ready.get_future().get();
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(desk.WriteText("change " + std::to_string(i)));
    {
        std::unique_lock lock(mu);
        EXPECT_TRUE(cv.wait_for(lock, 10s, [&] { return started >= 3; }));
    }
    loop->Quit();
    ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(result.get());
    EXPECT_EQ(started, 3);
}

TEST_F(Headless, LoopFailsWhenTheDesktopCannotBeMade) {
    ASSERT_TRUE(writeFileAtomic(tmp.file("file"), tmp.file("file.tmp"), "x", false));
    HeadlessDesktop blocked({.dir = tmp.file("file") + "/desktop"});
    bool readyCalled = false;
    auto st = blocked.RunMessageLoop({}, [&](std::shared_ptr<MessageLoop>) { readyCalled = true; });
    ASSERT_FALSE(st);
    EXPECT_TRUE(startsWith(st.error().message(), "message loop: mkdir ")) << st.error().message();
    EXPECT_FALSE(readyCalled);
}

// ------------------------------------------------------------ screen

struct Pixel {
    int r, g, b;
};
Pixel pixelAt(const desktop::RGBAImage& img, int x, int y) {
    const auto* p = img.at(x, y);
    return {p[0], p[1], p[2]};
}

TEST_F(Headless, ScreenSizeFromTheEnvironment) {
    struct Case {
        const char* value;
        std::optional<ScreenDims> want;
    };
    const Case cases[] = {
        {nullptr, ScreenDims{1920, 1080}}, {"800x600", ScreenDims{800, 600}}, {"1x1", ScreenDims{1, 1}},
        {"800x", std::nullopt},            {"0x600", std::nullopt},           {"800x600x", std::nullopt},
        {"20000x10", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "unset");
        std::map<std::string, std::string> env{{"WENDARO_HEADLESS_DIR", dir}};
        if (c.value) env["WENDARO_HEADLESS_SCREEN"] = c.value;
        HeadlessDesktop sized(headless::OptionsFrom(environment(env)));
        auto size = sized.ScreenSize();
        if (!c.want) {
            ASSERT_FALSE(size);
            EXPECT_EQ(size.error().message(), std::string("invalid WENDARO_HEADLESS_SCREEN: ") + c.value);
            // The rest of the desktop works without a screen.
            EXPECT_TRUE(sized.WriteText("still works"));
            auto frame = sized.CaptureScreenJPEG(0, 0);
            ASSERT_FALSE(frame);
            EXPECT_TRUE(startsWith(frame.error().message(), "无法获取屏幕分辨率: invalid"));
            continue;
        }
        ASSERT_TRUE(size);
        EXPECT_EQ(size->width, c.want->width);
        EXPECT_EQ(size->height, c.want->height);
    }
}

TEST_F(Headless, CapturesAreScaledJPEGs) {
    struct Case {
        const char* screen;
        int maxWidth, quality;
        int wantW, wantH;
    };
    const Case cases[] = {
        {"1920x1080", 0, 0, 1440, 810},     {"1920x1080", 1280, 50, 1280, 720}, {"1920x1080", 4000, 95, 1920, 1080},
        {"800x600", 800, 100, 800, 600},    {"1000x1", 10, 20, 10, 1},          {"3x1", 2, 72, 2, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.screen) + " w=" + std::to_string(c.maxWidth));
        HeadlessDesktop sized(options(headless::ParseScreenSize(c.screen)));
        for (int round = 0; round < 2; ++round) {  // the second one reuses the pooled frame
            auto frame = sized.CaptureScreenJPEG(c.maxWidth, c.quality);
            ASSERT_TRUE(frame) << frame.error().message();
            EXPECT_EQ(frame->width, c.wantW);
            EXPECT_EQ(frame->height, c.wantH);
            auto size = sized.ScreenSize();
            EXPECT_EQ(frame->screenWidth, size->width);
            EXPECT_EQ(frame->screenHeight, size->height);
            auto img = desktop::DecodeJPEG(frame->jpeg);
            ASSERT_TRUE(img) << img.error().message();
            EXPECT_EQ(img->width, c.wantW);
            EXPECT_EQ(img->height, c.wantH);
        }
    }
}

TEST_F(Headless, CursorIsDrawnWhereInputMovedIt) {
    HeadlessDesktop sized(options(ScreenDims{800, 600}));
    // The arrow's tip is the hot spot; its white body starts one pixel right
    // of the black left edge and widens downwards.
    struct Case {
        double x, y;
        int maxWidth;
        int tipX, tipY;    // expected tip in the frame
        int shrink;        // screen pixels per frame pixel
        int awayX, awayY;  // in the frame: where the previous case's body was
    };
    const Case cases[] = {
        {0.5, 0.5, 800, 400, 300, 1, 103, 108},   // N(0.5 * 799) = 400
        {0.25, 0.25, 800, 200, 150, 1, 403, 308}, // N(199.75) = 200, N(149.75) = 150
        {0.5, 0.5, 400, 200, 150, 2, 101, 79},    // half size: the tip halves too
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.x) + "," + std::to_string(c.y) + " w=" + std::to_string(c.maxWidth));
        ASSERT_TRUE(sized.InjectInput({.Type = "move", .X = c.x, .Y = c.y}));
        auto frame = sized.CaptureScreenJPEG(c.maxWidth, 90);
        ASSERT_TRUE(frame) << frame.error().message();
        auto img = desktop::DecodeJPEG(frame->jpeg);
        ASSERT_TRUE(img);
        // Inside the body, 8 screen rows below the tip and 2 to 5 columns in.
        for (int dx = 2; dx <= 5; ++dx) {
            Pixel p = pixelAt(*img, c.tipX + dx / c.shrink, c.tipY + 8 / c.shrink);
            EXPECT_GT(p.r + p.g + p.b, 3 * 200) << "white body at +" << dx;
        }
        // The background beside it is mid-toned, never white.
        Pixel bg = pixelAt(*img, c.tipX + 40 / c.shrink, c.tipY + 8 / c.shrink);
        EXPECT_LT(bg.r + bg.g + bg.b, 3 * 180);
        // Where the cursor was before, nothing white remains.
        Pixel away = pixelAt(*img, c.awayX, c.awayY);
        EXPECT_LT(away.r + away.g + away.b, 3 * 200);
    }
}

TEST_F(Headless, SyntheticPictureMoves) {
    HeadlessDesktop sized(options(ScreenDims{640, 480}));
    std::set<std::string> frames;
    for (int i = 0; i < 3; ++i) {
        if (i) std::this_thread::sleep_for(i == 1 ? 100ms : 150ms);
        auto frame = sized.CaptureScreenJPEG(640, 72);
        ASSERT_TRUE(frame);
        frames.insert(frame->jpeg);
    }
    // A sweep passes any position at most twice per period.
    EXPECT_GE(frames.size(), 2u);
}

TEST_F(Headless, ScreenImageSetsSizeAndContent) {
    std::string path = tmp.file("screen.jpg");
    auto write = [&](std::uint8_t r, std::uint8_t g, std::uint8_t b) {
        auto jpeg = desktop::EncodeJPEG(solidImage(320, 240, r, g, b), 95);
        ASSERT_TRUE(jpeg);
        ASSERT_TRUE(writeFileAtomic(path, path + ".tmp", *jpeg, false));
    };
    write(20, 200, 40);
    HeadlessDesktop pictured(options(ScreenDims{1920, 1080}, path));  // the image decides
    auto size = pictured.ScreenSize();
    ASSERT_TRUE(size) << size.error().message();
    EXPECT_EQ(size->width, 320);
    EXPECT_EQ(size->height, 240);

    ASSERT_TRUE(pictured.InjectInput({.Type = "move", .X = 1, .Y = 1}));  // out of the way
    auto check = [&](int r, int g, int b) {
        auto frame = pictured.CaptureScreenJPEG(160, 90);
        ASSERT_TRUE(frame) << frame.error().message();
        EXPECT_EQ(frame->width, 160);
        EXPECT_EQ(frame->height, 120);
        EXPECT_EQ(frame->screenWidth, 320);
        auto img = desktop::DecodeJPEG(frame->jpeg);
        ASSERT_TRUE(img);
        Pixel p = pixelAt(*img, 40, 30);
        EXPECT_NEAR(p.r, r, 8);
        EXPECT_NEAR(p.g, g, 8);
        EXPECT_NEAR(p.b, b, 8);
    };
    check(20, 200, 40);
    write(200, 30, 90);  // a new picture is picked up
    check(200, 30, 90);

    HeadlessDesktop missing(options(ScreenDims{1920, 1080}, tmp.file("none.jpg")));
    auto frame = missing.CaptureScreenJPEG(0, 0);
    ASSERT_FALSE(frame);
    EXPECT_TRUE(startsWith(frame.error().message(), "无法获取屏幕分辨率: stat ")) << frame.error().message();
    ASSERT_TRUE(writeFileAtomic(tmp.file("bad.jpg"), tmp.file("bad.tmp"), "not a jpeg", false));
    HeadlessDesktop bad(options(ScreenDims{1920, 1080}, tmp.file("bad.jpg")));
    EXPECT_FALSE(bad.ScreenSize());
}

TEST_F(Headless, ConcurrentCapturesAllSucceed) {
    HeadlessDesktop sized(options(ScreenDims{1280, 720}));
    std::atomic<int> good{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 5; ++i) {
                auto frame = sized.CaptureScreenJPEG(t % 2 ? 640 : 1280, 72);
                if (frame && desktop::DecodeJPEG(frame->jpeg)) ++good;
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(good.load(), 20);
}

// ------------------------------------------------------------ input

std::vector<json::Value> inputLines(const std::string& dir) {
    std::vector<json::Value> out;
    auto text = readFile(joinPath(dir, "input.jsonl"));
    if (!text) return out;
    for (const auto& line : split(*text, '\n')) {
        if (line.empty()) continue;
        auto v = json::parse(line);
        EXPECT_TRUE(v) << line;
        if (v) out.push_back(*v);
    }
    return out;
}

TEST_F(Headless, InputBatchesAreAppendedAsJSONLines) {
    HeadlessDesktop sized(options(ScreenDims{800, 600}));
    struct Case {
        const char* name;
        desktop::InputEvent event;
        const char* records;  // the "records" array as written
        int cursorX, cursorY;
    };
    const Case cases[] = {
        {"double click at a position", {.Type = "click", .X = 0.25, .Y = 0.75, .Double = true},
         R"([{"type":"mouse","dx":16404,"dy":49124,"mouseData":0,"dwFlags":49153},)"
         R"({"type":"mouse","dx":0,"dy":0,"mouseData":0,"dwFlags":2},{"type":"mouse","dx":0,"dy":0,"mouseData":0,"dwFlags":4},)"
         R"({"type":"mouse","dx":0,"dy":0,"mouseData":0,"dwFlags":2},{"type":"mouse","dx":0,"dy":0,"mouseData":0,"dwFlags":4}])",
         200, 449},
        {"relative move", {.Type = "rel_move", .DX = 10, .DY = -5},
         R"([{"type":"mouse","dx":10,"dy":-5,"mouseData":0,"dwFlags":1}])", 210, 444},
        {"relative move stops at the edge", {.Type = "rel_move", .DX = -5000, .DY = 5000},
         R"([{"type":"mouse","dx":-5000,"dy":5000,"mouseData":0,"dwFlags":1}])", 0, 599},
        {"wheel down without a position", {.Type = "wheel", .Delta = -120},
         R"([{"type":"mouse","dx":0,"dy":0,"mouseData":-120,"dwFlags":2048}])", 0, 599},
        {"text outside the basic plane", {.Type = "text", .Text = "😀"},
         R"([{"type":"keyboard","wVk":0,"wScan":55357,"dwFlags":4},{"type":"keyboard","wVk":0,"wScan":55357,"dwFlags":6},)"
         R"({"type":"keyboard","wVk":0,"wScan":56832,"dwFlags":4},{"type":"keyboard","wVk":0,"wScan":56832,"dwFlags":6}])",
         0, 599},
        {"extended key", {.Type = "key", .Key = "delete"},
         R"([{"type":"keyboard","wVk":46,"wScan":0,"dwFlags":1},{"type":"keyboard","wVk":46,"wScan":0,"dwFlags":3}])", 0,
         599},
        {"move to the corner", {.Type = "move", .X = 1, .Y = 1},
         R"([{"type":"mouse","dx":65535,"dy":65535,"mouseData":0,"dwFlags":49153}])", 799, 599},
    };
    std::size_t n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto st = sized.InjectInput(c.event);
        ASSERT_TRUE(st) << st.error().message();
        auto lines = inputLines(dir);
        ASSERT_EQ(lines.size(), ++n);
        const auto& line = lines.back();
        EXPECT_EQ(json::encode(line["records"]), c.records);
        EXPECT_EQ(line["cursor"]["x"], c.cursorX);
        EXPECT_EQ(line["cursor"]["y"], c.cursorY);
        EXPECT_TRUE(line["time"].is_number_integer());
    }

    // An invalid event sends nothing.
    auto bad = sized.InjectInput({.Type = "wheel"});
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), "滚轮增量 delta 不能为 0");
    EXPECT_EQ(inputLines(dir).size(), n);
}

TEST_F(Headless, MetricsDescribeOneScreen) {
    HeadlessDesktop sized(options(ScreenDims{1024, 768}));
    auto m = sized.input().Metrics();
    EXPECT_EQ(m.screenWidth, 1024);
    EXPECT_EQ(m.screenHeight, 768);
    EXPECT_EQ(m.virtualLeft, 0);
    EXPECT_EQ(m.virtualTop, 0);
    EXPECT_EQ(m.virtualWidth, 1024);
    EXPECT_EQ(m.virtualHeight, 768);
}

TEST_F(Headless, InputFromTwoProcessesKeepsWholeLines) {
    constexpr int kEach = 50;
    Child child([&] {
        HeadlessDesktop theirs(options());
        for (int i = 0; i < kEach; ++i)
            if (!theirs.InjectInput({.Type = "combo", .Keys = {"ctrl", "shift", "esc"}})) return std::string("failed");
        return std::string("ok");
    });
    for (int i = 0; i < kEach; ++i) ASSERT_TRUE(desk.InjectInput({.Type = "text", .Text = "local text"}));
    EXPECT_EQ(child.result(), "ok");
    auto lines = inputLines(dir);
    ASSERT_EQ(lines.size(), std::size_t{2 * kEach});
    int combos = 0;
    for (const auto& line : lines) {
        std::size_t records = line["records"].size();
        EXPECT_TRUE(records == 20 || records == 6) << records;  // 10 characters pressed and released, or 3 keys
        combos += records == 6;
    }
    EXPECT_EQ(combos, kEach);
}

}  // namespace
}  // namespace wendaro::platform

#endif  // _WIN32
