#include "net/zip.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <random>
#include <sstream>
#include <vector>

#include "core/files.h"
#include "test_support.h"

#ifndef _WIN32
#include <unistd.h>
#endif

namespace wendaro::net {
namespace {

namespace fs = std::filesystem;
using wendaro::testing::TempDir;

// unzip and python3 exist on the Linux lane only.
#ifdef _WIN32
#define SKIP_WITHOUT_TOOLS() GTEST_SKIP() << "unzip and python3 are not available here"
std::string run(const std::string&) { return {}; }
#else
#define SKIP_WITHOUT_TOOLS() (void)0
// Runs a shell command; returns its output followed by "rc=<exit status>".
std::string run(const std::string& cmd) {
    std::string out;
    FILE* f = popen((cmd + " 2>&1; echo rc=$?").c_str(), "r");
    if (!f) return out;
    char buf[4096];
    std::size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    pclose(f);
    return out;
}
#endif

// Prints one line per entry, in archive order, after testzip's verdict. With
// a folder it also compares each entry's bytes with the file there; with "-"
// it only reads the directory.
constexpr const char* kInspect = R"(import os, struct, sys, zipfile
root = sys.argv[2] if len(sys.argv) > 2 else ''
with zipfile.ZipFile(sys.argv[1]) as z:
    bad = z.testzip() if root != '-' else None
    print('testzip', 'ok' if bad is None else bad)
    for i in z.infolist():
        same = '-'
        if root not in ('', '-'):
            try:
                with open(os.path.join(root, *i.filename.split('/')), 'rb') as f, z.open(i) as g:
                    same = 'same'
                    while True:
                        a, b = f.read(1 << 20), g.read(1 << 20)
                        if a != b:
                            same = 'differs'
                            break
                        if not a:
                            break
            except OSError:
                same = 'unopenable'
        ut, x = '-', i.extra
        while len(x) >= 4:
            tag, size = struct.unpack('<HH', x[:4])
            if tag == 0x5455:
                ut = str(struct.unpack('<i', x[5:9])[0])
            x = x[4 + size:]
        print('\t'.join([i.filename, str(i.file_size), str(i.compress_size), str(i.compress_type),
                         str(i.flag_bits), oct(i.external_attr >> 16), '%d-%d-%d %d:%d:%d' % i.date_time,
                         ut, same, str(i.header_offset)]))
)";

struct Info {
    std::uint64_t size = 0;
    std::uint64_t csize = 0;
    int method = 0;
    int flags = 0;
    std::string mode;
    std::string dosTime;
    std::string unixTime;
    std::string same;
    std::uint64_t offset = 0;
};

struct Listing {
    std::string testzip;
    std::vector<std::string> names;
    std::map<std::string, Info> entries;
    std::string raw;
};

Listing inspect(const TempDir& tmp, const std::string& zip, const std::string& root = "") {
    std::string script = tmp.file("inspect.py");
    EXPECT_TRUE(writeFileAtomic(script, script + ".tmp", kInspect, false).has_value());
    Listing l;
    // The distribution's interpreter starts much faster than a version
    // manager's shim.
    std::string python = fs::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
    l.raw = run(python + " '" + script + "' '" + zip + "'" + (root.empty() ? "" : " '" + root + "'"));
    std::istringstream in(l.raw);
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("testzip ", 0) == 0) {
            l.testzip = line.substr(8);
            continue;
        }
        std::vector<std::string> f;
        std::istringstream fields(line);
        for (std::string s; std::getline(fields, s, '\t');) f.push_back(s);
        if (f.size() != 10) continue;
        Info i{std::stoull(f[1]), std::stoull(f[2]), std::stoi(f[3]), std::stoi(f[4]), f[5], f[6], f[7], f[8],
               std::stoull(f[9])};
        l.names.push_back(f[0]);
        l.entries[f[0]] = i;
    }
    return l;
}

// unzip -t's verdict: "ok" or its whole output.
std::string unzipTest(const std::string& zip) {
    std::string out = run("unzip -t '" + zip + "'");
    if (out.find("No errors detected") != std::string::npos && out.find("rc=0") != std::string::npos) return "ok";
    return out;
}

void writeBytes(const std::string& path, const std::string& data) {
    fs::create_directories(fsPath(path).parent_path());
    auto f = OutFile::open(path, OutFile::Mode::truncate);
    ASSERT_TRUE(f.has_value());
    ASSERT_TRUE(f->write(data).has_value());
    ASSERT_TRUE(f->close().has_value());
}

std::string randomBytes(std::size_t n, std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::string s(n, '\0');
    for (std::size_t i = 0; i + 8 <= n; i += 8) {
        std::uint64_t v = rng();
        std::memcpy(&s[i], &v, 8);
    }
    return s;
}

// Words in a random order: compresses about threefold at level 1, like text.
std::string textBytes(std::size_t n, std::uint64_t seed) {
    static const char* words[] = {"agent ", "device ", "clipboard ", "screen ", "folder ", "token ", "relay ",
                                  "peer ", "archive ", "stream ", "window ", "upload ", "\n", "the ", "a ", "of "};
    std::mt19937_64 rng(seed);
    std::string s;
    s.reserve(n + 16);
    while (s.size() < n) s += words[rng() % 16];
    s.resize(n);
    return s;
}

struct FileSink {
    explicit FileSink(const std::string& path) : out(*OutFile::open(path, OutFile::Mode::truncate)) {}
    OutFile out;
    ZipSink sink() {
        return [this](std::string_view d) { return out.write(d); };
    }
};

Status zipToFile(const std::string& dir, const std::string& zip, ZipOptions opt = {}) {
    FileSink f(zip);
    auto st = zipDirectory(dir, f.sink(), Context::background(), opt);
    if (auto c = f.out.close(); !c) return c;
    return st;
}

// ------------------------------------------------------------------ folders

TEST(ZipDirectory, MixedTreeIsValidAndComplete) {
    SKIP_WITHOUT_TOOLS();
    TempDir tmp;
    std::string root = tmp.file("tree");
    const std::size_t big = 3 * (1 << 20) + 12345;  // several chunks and a partial one
    writeBytes(joinPath(root, "random.bin"), randomBytes(big, 1));
    writeBytes(joinPath(root, "docs/text.txt"), textBytes(big, 2));
    writeBytes(joinPath(root, "docs/deeper/still/small.txt"), "hello\n");
    writeBytes(joinPath(root, "empty.txt"), "");
    writeBytes(joinPath(root, "照片/sub/a.jpg"), randomBytes(5000, 3));
    writeBytes(joinPath(root, "run.sh"), "#!/bin/sh\necho hi\n");
    fs::permissions(fsPath(joinPath(root, "run.sh")), fs::perms(0755));
    fs::create_directories(fsPath(joinPath(root, "nothing/inside")));
#ifndef _WIN32
    fs::create_symlink("random.bin", fsPath(joinPath(root, "link.bin")));
    fs::create_directory_symlink("docs", fsPath(joinPath(root, "linkdir")));
#endif
    std::string zip = tmp.file("out.zip");
    ASSERT_TRUE(zipToFile(root, zip).has_value());

    EXPECT_EQ(unzipTest(zip), "ok");
    Listing l = inspect(tmp, zip, root);
    ASSERT_EQ(l.testzip, "ok") << l.raw;
    std::vector<std::string> want = {"docs/deeper/still/small.txt", "docs/text.txt", "empty.txt", "random.bin",
                                     "run.sh", "照片/sub/a.jpg"};
    EXPECT_EQ(l.names, want) << l.raw;
    for (auto& [name, i] : l.entries) {
        EXPECT_EQ(i.same, "same") << name;
        EXPECT_EQ(i.method, 8) << name;
        EXPECT_NE(i.unixTime, "-") << name;
        // Bit 3: sizes in a data descriptor; bit 11 only for non-ASCII names.
        EXPECT_EQ(i.flags, name == "照片/sub/a.jpg" ? 0x808 : 0x8) << name;
    }
    EXPECT_EQ(l.entries["run.sh"].mode, "0o100755");
    EXPECT_EQ(l.entries["empty.txt"].size, 0u);
    EXPECT_EQ(l.entries["random.bin"].size, big);
    // Random bytes are stored, text is deflated.
    EXPECT_LE(l.entries["random.bin"].csize, big + big / 1000);
    EXPECT_LT(l.entries["docs/text.txt"].csize, big / 2);
}

TEST(ZipDirectory, VisitsEachFolderInByteOrderDepthFirst) {
    SKIP_WITHOUT_TOOLS();
    TempDir tmp;
    std::string root = tmp.file("tree");
    // Sorting whole paths would put "a-1.txt" before "a/z.txt" ('-' < '/').
    for (const char* name : {"b.txt", "B.txt", "a-1.txt", "a/z.txt", "a/y/x.txt", "é.txt", "e.txt"})
        writeBytes(joinPath(root, name), name);
    std::string zip = tmp.file("out.zip");
    ASSERT_TRUE(zipToFile(root, zip).has_value());
    Listing l = inspect(tmp, zip, root);
    ASSERT_EQ(l.testzip, "ok") << l.raw;
    std::vector<std::string> want = {"B.txt", "a/y/x.txt", "a/z.txt", "a-1.txt", "b.txt", "e.txt", "é.txt"};
    EXPECT_EQ(l.names, want);
}

#ifndef _WIN32
// On POSIX "\" is an ordinary file-name character: it stays one in the entry
// names, and a file whose name would climb out of an extractor's folder under
// either separator is left out.
TEST(ZipDirectory, BackslashNamesStayCharactersAndNeverEscape) {
    SKIP_WITHOUT_TOOLS();
    TempDir tmp;
    std::string root = tmp.file("tree");
    for (const char* name : {"a\\b.txt", "..\\..\\..\\evil.txt", "\\tmp\\abs.txt", "sub/..\\x.txt", "sub/ok.txt",
                             "trail\\", "mid\\..\\y.txt", "plain.txt"})
        writeBytes(joinPath(root, name), name);
    std::string zip = tmp.file("out.zip");
    ASSERT_TRUE(zipToFile(root, zip).has_value());
    Listing l = inspect(tmp, zip, "-");
    ASSERT_EQ(l.testzip, "ok") << l.raw;
    std::vector<std::string> want = {"a\\b.txt", "plain.txt", "sub/ok.txt"};
    EXPECT_EQ(l.names, want);
}
#endif

TEST(ZipDirectory, EmptyFoldersOnlyGiveAnEmptyArchive) {
    SKIP_WITHOUT_TOOLS();
    TempDir tmp;
    std::string root = tmp.file("tree");
    fs::create_directories(fsPath(joinPath(root, "a/b/c")));
    fs::create_directories(fsPath(joinPath(root, "d")));
    std::string zip = tmp.file("out.zip");
    ASSERT_TRUE(zipToFile(root, zip).has_value());
    EXPECT_EQ(fs::file_size(fsPath(zip)), 22u);  // the end record alone
    Listing l = inspect(tmp, zip, root);
    EXPECT_EQ(l.testzip, "ok") << l.raw;
    EXPECT_TRUE(l.names.empty());
    EXPECT_NE(run("unzip -t '" + zip + "'").find("zipfile is empty"), std::string::npos);
}

TEST(ZipDirectory, FilesThatCannotBeOpenedBecomeEmptyEntries) {
    SKIP_WITHOUT_TOOLS();
    TempDir tmp;
    std::string root = tmp.file("tree");
    writeBytes(joinPath(root, "a.bin"), randomBytes(1 << 20, 4));
    writeBytes(joinPath(root, "b-gone.txt"), "listed, then removed before it is opened");
    writeBytes(joinPath(root, "c-locked.txt"), "no permission");
    writeBytes(joinPath(root, "d.txt"), "after them");
    fs::permissions(fsPath(joinPath(root, "c-locked.txt")), fs::perms::none);
#ifndef _WIN32
    bool root_user = ::geteuid() == 0;  // root reads the file all the same
#else
    bool root_user = false;
#endif
    // Removing b-gone.txt when the first bytes go out makes the open fail
    // for any user: the folder was listed before.
    std::string zip = tmp.file("out.zip");
    FileSink f(zip);
    bool removed = false;
    ZipSink sink = [&](std::string_view d) {
        if (!removed) removed = fs::remove(fsPath(joinPath(root, "b-gone.txt")));
        return f.out.write(d);
    };
    ZipOptions opt;
    opt.workers = 0;  // a.bin goes out before b-gone.txt is opened
    ASSERT_TRUE(zipDirectory(root, sink, Context::background(), opt).has_value());
    ASSERT_TRUE(f.out.close().has_value());
    ASSERT_TRUE(removed);

    EXPECT_EQ(unzipTest(zip), "ok");
    Listing l = inspect(tmp, zip, root);
    ASSERT_EQ(l.testzip, "ok") << l.raw;
    EXPECT_EQ(l.names, (std::vector<std::string>{"a.bin", "b-gone.txt", "c-locked.txt", "d.txt"}));
    EXPECT_EQ(l.entries["b-gone.txt"].size, 0u);
    EXPECT_EQ(l.entries["a.bin"].same, "same");
    EXPECT_EQ(l.entries["d.txt"].same, "same");
    if (!root_user) {
        EXPECT_EQ(l.entries["c-locked.txt"].size, 0u);
    }
    fs::permissions(fsPath(joinPath(root, "c-locked.txt")), fs::perms(0644));
}

TEST(ZipDirectory, StopsWithTheSinkError) {
    TempDir tmp;
    std::string root = tmp.file("tree");
    for (int i = 0; i < 4; ++i) writeBytes(joinPath(root, "f" + std::to_string(i)), randomBytes(1 << 20, 10 + i));
    struct Case {
        std::size_t failAt;  // sink call that fails
        int workers;
    };
    for (Case c : {Case{0, 0}, Case{1, 0}, Case{2, 2}, Case{3, 2}}) {
        std::size_t calls = 0, callsAfter = 0;
        ZipSink sink = [&](std::string_view) -> Status {
            if (calls++ >= c.failAt) {
                if (calls > c.failAt + 1) ++callsAfter;
                return fail("write: connection reset by peer");
            }
            return {};
        };
        ZipOptions opt;
        opt.workers = c.workers;
        auto st = zipDirectory(root, sink, Context::background(), opt);
        ASSERT_FALSE(st.has_value()) << c.failAt;
        EXPECT_EQ(st.error().message(), "write: connection reset by peer");
        EXPECT_EQ(callsAfter, 0u) << "the sink is not called again after failing";
    }
}

TEST(ZipDirectory, StopsWhenTheContextEnds) {
    TempDir tmp;
    std::string root = tmp.file("tree");
    for (int i = 0; i < 3; ++i) writeBytes(joinPath(root, "f" + std::to_string(i)), textBytes(3 << 20, 20 + i));

    auto cancelled = Context::withCancel(Context::background());
    cancelled->cancel();
    std::size_t bytes = 0;
    auto st = zipDirectory(root, [&](std::string_view d) -> Status { bytes += d.size(); return {}; }, cancelled);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().message(), "context canceled");
    EXPECT_EQ(bytes, 0u);

    // The client leaves while the first file is on its way.
    auto ctx = Context::withCancel(Context::background());
    bytes = 0;
    st = zipDirectory(root, [&](std::string_view d) -> Status {
        bytes += d.size();
        ctx->cancel();
        return {};
    }, ctx);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().message(), "context canceled");
    EXPECT_LT(bytes, 3u << 20);
}

TEST(ZipDirectory, MoreThan65535FilesUseZip64EndRecords) {
    SKIP_WITHOUT_TOOLS();
    TempDir tmp;
    std::string root = tmp.file("tree");
    const int n = 65536 + 10;
    // Hard links to a small file per folder: many names, little work for
    // the disk (and within the file system's limit of links per file).
    for (int d = 0; d < 16; ++d) {
        std::string dir = joinPath(root, "d" + std::to_string(d));
        std::string first = joinPath(dir, std::to_string(d));
        writeBytes(first, "tiny");
        for (int i = d + 16; i < n; i += 16) fs::create_hard_link(fsPath(first), fsPath(joinPath(dir, std::to_string(i))));
    }
    std::string zip = tmp.file("out.zip");
    ASSERT_TRUE(zipToFile(root, zip).has_value());
    auto tail = readFile(zip);
    ASSERT_TRUE(tail.has_value());
    EXPECT_NE(tail->find(std::string("PK\x06\x06", 4), tail->size() - 200), std::string::npos);
    EXPECT_NE(tail->find(std::string("PK\x06\x07", 4), tail->size() - 200), std::string::npos);
    EXPECT_EQ(unzipTest(zip), "ok");  // reads every entry
    Listing l = inspect(tmp, zip, "-");
    ASSERT_EQ(l.names.size(), static_cast<std::size_t>(n));
    EXPECT_EQ(l.names.front(), "d0/0");
    EXPECT_EQ(l.names.back(), "d9/9993");
}

// ------------------------------------------------------------------ writer

std::string zipWith(const std::vector<std::pair<std::string, std::string>>& files, int workers) {
    std::string out;
    ZipOptions opt;
    opt.workers = workers;
    ZipWriter w([&](std::string_view d) -> Status { out.append(d); return {}; }, opt);
    SystemTime t = std::chrono::system_clock::from_time_t(1700000000);
    for (auto& [name, data] : files) {
        wendaro::testing::StringBody body(data, 100000);
        EXPECT_TRUE(w.addFile(name, t, 0644, static_cast<std::int64_t>(data.size()), &body).has_value());
    }
    EXPECT_TRUE(w.finish().has_value());
    EXPECT_EQ(w.bytesWritten(), out.size());
    return out;
}

TEST(ZipWriter, OutputDoesNotDependOnTheNumberOfWorkers) {
    // Mixed chunks (text, random, text+random) across several files.
    std::vector<std::pair<std::string, std::string>> files = {
        {"a", textBytes(5 << 20, 30)},
        {"b", randomBytes(2 << 20, 31) + textBytes(3 << 20, 32)},
        {"c", "small"},
        {"d", randomBytes(70000, 33)},
    };
    std::string serial = zipWith(files, 0);
    EXPECT_EQ(zipWith(files, 1), serial);
    EXPECT_EQ(zipWith(files, 3), serial);
}

TEST(ZipWriter, RefusesNamesThatCouldEscapeAndGoesOn) {
    struct Case {
        const char* name;
        bool written;
    };
    const Case cases[] = {
        {"a/b.txt", true},      {"a\\b.txt", true},   {"...", true},         {"a..b", true},
        {"../x", false},        {"a/../../x", false}, {"..", false},         {".", false},
        {"./a", false},         {"a/.", false},       {"a//b", false},       {"a/", false},
        {"/etc/passwd", false}, {"\\tmp\\x", false},  {"..\\..\\x", false},  {"a\\..\\..\\x", false},
        {"C:/x", false},        {"c:x", false},       {"a\\\\b", false},     {"a/.\\b", false},
    };
    std::string out;
    ZipWriter w([&](std::string_view d) -> Status { out.append(d); return {}; });
    SystemTime t = std::chrono::system_clock::from_time_t(1700000000);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        wendaro::testing::StringBody body("data", 100);
        auto st = w.addFile(c.name, t, 0644, 4, &body);
        EXPECT_EQ(st.has_value(), c.written);
        if (!st) {
            EXPECT_TRUE(st.error().is(ErrorKind::invalidInput));
            EXPECT_EQ(st.error().message(), "zip: unsafe entry name");
        }
        EXPECT_TRUE(w.ok());
    }
    ASSERT_TRUE(w.finish().has_value());
    // The archive holds exactly the accepted names: refused ones left no
    // bytes behind.
    SKIP_WITHOUT_TOOLS();
    TempDir tmp;
    std::string zip = tmp.file("names.zip");
    ASSERT_TRUE(writeFileAtomic(zip, zip + ".tmp", out, false).has_value());
    Listing l = inspect(tmp, zip, "-");
    ASSERT_EQ(l.testzip, "ok") << l.raw;
    std::vector<std::string> want;
    for (const auto& c : cases)
        if (c.written) want.push_back(c.name);
    EXPECT_EQ(l.names, want);
}

TEST(ZipWriter, ContentFailureClosesTheEntryAndGoesOn) {
    SKIP_WITHOUT_TOOLS();
    TempDir tmp;
    std::string zip = tmp.file("out.zip");
    FileSink f(zip);
    ZipWriter w(f.sink());
    SystemTime t = std::chrono::system_clock::now();
    std::string data = textBytes(3 << 20, 40);
    wendaro::testing::StringBody broken(data, 1 << 16, (2 << 20) + 100, "disk gone");
    auto st = w.addFile("broken.txt", t, 0644, static_cast<std::int64_t>(data.size()), &broken);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().message(), "read broken.txt: disk gone");
    EXPECT_TRUE(w.ok());
    wendaro::testing::StringBody good("fine");
    ASSERT_TRUE(w.addFile("good.txt", t, 0600, 4, &good).has_value());
    ASSERT_TRUE(w.addFile("null.txt", t, 0444, 0, nullptr).has_value());
    ASSERT_TRUE(w.finish().has_value());
    ASSERT_TRUE(f.out.close().has_value());

    EXPECT_EQ(unzipTest(zip), "ok");
    Listing l = inspect(tmp, zip);
    ASSERT_EQ(l.testzip, "ok") << l.raw;
    EXPECT_EQ(l.names, (std::vector<std::string>{"broken.txt", "good.txt", "null.txt"}));
    EXPECT_EQ(l.entries["broken.txt"].size, (2u << 20) + 100);
    EXPECT_EQ(l.entries["good.txt"].mode, "0o100600");
    EXPECT_EQ(l.entries["null.txt"].mode, "0o100444");
    EXPECT_EQ(l.entries["null.txt"].size, 0u);
}

TEST(ZipWriter, SizeHintsThatMissStillGiveValidArchives) {
    SKIP_WITHOUT_TOOLS();
    struct Case {
        std::string name;
        std::int64_t hint;
        std::string data;
    } cases[] = {
        {"shrank.txt", 5ll << 30, "a ZIP64 local header for a small entry"},  // the file shrank
        {"grew.txt", 0, textBytes((2 << 20) + 5, 60)},
        {"unknown.bin", -1, randomBytes(100000, 61)},
        {"exact.txt", 5, "exact"},
    };
    TempDir tmp;
    std::string zip = tmp.file("out.zip");
    FileSink f(zip);
    ZipWriter w(f.sink());
    for (auto& c : cases) {
        wendaro::testing::StringBody body(c.data);
        ASSERT_TRUE(w.addFile(c.name, std::chrono::system_clock::now(), 0644, c.hint, &body).has_value()) << c.name;
        writeBytes(joinPath(tmp.file("want"), c.name), c.data);
    }
    ASSERT_TRUE(w.finish().has_value());
    ASSERT_TRUE(f.out.close().has_value());
    EXPECT_EQ(unzipTest(zip), "ok");
    Listing l = inspect(tmp, zip, tmp.file("want"));
    ASSERT_EQ(l.testzip, "ok") << l.raw;
    ASSERT_EQ(l.names.size(), std::size(cases));
    for (auto& c : cases) EXPECT_EQ(l.entries[c.name].same, "same") << c.name;
}

TEST(ZipWriter, ModificationTimes) {
    SKIP_WITHOUT_TOOLS();
    const auto local = wendaro::testing::localTime;
    struct Case {
        std::string name;
        SystemTime t;
        std::string dos;  // as Python shows it
    } cases[] = {
        {"odd-second", local(2021, 6, 15, 10, 20, 31), "2021-6-15 10:20:30"},
        {"new-year", local(2000, 1, 1, 0, 0, 0), "2000-1-1 0:0:0"},
        {"before-1980", local(1975, 3, 4, 5, 6, 7), "1980-1-1 0:0:0"},
    };
    TempDir tmp;
    std::string zip = tmp.file("out.zip");
    FileSink f(zip);
    ZipWriter w(f.sink());
    for (auto& c : cases) ASSERT_TRUE(w.addFile(c.name, c.t, 0644, 0, nullptr).has_value());
    ASSERT_TRUE(w.finish().has_value());
    ASSERT_TRUE(f.out.close().has_value());
    Listing l = inspect(tmp, zip);
    ASSERT_EQ(l.testzip, "ok") << l.raw;
    for (auto& c : cases) {
        EXPECT_EQ(l.entries[c.name].dosTime, c.dos) << c.name;
        EXPECT_EQ(l.entries[c.name].unixTime, std::to_string(std::chrono::system_clock::to_time_t(c.t))) << c.name;
    }
}

// ------------------------------------------------------------------ ZIP64

// Repeats one block up to n bytes; cheap to produce in any amount.
class RepeatBody : public BodyReader {
public:
    RepeatBody(std::string block, std::uint64_t n) : block_(std::move(block)), left_(n) {}
    Result<std::size_t> read(char* buf, std::size_t n) override {
        std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>({n, left_, block_.size() - pos_}));
        std::memcpy(buf, block_.data() + pos_, k);
        pos_ = (pos_ + k) % block_.size();
        left_ -= k;
        return k;
    }
private:
    std::string block_;
    std::size_t pos_ = 0;
    std::uint64_t left_;
};

// Over 4 GiB: slow, so it runs as its own CTest entry (label "slow").
TEST(ZipWriter, DISABLED_Zip64LargeEntries) {
    SKIP_WITHOUT_TOOLS();
    TempDir tmp;
    const std::uint64_t large = 4200ull << 20;
    std::string root = tmp.file("tree");
    writeBytes(joinPath(root, "after.txt"), "stored past 4 GiB");
    {
        auto f = OutFile::open(joinPath(root, "big.bin"), OutFile::Mode::truncate);
        ASSERT_TRUE(f.has_value());
        ASSERT_TRUE(f->close().has_value());
        fs::resize_file(fsPath(joinPath(root, "big.bin")), large);  // sparse
    }
    std::string zip = tmp.file("dir.zip");
    ASSERT_TRUE(zipToFile(root, zip).has_value());
    EXPECT_EQ(unzipTest(zip), "ok");
    Listing l = inspect(tmp, zip);
    ASSERT_EQ(l.testzip, "ok") << l.raw;
    EXPECT_EQ(l.names, (std::vector<std::string>{"after.txt", "big.bin"}));
    EXPECT_EQ(l.entries["big.bin"].size, large);
    EXPECT_LT(l.entries["big.bin"].csize, large / 100);  // zeros
    fs::remove(fsPath(zip));

    // Incompressible bytes behind a size hint far too small: the entry
    // outgrows its plain local header, and what follows lies past 4 GiB.
    std::string zip2 = tmp.file("grown.zip");
    {
        FileSink f(zip2);
        ZipWriter w(f.sink());
        RepeatBody noise(randomBytes(3 << 20, 50), large);
        ASSERT_TRUE(w.addFile("grown.bin", std::chrono::system_clock::now(), 0644, 10, &noise).has_value());
        wendaro::testing::StringBody tail("tail");
        ASSERT_TRUE(w.addFile("tail.txt", std::chrono::system_clock::now(), 0644, 4, &tail).has_value());
        ASSERT_TRUE(w.finish().has_value());
        ASSERT_TRUE(f.out.close().has_value());
    }
    EXPECT_EQ(unzipTest(zip2), "ok");
    l = inspect(tmp, zip2);
    ASSERT_EQ(l.testzip, "ok") << l.raw;
    EXPECT_EQ(l.entries["grown.bin"].size, large);
    EXPECT_GT(l.entries["grown.bin"].csize, large);
    EXPECT_EQ(l.entries["tail.txt"].size, 4u);
    EXPECT_GT(l.entries["tail.txt"].offset, 0xFFFFFFFFull);
}

}  // namespace
}  // namespace wendaro::net
