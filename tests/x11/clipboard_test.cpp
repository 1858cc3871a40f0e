// The X11 clipboard against xclip (and Tk) on an Xvfb of the test's own.
#include "platform/x11/clipboard.h"

#include <gtest/gtest.h>

#include <random>

#include "desktop/image.h"
#include "desktop/png.h"
#include "desktop/selection_formats.h"
#include "platform/x11/connection.h"
#include "x_fixture.h"

namespace wendaro::x11test {
namespace {

using platform::x11::Clipboard;

class X11Clipboard : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(server.display().empty()) << "Xvfb did not start";
        auto c = Clipboard::Open(server.display());
        ASSERT_TRUE(c) << c.error().message();
        clipboard = std::move(*c);
    }

    // xclip owning the clipboard with data under one target, in the
    // foreground until the test ends; returns once it owns the selection.
    std::unique_ptr<Child> xclipOwns(const std::string& target, std::string_view data) {
        auto child = std::make_unique<Child>(
            std::vector<std::string>{"xclip", "-quiet", "-selection", "clipboard", "-t", target, "-i"},
            server.clientEnvironment());
        EXPECT_TRUE(child->started());
        child->feed(data);
        // The previous owner going away moves the sequence too: ask the
        // owner itself what it offers (xclip: its target alone; we would
        // list TIMESTAMP too).
        EXPECT_TRUE(eventually([&] { return xclipReads("TARGETS") == "TARGETS\n" + target + "\n"; }))
            << "xclip never took the clipboard";
        return child;
    }

    std::optional<std::string> xclipReads(const std::string& target) {
        return server.run({"xclip", "-o", "-selection", "clipboard", "-t", target});
    }

    XServer server;
    std::unique_ptr<Clipboard> clipboard;
};

// Random pixels, so that PNG cannot shrink them.
desktop::RGBAImage noise(int w, int h) {
    desktop::RGBAImage img = desktop::RGBAImage::make(w, h);
    std::mt19937 gen(7);
    for (auto& b : img.pix) b = static_cast<std::uint8_t>(gen());
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) img.at(x, y)[3] = 255;
    return img;
}

TEST_F(X11Clipboard, ReadsWhatXclipOwns) {
    const auto png = desktop::EncodePNG(noise(31, 17));
    ASSERT_TRUE(png);
    const std::string dib = desktop::EncodeDIB(noise(5, 3));
    struct Case {
        const char* name;
        std::string target, data;
        desktop::Snapshot want;  // Seq not compared
    } cases[] = {
        {"UTF-8 text", "UTF8_STRING", "你好, clipboard\nline two", {0, desktop::ContentText, "你好, clipboard\nline two"}},
        {"text/plain", "text/plain;charset=utf-8", "纯文本", {0, desktop::ContentText, "纯文本"}},
        {"Latin-1 text", "STRING", "caf\xE9", {0, desktop::ContentText, "café"}},
        {"PNG", "image/png", *png, {0, desktop::ContentImage, "", *desktop::DIBFromPNG(*png)}},
        {"BMP", "image/bmp", *desktop::BMPFromDIB(dib), {0, desktop::ContentImage, "", dib}},
        {"uri-list",
         "text/uri-list",
         "file:///tmp/a%20b.txt\r\nfile:///home/%E7%94%A8%E6%88%B7\r\n",
         {0, desktop::ContentFiles, "", "", {"/tmp/a b.txt", "/home/用户"}}},
        {"gnome-copied-files",
         "x-special/gnome-copied-files",
         "copy\nfile:///srv/x\nfile:///srv/y",
         {0, desktop::ContentFiles, "", "", {"/srv/x", "/srv/y"}}},
    };
    for (const auto& c : cases) {
        auto owner = xclipOwns(c.target, c.data);
        auto snap = clipboard->ReadSnapshot();
        ASSERT_TRUE(snap) << c.name << ": " << snap.error().message();
        EXPECT_EQ(snap->Seq, clipboard->SequenceNumber()) << c.name;
        desktop::Snapshot got = *snap;
        got.Seq = 0;
        EXPECT_EQ(got.Type, c.want.Type) << c.name;
        EXPECT_EQ(got.Text, c.want.Text) << c.name;
        EXPECT_EQ(got.DIB, c.want.DIB) << c.name;
        EXPECT_EQ(got.Files, c.want.Files) << c.name;
    }
}

TEST_F(X11Clipboard, XclipReadsWhatWeOwn) {
    auto seq = clipboard->WriteText("中文 and café");
    ASSERT_TRUE(seq) << seq.error().message();
    EXPECT_EQ(*seq, clipboard->SequenceNumber());
    EXPECT_EQ(xclipReads("UTF8_STRING"), "中文 and café");
    EXPECT_EQ(xclipReads("text/plain;charset=utf-8"), "中文 and café");
    EXPECT_EQ(xclipReads("STRING"), "?? and caf\xE9");
    auto targets = xclipReads("TARGETS");
    ASSERT_TRUE(targets);
    EXPECT_EQ(*targets, "TARGETS\nTIMESTAMP\nMULTIPLE\nUTF8_STRING\ntext/plain;charset=utf-8\nSTRING\n");
    EXPECT_FALSE(xclipReads("image/png")) << "a target we do not offer is refused";
    // Tk asks for TIMESTAMP the ICCCM way and shows the number.
    auto stamp = server.run({"python3", "-c",
                             "import tkinter; r = tkinter.Tk(); "
                             "print(int(r.selection_get(selection='CLIPBOARD', type='TIMESTAMP'), 0))"});
    ASSERT_TRUE(stamp);
    EXPECT_GT(std::stoll(*stamp), 0);

    const desktop::RGBAImage picture = noise(40, 30);
    const std::string dib = desktop::EncodeDIB(picture);
    ASSERT_TRUE(clipboard->WriteDIB(dib));
    auto png = xclipReads("image/png");
    ASSERT_TRUE(png);
    EXPECT_EQ(desktop::DIBFromPNG(*png), dib);
    EXPECT_EQ(xclipReads("image/bmp"), desktop::BMPFromDIB(dib));
    EXPECT_EQ(xclipReads("TARGETS"), "TARGETS\nTIMESTAMP\nMULTIPLE\nimage/png\nimage/bmp\n");

    const std::vector<std::string> files{"/tmp/one file.txt", "/home/用户/二.png"};
    ASSERT_TRUE(clipboard->WriteFiles(files));
    EXPECT_EQ(xclipReads("text/uri-list"), desktop::BuildURIList(files));
    EXPECT_EQ(xclipReads("x-special/gnome-copied-files"), desktop::BuildGnomeCopiedFiles(files));

    // Our own content reads back as written, with the write's number.
    auto back = clipboard->ReadSnapshot();
    ASSERT_TRUE(back);
    EXPECT_EQ(back->Type, desktop::ContentFiles);
    EXPECT_EQ(back->Files, files);
    EXPECT_EQ(back->Seq, clipboard->SequenceNumber());
}

// MULTIPLE, as clipboard managers ask for several targets at once: each
// pair served into its property, the ones we cannot serve set to None.
TEST_F(X11Clipboard, MultipleServesEachPair) {
    using namespace platform::x11;
    ASSERT_TRUE(clipboard->WriteText("一次取多个 targets"));
    auto connection = Connect(server.display());
    ASSERT_TRUE(connection) << connection.error().message();
    xcb_connection_t* c = connection->get();
    const auto a = internAtoms(c, {"CLIPBOARD", "MULTIPLE", "ATOM_PAIR", "UTF8_STRING", "image/png", "P_LIST",
                                   "P_TEXT", "P_PNG"});
    const xcb_atom_t clip = a[0], multiple = a[1], atomPair = a[2], utf8 = a[3], png = a[4], list = a[5],
                     text = a[6], image = a[7];
    const xcb_window_t window = xcb_generate_id(c);
    xcb_create_window(c, XCB_COPY_FROM_PARENT, window, connection->root, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      XCB_COPY_FROM_PARENT, 0, nullptr);
    const xcb_atom_t pairs[] = {utf8, text, png, image};
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, list, atomPair, 32, 4, pairs);
    xcb_convert_selection(c, window, clip, multiple, list, XCB_CURRENT_TIME);
    xcb_flush(c);
    Owned<xcb_generic_event_t> event;
    do {
        event.reset(xcb_wait_for_event(c));
    } while (event && (event->response_type & 0x7F) != XCB_SELECTION_NOTIFY);
    ASSERT_TRUE(event);
    EXPECT_EQ(reinterpret_cast<const xcb_selection_notify_event_t*>(event.get())->property, list);
    auto read = [&](xcb_atom_t property) {
        Owned<xcb_get_property_reply_t> reply(xcb_get_property_reply(
            c, xcb_get_property(c, 0, window, property, XCB_GET_PROPERTY_TYPE_ANY, 0, 1 << 20), nullptr));
        const auto* bytes = static_cast<const char*>(xcb_get_property_value(reply.get()));
        return std::string(bytes, static_cast<std::size_t>(xcb_get_property_value_length(reply.get())));
    };
    const xcb_atom_t answered[] = {utf8, text, png, XCB_NONE};
    EXPECT_EQ(read(list), std::string(reinterpret_cast<const char*>(answered), sizeof answered));
    EXPECT_EQ(read(text), "一次取多个 targets");
}

TEST_F(X11Clipboard, LargeImagesCrossBothWaysInChunks) {
    // About 20 MiB each way: far above one property, so both go by INCR.
    const desktop::RGBAImage picture = noise(3000, 2400);
    auto png = desktop::EncodePNG(picture);
    ASSERT_TRUE(png);
    ASSERT_GT(png->size(), std::size_t{20} << 20);
    auto owner = xclipOwns("image/png", *png);
    auto snap = clipboard->ReadSnapshot();
    ASSERT_TRUE(snap) << snap.error().message();
    ASSERT_EQ(snap->Type, desktop::ContentImage);
    EXPECT_TRUE(snap->DIB == desktop::EncodeDIB(picture)) << "the image read differs";
    owner.reset();

    const std::string dib = desktop::EncodeDIB(picture);
    ASSERT_TRUE(clipboard->WriteDIB(dib));
    auto bmp = xclipReads("image/bmp");
    ASSERT_TRUE(bmp);
    EXPECT_EQ(bmp->size(), desktop::kBMPFileHeaderSize + dib.size());
    EXPECT_TRUE(*bmp == *desktop::BMPFromDIB(dib)) << "the BMP read differs";
    auto served = xclipReads("image/png");
    ASSERT_TRUE(served);
    EXPECT_TRUE(desktop::DIBFromPNG(*served) == dib) << "the PNG read differs";
}

TEST_F(X11Clipboard, SequenceMovesWithEveryChange) {
    const auto start = clipboard->SequenceNumber();
    auto empty = clipboard->ReadSnapshot();
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->Type, desktop::ContentNone);
    EXPECT_EQ(empty->Seq, start);

    auto first = clipboard->WriteText("one");
    auto second = clipboard->WriteText("two");
    ASSERT_TRUE(first && second);
    EXPECT_NE(*first, start);
    EXPECT_NE(*second, *first);
    // Reading does not move it, nor do the notices of our own ownership.
    std::this_thread::sleep_for(100ms);
    auto mine = clipboard->ReadSnapshot();
    ASSERT_TRUE(mine);
    EXPECT_EQ(mine->Seq, *second);
    EXPECT_EQ(mine->Text, "two");

    // Another client takes over: a new number, its content.
    auto owner = xclipOwns("UTF8_STRING", "theirs");
    auto theirs = clipboard->ReadSnapshot();
    ASSERT_TRUE(theirs);
    EXPECT_NE(theirs->Seq, *second);
    EXPECT_EQ(theirs->Text, "theirs");
    EXPECT_EQ(xclipReads("UTF8_STRING"), "theirs");

    // It goes away: the clipboard is empty, under another number.
    owner.reset();
    ASSERT_TRUE(eventually([&] { return clipboard->SequenceNumber() != theirs->Seq; }));
    auto gone = clipboard->ReadSnapshot();
    ASSERT_TRUE(gone);
    EXPECT_EQ(gone->Type, desktop::ContentNone);

    // A second clipboard of ours on the same display sees the first one's
    // writes like any other client's.
    auto other = Clipboard::Open(server.display());
    ASSERT_TRUE(other);
    const auto otherStart = (*other)->SequenceNumber();
    ASSERT_TRUE(clipboard->WriteText("from the first"));
    ASSERT_TRUE(eventually([&] { return (*other)->SequenceNumber() != otherStart; }));
    auto seen = (*other)->ReadSnapshot();
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->Text, "from the first");
}

TEST_F(X11Clipboard, RefusalsAndErrors) {
    auto shortDIB = clipboard->WriteDIB(std::string(39, '\0'));
    ASSERT_FALSE(shortDIB);
    EXPECT_EQ(shortDIB.error().message(), "invalid DIB payload");
    auto noFiles = clipboard->WriteFiles({});
    ASSERT_FALSE(noFiles);
    EXPECT_EQ(noFiles.error().message(), "empty file list");

    // An owner offering an image it cannot hand over: the probe goes on and
    // finds nothing usable.
    auto owner = xclipOwns("image/png", "not a png at all");
    auto snap = clipboard->ReadSnapshot();
    ASSERT_TRUE(snap);
    EXPECT_EQ(snap->Type, desktop::ContentNone);

    for (const std::string& display : {std::string(""), std::string(":4095")}) {
        auto none = Clipboard::Open(display);
        ASSERT_FALSE(none) << display;
    }
    EXPECT_EQ(Clipboard::Open("").error().message(), "no display: none named");
    EXPECT_EQ(Clipboard::Open(":4095").error().message(),
              "cannot open display \":4095\": socket, pipe or stream error");
}

// Text kept after the writer goes, with a holder run on a thread of the
// test instead of a process of its own.
TEST_F(X11Clipboard, KeptTextOutlivesTheWriterInAHolder) {
    const std::string text = "留在剪贴板上 kept";
    ASSERT_TRUE(clipboard->WriteText(text));
    auto holder = Clipboard::Open(server.display());
    ASSERT_TRUE(holder);
    std::string handoff;
    std::optional<Status> held;
    std::thread holding;
    auto kept = clipboard->KeepAfterExit([&](const std::string& path) -> Status {
        handoff = path;
        holding = std::thread([&, path] { held = (*holder)->HoldKept(path); });
        return {};
    });
    ASSERT_TRUE(kept) << kept.error().message();
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(handoff).parent_path())) << handoff;
    clipboard.reset();
    EXPECT_EQ(xclipReads("UTF8_STRING"), text);
    // Another copy ends the holder.
    auto other = xclipOwns("UTF8_STRING", "another copy");
    holding.join();
    ASSERT_TRUE(held);
    EXPECT_TRUE(*held) << held->error().message();
}

TEST_F(X11Clipboard, KeepAfterExitCases) {
    struct Case {
        const char* name;
        std::function<void()> before;  // what the clipboard holds
        Status holderStart;
        std::string error;  // "" when it keeps (or has nothing to keep)
        bool holderAsked;
    };
    std::unique_ptr<Child> xclip;
    const Case cases[] = {
        {"the holder cannot start", [&] { ASSERT_TRUE(clipboard->WriteText("t")); },
         fail("exec: \"wendaro\": No such file or directory"),
         "keep the clipboard: exec: \"wendaro\": No such file or directory", true},
        {"the holder never takes over", [&] { ASSERT_TRUE(clipboard->WriteText("t")); }, Status{},
         "keep the clipboard: nobody took the clipboard over", true},
        {"another client copied since", [&] { xclip = xclipOwns("UTF8_STRING", "theirs"); }, Status{}, "", false},
        {"not text", [&] { ASSERT_TRUE(clipboard->WriteDIB(desktop::EncodeDIB(noise(4, 4)))); }, Status{},
         "the clipboard holds no text", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.before();
        std::string handoff;
        auto kept = clipboard->KeepAfterExit([&](const std::string& path) {
            handoff = path;
            return c.holderStart;
        });
        EXPECT_EQ(kept ? "" : kept.error().message(), c.error);
        EXPECT_EQ(!handoff.empty(), c.holderAsked);
        // The handoff never outlives a holder that did not take it.
        if (!handoff.empty()) {
            EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(handoff).parent_path()));
        }
    }
    auto missing = clipboard->HoldKept("/nonexistent/handoff");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "open /nonexistent/handoff: No such file or directory");
}

}  // namespace
}  // namespace wendaro::x11test
