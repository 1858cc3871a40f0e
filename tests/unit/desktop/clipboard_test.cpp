#include "desktop/clipboard.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "core/strings.h"

namespace wendaro::desktop {
namespace {

std::string le16(std::u16string_view units) {
    std::string out;
    for (char16_t u : units) {
        out.push_back(static_cast<char>(u & 0xFF));
        out.push_back(static_cast<char>(u >> 8));
    }
    return out;
}

// A memory clipboard with faults: opens that fail, formats that are announced
// but unreadable, drop names of length 0, and failing write steps. It also
// checks that opens and closes pair up and never overlap.
class FaultyClipboard : public MemoryClipboard {
public:
    bool open() override {
        ++openAttempts;
        if (failOpens > 0) {
            --failOpens;
            return false;
        }
        if (opened.exchange(true)) overlapped = true;
        return MemoryClipboard::open();
    }
    void close() override {
        ++closes;
        opened = false;
        MemoryClipboard::close();
    }
    RawResult<std::string> getData(unsigned format) override {
        if (unreadable.contains(format)) return std::unexpected(RawError{RawStep::GetData, Error("The handle is invalid.")});
        return MemoryClipboard::getData(format);
    }
    RawResult<std::uint32_t> dropCount() override {
        if (unreadable.contains(kFormatHDrop)) return std::unexpected(RawError{RawStep::GetData, Error("gone")});
        auto count = MemoryClipboard::dropCount();
        if (count && reportedDropCount) return *reportedDropCount;
        return count;
    }
    std::uint32_t dropNameLength(std::uint32_t index) override {
        if (zeroLengthName == static_cast<int>(index)) return 0;
        if (hugeLengthName == static_cast<int>(index)) return 32768;
        return MemoryClipboard::dropNameLength(index);
    }
    RawResult<void> empty() override {
        if (failStep == RawStep::Empty) return std::unexpected(RawError{RawStep::Empty, Error("Access is denied.")});
        return MemoryClipboard::empty();
    }
    RawResult<void> setData(unsigned format, std::string_view bytes) override {
        if (failStep && *failStep != RawStep::Empty) return std::unexpected(RawError{*failStep, Error("Not enough memory.")});
        return MemoryClipboard::setData(format, bytes);
    }

    int failOpens = 0;
    std::atomic<int> openAttempts{0};
    std::atomic<int> closes{0};
    std::atomic<bool> opened{false};
    std::atomic<bool> overlapped{false};
    std::set<unsigned> unreadable;
    std::optional<std::uint32_t> reportedDropCount;
    int zeroLengthName = -1;
    int hugeLengthName = -1;
    std::optional<RawStep> failStep;
};

struct Fixture {
    std::shared_ptr<FaultyClipboard> raw = std::make_shared<FaultyClipboard>();
    std::vector<std::chrono::milliseconds> sleeps;
    Clipboard clip{raw, [this](std::chrono::milliseconds d) { sleeps.push_back(d); }};
};

TEST(Clipboard, DecodeUTF16Z) {
    struct Case {
        const char* name;
        std::string bytes;
        std::string want;
    };
    for (const auto& c : std::vector<Case>{
             {"empty", "", ""},
             {"one byte", "a", ""},
             {"terminated", le16(u"hi") + std::string(2, '\0') + "xx", "hi"},
             {"a 0 b", le16(u"a") + std::string(2, '\0') + le16(u"b"), "a"},
             {"no terminator, odd byte", le16(u"ab") + "c", "ab"},
             {"CRLF kept", le16(u"x\r\ny"), "x\r\ny"},
             {"BMP and astral", le16(u"中😀"), "中😀"},
             {"unpaired surrogate", le16(std::u16string(1, char16_t(0xDC00))) + le16(u"z"), "\xEF\xBF\xBDz"},
         })
        EXPECT_EQ(decodeUTF16Z(c.bytes), c.want) << c.name;

    EXPECT_EQ(encodeUTF16Z(""), std::string(2, '\0'));
    EXPECT_EQ(encodeUTF16Z("a中"), std::string("a\0\x2d\x4e\0\0", 6));
    EXPECT_EQ(encodeUTF16Z("\xff"), std::string("\xfd\xff\0\0", 4));  // invalid UTF-8 becomes U+FFFD
    EXPECT_EQ(decodeUTF16Z(encodeUTF16Z("line1\r\nline2 😀")), "line1\r\nline2 😀");
}

TEST(Clipboard, HDropLayout) {
    const std::string block = BuildHDrop({"C:\\a", "C:\\b"});
    ASSERT_EQ(block.size(), 42u);
    EXPECT_EQ(block.substr(0, 20), std::string("\x14\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\x01\0\0\0", 20));
    EXPECT_EQ(block.substr(20), le16(u"C:\\a") + std::string(2, '\0') + le16(u"C:\\b") + std::string(4, '\0'));

    auto names = ParseHDrop(BuildHDrop({"C:\\文件\\x.txt", "D:\\😀"}));
    ASSERT_TRUE(names);
    EXPECT_EQ(*names, (std::vector<std::u16string>{u"C:\\文件\\x.txt", u"D:\\😀"}));

    // Single-byte names, a block without the final 0, and broken headers.
    std::string ansi(20, '\0');
    ansi[0] = 20;
    ansi += std::string("C:\\x\0D:\\y", 9);
    EXPECT_EQ(*ParseHDrop(ansi), (std::vector<std::u16string>{u"C:\\x", u"D:\\y"}));
    std::string farOffset = block;
    farOffset[0] = 100;
    EXPECT_FALSE(ParseHDrop(farOffset));
    EXPECT_FALSE(ParseHDrop(block.substr(0, 19)));
}

TEST(Clipboard, ProbeOrder) {
    struct Case {
        const char* name;
        std::map<unsigned, std::string> formats;
        std::set<unsigned> unreadable;
        std::optional<std::uint32_t> dropCount;
        Snapshot want;  // Seq is filled in from the clipboard
    };
    const std::string dib(44, 'D');
    const std::string files = BuildHDrop({"C:\\a", "C:\\b"});
    const std::string text = le16(u"hello") + std::string(2, '\0');
    const std::vector<Case> cases = {
        {"nothing", {}, {}, {}, {}},
        {"files win", {{15, files}, {8, dib}, {13, text}}, {}, {}, {.Type = ContentFiles, .Files = {"C:\\a", "C:\\b"}}},
        {"bitmap before text", {{8, dib}, {13, text}}, {}, {}, {.Type = ContentImage, .DIB = dib}},
        {"text", {{13, text}}, {}, {}, {.Type = ContentText, .Text = "hello"}},
        {"257 files fall through to text", {{15, files}, {13, text}}, {}, 257, {.Type = ContentText, .Text = "hello"}},
        {"257 files fall through to bitmap", {{15, files}, {8, dib}, {13, text}}, {}, 257, {.Type = ContentImage, .DIB = dib}},
        {"256 files are files", {{15, files}, {13, text}}, {}, 256, {.Type = ContentFiles, .Files = {"C:\\a", "C:\\b"}}},
        {"unreadable files fall back", {{15, files}, {8, dib}}, {15}, {}, {.Type = ContentImage, .DIB = dib}},
        {"empty drop list falls back", {{15, std::string(20, '\0') + std::string(2, '\0')}, {13, text}}, {}, {},
         {.Type = ContentText, .Text = "hello"}},
        {"empty bitmap falls back", {{8, ""}, {13, text}}, {}, {}, {.Type = ContentText, .Text = "hello"}},
        {"unreadable bitmap falls back", {{8, dib}, {13, text}}, {8}, {}, {.Type = ContentText, .Text = "hello"}},
        {"text of 0 bytes", {{13, ""}}, {}, {}, {}},
        {"text of 1 byte", {{13, "h"}}, {}, {}, {}},
        {"unreadable text", {{13, text}}, {13}, {}, {}},
        {"text without terminator", {{13, le16(u"ab") + "c"}}, {}, {}, {.Type = ContentText, .Text = "ab"}},
        {"text stops at 0", {{13, le16(u"a") + std::string(2, '\0') + le16(u"b")}}, {}, {}, {.Type = ContentText, .Text = "a"}},
    };
    for (const auto& c : cases) {
        Fixture f;
        for (const auto& [fmt, bytes] : c.formats) f.raw->put(fmt, bytes);
        f.raw->unreadable = c.unreadable;
        f.raw->reportedDropCount = c.dropCount;
        auto snap = f.clip.ReadSnapshot();
        ASSERT_TRUE(snap) << c.name;
        Snapshot want = c.want;
        want.Seq = f.raw->sequenceNumber();
        EXPECT_NE(want.Seq, 0u);
        EXPECT_EQ(*snap, want) << c.name;
        EXPECT_EQ(f.raw->closes, 1) << c.name;
        EXPECT_FALSE(f.raw->isOpen()) << c.name;
    }
}

TEST(Clipboard, DropNamesSkippedByLength) {
    Fixture f;
    f.raw->put(kFormatHDrop, BuildHDrop({"C:\\a", "C:\\skip", "C:\\c", "C:\\long"}));
    f.raw->zeroLengthName = 1;
    f.raw->hugeLengthName = 3;
    auto snap = f.clip.ReadSnapshot();
    ASSERT_TRUE(snap);
    EXPECT_EQ(snap->Type, ContentFiles);
    EXPECT_EQ(snap->Files, (std::vector<std::string>{"C:\\a", "C:\\c"}));
}

TEST(Clipboard, OpenRetry) {
    struct Case {
        int failOpens;
        bool ok;
        int attempts;
        std::size_t sleeps;
    };
    for (const auto& c : std::vector<Case>{{0, true, 1, 0}, {3, true, 4, 3}, {7, true, 8, 7}, {8, false, 8, 8}, {100, false, 8, 8}}) {
        // Reads and writes share the retry and its message.
        for (int op = 0; op < 2; ++op) {
            Fixture f;
            f.raw->put(kFormatUnicodeText, encodeUTF16Z("old"));
            f.raw->failOpens = c.failOpens;
            const std::uint32_t before = f.raw->sequenceNumber();
            std::optional<Error> err;
            if (op == 0) {
                auto r = f.clip.ReadSnapshot();
                if (!r) err = r.error();
            } else {
                auto r = f.clip.WriteText("new");
                if (!r) err = r.error();
            }
            EXPECT_EQ(!err, c.ok) << c.failOpens;
            if (err) {
                EXPECT_EQ(err->message(), "OpenClipboard busy");
                EXPECT_EQ(f.raw->closes, 0);  // never opened, never closed
                EXPECT_EQ(f.raw->sequenceNumber(), before);
            } else {
                EXPECT_EQ(f.raw->closes, 1);
            }
            EXPECT_EQ(f.raw->openAttempts, c.attempts);
            EXPECT_EQ(f.sleeps, std::vector<std::chrono::milliseconds>(c.sleeps, std::chrono::milliseconds(20)));
        }
    }
}

TEST(Clipboard, WritesReplaceContentAndReturnTheirSequence) {
    Fixture f;
    f.raw->put(kFormatDIB, std::string(50, 'x'));
    f.raw->put(kFormatHDrop, BuildHDrop({"C:\\old"}));

    auto seq = f.clip.WriteText("");
    ASSERT_TRUE(seq);
    EXPECT_EQ(f.raw->formats(), (std::map<unsigned, std::string>{{13, std::string(2, '\0')}}));
    EXPECT_EQ(*seq, f.clip.SequenceNumber());
    auto snap = f.clip.ReadSnapshot();
    EXPECT_EQ(snap->Seq, *seq);
    EXPECT_EQ(snap->Type, ContentText);  // a lone terminator is 2 bytes: empty text
    EXPECT_EQ(snap->Text, "");

    const std::uint32_t beforeText = *seq;
    seq = f.clip.WriteText("第一行\r\n😀");
    ASSERT_TRUE(seq);
    EXPECT_GT(*seq, beforeText);
    EXPECT_EQ(f.raw->formats().at(13), encodeUTF16Z("第一行\r\n😀"));
    EXPECT_EQ(f.clip.ReadSnapshot()->Text, "第一行\r\n😀");

    const std::string dib40(40, 'd');
    seq = f.clip.WriteDIB(dib40);
    ASSERT_TRUE(seq);
    EXPECT_EQ(f.raw->formats(), (std::map<unsigned, std::string>{{8, dib40}}));
    EXPECT_EQ(f.clip.ReadSnapshot()->DIB, dib40);

    seq = f.clip.WriteFiles({"C:\\a", "/home/u/中文.txt"});
    ASSERT_TRUE(seq);
    EXPECT_EQ(f.raw->formats(), (std::map<unsigned, std::string>{{15, BuildHDrop({"C:\\a", "/home/u/中文.txt"})}}));
    EXPECT_EQ(f.clip.ReadSnapshot()->Files, (std::vector<std::string>{"C:\\a", "/home/u/中文.txt"}));
    EXPECT_EQ(f.raw->closes, 8);
}

TEST(Clipboard, RefusalsLeaveTheClipboardUntouched) {
    Fixture f;
    f.raw->put(kFormatUnicodeText, encodeUTF16Z("keep"));
    const std::uint32_t before = f.raw->sequenceNumber();
    auto r = f.clip.WriteDIB(std::string(39, 'd'));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "invalid DIB payload");
    r = f.clip.WriteFiles({});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "empty file list");
    EXPECT_EQ(f.raw->openAttempts, 0);
    EXPECT_EQ(f.raw->sequenceNumber(), before);
    EXPECT_EQ(f.clip.ReadSnapshot()->Text, "keep");
}

TEST(Clipboard, WriteFailures) {
    struct Case {
        RawStep step;
        std::string message;
        bool leftEmpty;
    };
    for (const auto& c : std::vector<Case>{{RawStep::Empty, "EmptyClipboard: Access is denied.", false},
                                           {RawStep::Alloc, "GlobalAlloc: Not enough memory.", true},
                                           {RawStep::Lock, "GlobalLock: Not enough memory.", true},
                                           {RawStep::SetData, "SetClipboardData(13): Not enough memory.", true}}) {
        Fixture f;
        f.raw->put(kFormatUnicodeText, encodeUTF16Z("old"));
        f.raw->failStep = c.step;
        auto r = f.clip.WriteText("new");
        ASSERT_FALSE(r) << c.message;
        EXPECT_EQ(r.error().message(), c.message);
        EXPECT_EQ(f.raw->closes, 1) << c.message;
        EXPECT_EQ(f.raw->formats().empty(), c.leftEmpty) << c.message;
    }
    struct Text {
        RawError e;
        unsigned format;
        std::string want;
    };
    for (const auto& t : std::vector<Text>{{{RawStep::GetData, Error("x")}, 8, "GetClipboardData(8): x"},
                                           {{RawStep::GetData, Error("x")}, 15, "GetClipboardData(CF_HDROP): x"},
                                           {{RawStep::SetData, Error("y")}, 15, "SetClipboardData(15): y"}})
        EXPECT_EQ(describeRawError(t.e, t.format).message(), t.want);
}

TEST(Clipboard, ThisProcessNeverOpensTwice) {
    Fixture f;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 50; ++i) {
                if (t % 2)
                    EXPECT_TRUE(f.clip.WriteText("t" + std::to_string(i)));
                else
                    EXPECT_TRUE(f.clip.ReadSnapshot());
            }
        });
    for (auto& th : threads) th.join();
    EXPECT_FALSE(f.raw->overlapped);
    EXPECT_EQ(f.raw->closes, 200);
}

}  // namespace
}  // namespace wendaro::desktop
