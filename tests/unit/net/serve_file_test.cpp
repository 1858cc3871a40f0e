#include "net/serve_file.h"

#include <gtest/gtest.h>

#include <fstream>
#include <random>

#include "net/http_date.h"
#include "net/mime_types.h"
#include "net/multipart.h"
#include "net/sniff.h"
#include "test_support.h"

namespace wendaro::net {
namespace {

using namespace std::chrono_literals;
using wendaro::testing::RecordingWriter;
using wendaro::testing::StringBody;

class StringSeeker : public ReadSeeker {
public:
    explicit StringSeeker(std::string s) : s_(std::move(s)) {}
    Result<std::size_t> read(char* buf, std::size_t n) override {
        std::size_t k = std::min(n, s_.size() - pos_);
        s_.copy(buf, k, pos_);
        pos_ += k;
        return k;
    }
    Status seek(std::int64_t off) override {
        if (off < 0 || static_cast<std::size_t>(off) > s_.size()) return fail("seek out of range");
        pos_ = static_cast<std::size_t>(off);
        return {};
    }
private:
    std::string s_;
    std::size_t pos_ = 0;
};

// Tue, 05 Mar 2024 10:20:30 GMT, plus a fraction the header cannot show.
SystemTime modTime() {
    return SystemTime(std::chrono::sys_days(std::chrono::year{2024} / 3 / 5) + 10h + 20min + 30s + 500ms);
}

void serve(RecordingWriter& w, const std::string& method, std::vector<std::pair<std::string, std::string>> headers,
           const std::string& name, const std::string& content, SystemTime mod = modTime()) {
    Request req;
    req.method = method;
    req.path = "/f";
    for (auto& [k, v] : headers) req.headers.add(k, v);
    StringBody body("");
    req.body = &body;
    StringSeeker src(content);
    serveContent(req, w, name, mod, static_cast<std::int64_t>(content.size()), src);
}

TEST(ServeContent, RangesAndConditions) {
    const std::string date = "Tue, 05 Mar 2024 10:20:30 GMT";
    struct Case {
        const char* name;
        const char* method;
        std::vector<std::pair<std::string, std::string>> headers;
        int status;
        const char* body;
        const char* contentRange;   // "" when absent
        const char* contentLength;  // "" when absent
    } cases[] = {
        {"whole", "GET", {}, 200, "0123456789", "", "10"},
        {"middle", "GET", {{"Range", "bytes=2-4"}}, 206, "234", "bytes 2-4/10", "3"},
        {"suffix", "GET", {{"Range", "bytes=-3"}}, 206, "789", "bytes 7-9/10", "3"},
        {"suffix longer than content", "GET", {{"Range", "bytes=-30"}}, 206, "0123456789", "bytes 0-9/10", "10"},
        {"open end", "GET", {{"Range", "bytes=5-"}}, 206, "56789", "bytes 5-9/10", "5"},
        {"end past size", "GET", {{"Range", "bytes=8-100"}}, 206, "89", "bytes 8-9/10", "2"},
        {"spaces", "GET", {{"Range", "bytes= 1-1 "}}, 206, "1", "bytes 1-1/10", "1"},
        {"past the end", "GET", {{"Range", "bytes=20-30"}}, 416, "invalid range: failed to overlap\n", "bytes */10",
         ""},
        {"empty suffix", "GET", {{"Range", "bytes=-0"}}, 416, "invalid range: failed to overlap\n", "bytes */10", ""},
        {"reversed", "GET", {{"Range", "bytes=5-2"}}, 416, "invalid range\n", "", ""},
        {"other unit", "GET", {{"Range", "items=0-1"}}, 416, "invalid range\n", "", ""},
        {"no dash", "GET", {{"Range", "bytes=5"}}, 416, "invalid range\n", "", ""},
        {"overlapping too much", "GET", {{"Range", "bytes=0-9,0-9"}}, 200, "0123456789", "", "10"},
        {"not modified", "GET", {{"If-Modified-Since", date}}, 304, "", "", ""},
        {"not modified, later date", "GET", {{"If-Modified-Since", "Wed, 06 Mar 2024 00:00:00 GMT"}}, 304, "", "", ""},
        {"modified", "GET", {{"If-Modified-Since", "Tue, 05 Mar 2024 10:20:29 GMT"}}, 200, "0123456789", "", "10"},
        {"bad date ignored", "GET", {{"If-Modified-Since", "yesterday"}}, 200, "0123456789", "", "10"},
        {"modified since, POST", "POST", {{"If-Modified-Since", date}}, 200, "0123456789", "", "10"},
        {"unmodified since", "GET", {{"If-Unmodified-Since", date}}, 200, "0123456789", "", "10"},
        {"modified after", "GET", {{"If-Unmodified-Since", "Tue, 05 Mar 2024 10:20:29 GMT"}}, 412, "", "", ""},
        {"if-match any", "GET", {{"If-Match", "*"}}, 200, "0123456789", "", "10"},
        {"if-match tag", "GET", {{"If-Match", "\"abc\""}}, 412, "", "", ""},
        {"if-none-match any", "GET", {{"If-None-Match", "*"}}, 304, "", "", ""},
        {"if-none-match any, PUT", "PUT", {{"If-None-Match", "*"}}, 412, "", "", ""},
        {"if-none-match tag", "GET", {{"If-None-Match", "\"abc\""}, {"If-Modified-Since", date}}, 200, "0123456789",
         "", "10"},
        {"if-range date", "GET", {{"Range", "bytes=0-1"}, {"If-Range", date}}, 206, "01", "bytes 0-1/10", "2"},
        {"if-range old date", "GET", {{"Range", "bytes=0-1"}, {"If-Range", "Mon, 04 Mar 2024 10:20:30 GMT"}}, 200,
         "0123456789", "", "10"},
        {"if-range tag", "GET", {{"Range", "bytes=0-1"}, {"If-Range", "\"abc\""}}, 200, "0123456789", "", "10"},
        {"head", "HEAD", {}, 200, "", "", "10"},
        {"head with range", "HEAD", {{"Range", "bytes=2-4"}}, 206, "", "bytes 2-4/10", "3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingWriter w;
        serve(w, c.method, c.headers, "digits.txt", "0123456789");
        EXPECT_EQ(w.status, c.status);
        EXPECT_EQ(w.body, c.body);
        EXPECT_EQ(w.headers.get("Content-Range"), c.contentRange);
        EXPECT_EQ(w.headers.get("Content-Length"), c.contentLength);
        EXPECT_EQ(w.headers.get("Last-Modified"), date);
        EXPECT_FALSE(w.headers.has("Etag"));
        if (c.status == 200 || c.status == 206) {
            EXPECT_EQ(w.headers.get("Accept-Ranges"), "bytes");
            EXPECT_EQ(w.headers.get("Content-Type"), "text/plain; charset=utf-8");
        }
        if (c.status == 304) {
            EXPECT_FALSE(w.headers.has("Content-Type"));
        }
    }
}

TEST(ServeContent, MultipleRanges) {
    RecordingWriter w;
    serve(w, "GET", {{"Range", "bytes=0-1, 5-6,-1"}}, "d.bin", "0123456789");
    EXPECT_EQ(w.status, 206);
    auto ct = parseMediaType(w.headers.get("Content-Type"));
    ASSERT_TRUE(ct);
    EXPECT_EQ(ct->type, "multipart/byteranges");
    EXPECT_EQ(w.headers.get("Content-Length"), std::to_string(w.body.size()));
    EXPECT_FALSE(w.headers.has("Content-Range"));
    StringBody body(w.body, 5);
    MultipartReader r(ct->params["boundary"], body);
    struct Want {
        const char* range;
        const char* content;
    } wants[] = {{"bytes 0-1/10", "01"}, {"bytes 5-6/10", "56"}, {"bytes 9-9/10", "9"}};
    for (const auto& want : wants) {
        auto p = r.nextPart();
        ASSERT_TRUE(p && *p);
        EXPECT_EQ((*p)->headers().get("Content-Range"), want.range);
        EXPECT_EQ((*p)->headers().get("Content-Type"), "text/plain; charset=utf-8");
        EXPECT_EQ((*p)->readAll(100).value(), want.content);
    }
    auto end = r.nextPart();
    ASSERT_TRUE(end);
    EXPECT_EQ(*end, nullptr);

    RecordingWriter head;
    serve(head, "HEAD", {{"Range", "bytes=0-1,5-6,-1"}}, "d.bin", "0123456789");
    EXPECT_EQ(head.status, 206);
    EXPECT_EQ(head.headers.get("Content-Length"), w.headers.get("Content-Length"));
    EXPECT_EQ(head.body, "");
}

TEST(ServeContent, TypesAndEdgeCases) {
    const std::string png = std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16) + std::string(600, 'z');
    {
        // Sniffed from the content, which is then served from its start.
        RecordingWriter w;
        serve(w, "GET", {}, "picture", png);
        EXPECT_EQ(w.headers.get("Content-Type"), "image/png");
        EXPECT_TRUE(w.body == png);
    }
    {
        // The handler's type wins; an empty file ignores the range.
        RecordingWriter w;
        w.headers.set("Content-Type", "application/x-custom");
        serve(w, "GET", {{"Range", "bytes=0-5"}}, "x.html", "");
        EXPECT_EQ(w.status, 200);
        EXPECT_EQ(w.headers.get("Content-Type"), "application/x-custom");
        EXPECT_EQ(w.headers.get("Content-Length"), "0");
    }
    {
        // Without a modification time there is no Last-Modified and no 304.
        RecordingWriter w;
        serve(w, "GET", {{"If-Modified-Since", "Tue, 05 Mar 2024 10:20:30 GMT"}}, "a.JSON", "{}", SystemTime{});
        EXPECT_EQ(w.status, 200);
        EXPECT_FALSE(w.headers.has("Last-Modified"));
        EXPECT_EQ(w.headers.get("Content-Type"), "application/json");
    }
}

TEST(ServeFile, FromDisk) {
    wendaro::testing::TempDir dir;
    std::string data(3 << 20, '\0');
    std::mt19937 rng(9);
    for (auto& c : data) c = static_cast<char>(rng());
    std::ofstream(fsPath(dir.file("报告.pdf")), std::ios::binary) << data;

    auto get = [&](const std::string& path, const char* range) {
        Request req;
        req.method = "GET";
        if (range) req.headers.set("Range", range);
        StringBody body("");
        req.body = &body;
        RecordingWriter w;
        serveFile(req, w, path);
        return w;
    };
    auto whole = get(dir.file("报告.pdf"), nullptr);
    EXPECT_EQ(whole.status, 200);
    EXPECT_EQ(whole.headers.get("Content-Type"), "application/pdf");
    EXPECT_TRUE(whole.body == data);
    EXPECT_TRUE(parseHTTPDate(whole.headers.get("Last-Modified")).has_value());

    // A range that crosses the 1 MiB read size.
    auto part = get(dir.file("报告.pdf"), "bytes=1000000-2100000");
    EXPECT_EQ(part.status, 206);
    EXPECT_EQ(part.headers.get("Content-Range"), "bytes 1000000-2100000/3145728");
    EXPECT_TRUE(part.body == data.substr(1000000, 1100001));

    EXPECT_EQ(get(dir.file("missing.txt"), nullptr).status, 404);
    EXPECT_EQ(get(dir.str(), nullptr).status, 404);

    auto f = SeekableFile::open(dir.file("missing.txt"));
    ASSERT_FALSE(f);
    EXPECT_EQ(f.error().message(), "open " + dir.file("missing.txt") + ": No such file or directory");
    EXPECT_TRUE(f.error().is(ErrorKind::notFound));
    // A file name used as a folder is as missing as a missing file.
    auto below = SeekableFile::open(dir.file("报告.pdf") + "/x");
    ASSERT_FALSE(below);
    EXPECT_TRUE(below.error().is(ErrorKind::notFound)) << below.error().message();
}

TEST(DetectContentType, Table) {
    using namespace std::string_literals;
    struct Case {
        const char* name;
        std::string data;
        const char* want;
    } cases[] = {
        {"empty", "", "text/plain; charset=utf-8"},
        {"png", "\x89PNG\x0D\x0A\x1A\x0A\0\0"s, "image/png"},
        {"jpeg", "\xFF\xD8\xFF\xE0\0\x10JFIF"s, "image/jpeg"},
        {"gif", "GIF89a...", "image/gif"},
        {"webp", "RIFF\x10\0\0\0WEBPVP8 "s, "image/webp"},
        {"pdf", "%PDF-1.7\n", "application/pdf"},
        {"html", "  \n<!DOCTYPE html><html>", "text/html; charset=utf-8"},
        {"html tag in lower case", "<html>", "text/html; charset=utf-8"},
        {"tag needs an end", "<htmlx>", "text/plain; charset=utf-8"},
        {"comment", "<!-- x -->", "text/html; charset=utf-8"},
        {"xml", "<?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
        {"utf-8 text", "你好, world\r\n\tindented", "text/plain; charset=utf-8"},
        {"utf-8 bom", "\xEF\xBB\xBFhi", "text/plain; charset=utf-8"},
        {"utf-16le bom", "\xFF\xFEh\0i\0"s, "text/plain; charset=utf-16le"},
        {"zip", "PK\x03\x04\x14\0"s, "application/zip"},
        {"gzip", "\x1F\x8B\x08\0"s, "application/x-gzip"},
        {"wasm", "\0asm\x01\0\0\0"s, "application/wasm"},
        {"mp4", "\0\0\0\x18" "ftypmp42\0\0\0\0mp42isom"s, "video/mp4"},
        {"webm", "\x1A\x45\xDF\xA3", "video/webm"},
        {"ogg", "OggS\0\x02"s, "application/ogg"},
        {"wave", "RIFF\x24\0\0\0WAVEfmt "s, "audio/wave"},
        {"binary", "\x01\x02\x03\x04garbage"s, "application/octet-stream"},
        {"escape sequence is text", "hello\x1b[0m", "text/plain; charset=utf-8"},
        {"control byte after text", "hello\x07", "application/octet-stream"},
        {"exe", "MZ\x90\0\x03\0"s, "application/octet-stream"},
        // Only the first 512 bytes count.
        {"late binary", std::string(512, 'a') + "\x01"s, "text/plain; charset=utf-8"},
    };
    for (const auto& c : cases) EXPECT_EQ(detectContentType(c.data), c.want) << c.name;
}

TEST(MimeTypeByExtension, Table) {
    struct Case {
        const char* ext;
        const char* want;
    } cases[] = {
        {".html", "text/html; charset=utf-8"}, {".CSS", "text/css; charset=utf-8"},
        {".js", "text/javascript; charset=utf-8"}, {".json", "application/json"},
        {".png", "image/png"}, {".jpg", "image/jpeg"}, {"jpeg", "image/jpeg"},
        {".svg", "image/svg+xml"}, {".pdf", "application/pdf"}, {".txt", "text/plain; charset=utf-8"},
        {".zip", "application/zip"}, {".mp4", "video/mp4"}, {".wasm", "application/wasm"},
        {".xml", "text/xml; charset=utf-8"}, {".unknownext", ""}, {"", ""}, {".", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(mimeTypeByExtension(c.ext), c.want) << c.ext;
}

TEST(ContentDisposition, Table) {
    struct Case {
        const char* disposition;
        const char* name;
        const char* want;
    } cases[] = {
        {"attachment", "report.pdf", "attachment; filename=report.pdf"},
        {"attachment", "a b.txt", "attachment; filename=\"a b.txt\""},
        {"attachment", "照片.zip", "attachment; filename*=utf-8''%E7%85%A7%E7%89%87.zip"},
        {"attachment", "say \"hi\".txt", "attachment; filename=\"say \\\"hi\\\".txt\""},
        {"attachment", "back\\slash", "attachment; filename=\"back\\\\slash\""},
        {"attachment", "100% 'sure'.txt\n", "attachment; filename*=utf-8''100%25%20%27sure%27.txt%0A"},
        {"Inline", "x", "inline; filename=x"},
        {"attachment", "", "attachment; filename=\"\""},
        {"bad value", "x", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(contentDisposition(c.disposition, c.name), c.want) << c.name;
    // What we produce parses back to the same name.
    for (const char* name : {"report.pdf", "a b.txt", "照片.zip", "say \"hi\".txt"}) {
        auto mt = parseMediaType(contentDisposition("attachment", name));
        ASSERT_TRUE(mt) << name;
        EXPECT_EQ(mt->params["filename"], name);
    }
}

TEST(HTTPDate, FormatAndParse) {
    EXPECT_EQ(httpDate(modTime()), "Tue, 05 Mar 2024 10:20:30 GMT");
    EXPECT_EQ(httpDate(SystemTime{}), "Thu, 01 Jan 1970 00:00:00 GMT");
    auto want = std::chrono::time_point_cast<SystemTime::duration>(std::chrono::sys_days(std::chrono::year{1994} / 11 / 6) + 8h +
                                                                    49min + 37s);
    struct Case {
        const char* in;
        bool ok;
    } cases[] = {
        {"Sun, 06 Nov 1994 08:49:37 GMT", true},
        {"Sunday, 06-Nov-94 08:49:37 GMT", true},
        {"Sun Nov  6 08:49:37 1994", true},
        {"Sun, 06 Nov 1994 08:49:37 UTC", false},
        {"Sun, 31 Feb 1994 08:49:37 GMT", false},
        {"Sun, 06 Nov 1994 25:49:37 GMT", false},
        {"06 Nov 1994", false},
        {"", false},
    };
    for (const auto& c : cases) {
        auto t = parseHTTPDate(c.in);
        EXPECT_EQ(t.has_value(), c.ok) << c.in;
        if (c.ok && t) {
            EXPECT_TRUE(*t == want) << c.in;
        }
    }
}

}  // namespace
}  // namespace wendaro::net
