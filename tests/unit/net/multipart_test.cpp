#include "net/multipart.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <random>

#include "core/files.h"
#include "core/hexrand.h"
#include "core/strings.h"
#include "net_test_util.h"
#include "test_support.h"

namespace wendaro::net {
namespace {

using wendaro::testing::StringBody;

std::string randomData(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; i += 4) {
        auto v = rng();
        std::memcpy(s.data() + i, &v, std::min<std::size_t>(4, n - i));
    }
    return s;
}

struct FormPart {
    std::string field;
    std::string file;  // empty: a plain field
    std::string content;
};

std::string buildForm(const std::vector<FormPart>& parts, const std::string& boundary) {
    std::string out;
    MultipartWriter w(
        [&out](std::string_view s) -> Status {
            out.append(s);
            return {};
        },
        boundary);
    for (const auto& p : parts) {
        auto st = p.file.empty() ? w.createFormField(p.field) : w.createFormFile(p.field, p.file);
        EXPECT_TRUE(st.has_value());
        EXPECT_TRUE(w.write(p.content).has_value());
    }
    EXPECT_TRUE(w.close().has_value());
    return out;
}

// Reads a part to its end in reads of at most `chunk` bytes.
Result<std::string> readPart(Part& p, std::size_t chunk) {
    std::string out;
    std::string buf(chunk, '\0');
    for (;;) {
        auto r = p.read(buf.data(), chunk);
        if (!r) return fail(r.error());
        if (*r == 0) return out;
        out.append(buf.data(), *r);
    }
}

TEST(Multipart, WriterOutputIsExact) {
    std::string out;
    MultipartWriter w(
        [&out](std::string_view s) -> Status {
            out.append(s);
            return {};
        },
        "XyZ");
    EXPECT_EQ(w.contentType(), "multipart/form-data; boundary=XyZ");
    ASSERT_TRUE(w.createFormField("note"));
    ASSERT_TRUE(w.write("hi"));
    ASSERT_TRUE(w.createFormFile("f\"x", "a\\b\"c.txt"));
    ASSERT_TRUE(w.write("data"));
    ASSERT_TRUE(w.close());
    EXPECT_EQ(out,
              "--XyZ\r\nContent-Disposition: form-data; name=\"note\"\r\n\r\nhi"
              "\r\n--XyZ\r\nContent-Disposition: form-data; name=\"f\\\"x\"; filename=\"a\\\\b\\\"c.txt\"\r\n"
              "Content-Type: application/octet-stream\r\n\r\ndata"
              "\r\n--XyZ--\r\n");
    EXPECT_FALSE(w.createFormField("late"));
}

TEST(Multipart, WriterRandomBoundaryAndErrors) {
    auto a = MultipartWriter::create([](std::string_view) -> Status { return {}; });
    auto b = MultipartWriter::create([](std::string_view) -> Status { return {}; });
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->boundary().size(), 60u);
    EXPECT_NE(a->boundary(), b->boundary());
    EXPECT_EQ(a->write("x").error().message(), "multipart: write before a part was created");

    // The sink's first error ends the form.
    int calls = 0;
    MultipartWriter w([&calls](std::string_view) -> Status {
        ++calls;
        return fail("disk full");
    }, "b");
    EXPECT_EQ(w.createFormField("x").error().message(), "disk full");
    EXPECT_EQ(w.write("y").error().message(), "disk full");
    EXPECT_EQ(w.close().error().message(), "disk full");
    EXPECT_EQ(calls, 1);

    // A CR or LF in a name cannot start a header line of its own.
    EXPECT_EQ(escapeFormQuotes("a\r\nX-Evil: 1"), "a%0D%0AX-Evil: 1");
}

TEST(Multipart, RoundTripWithBoundaryLikeContent) {
    const std::string boundary = "b0undary";
    std::string tricky = "\r\n--";
    tricky += "\r\n--b0und";                  // a prefix of the delimiter
    tricky += "\r\n--b0undaryX";             // the delimiter followed by content
    tricky += "\r\n--b0undary-x";            // one dash is not the closing mark
    tricky += "--b0undary\r\n";              // without the leading line break
    tricky += "\r\r\n\n--\r\n";
    tricky += randomData(3000, 1);
    tricky += "\r\n--b0undar";               // ends with a partial delimiter
    std::vector<FormPart> parts = {
        {"note", "", "hello"},
        {"file", "one.bin", tricky},
        {"file", "empty.txt", ""},
        {"file", "two.bin", randomData(200000, 2)},
        {"file", "..\\..\\evil.dll", "MZ"},
        {"file", "照片.zip", "PK"},
        {"last", "", "\r\n"},
    };
    std::string body = buildForm(parts, boundary);
    for (std::size_t srcChunk : {std::size_t(1), std::size_t(7), std::size_t(4096), std::size_t(1) << 20}) {
        for (std::size_t readChunk : {std::size_t(1), std::size_t(13), std::size_t(1) << 16}) {
            if (srcChunk == 1 && readChunk == 1) continue;  // slow and adds nothing
            SCOPED_TRACE(std::to_string(srcChunk) + "/" + std::to_string(readChunk));
            StringBody src(body, srcChunk);
            auto r = MultipartReader::create("multipart/form-data; boundary=" + boundary, src);
            ASSERT_TRUE(r);
            for (const auto& want : parts) {
                auto p = r->nextPart();
                ASSERT_TRUE(p) << p.error().message();
                ASSERT_TRUE(*p);
                EXPECT_EQ((*p)->formName(), want.field);
                EXPECT_EQ((*p)->fileName(), want.file);
                EXPECT_EQ((*p)->headers().get("content-type"), want.file.empty() ? "" : "application/octet-stream");
                auto got = readPart(**p, readChunk);
                ASSERT_TRUE(got) << got.error().message();
                EXPECT_TRUE(*got == want.content) << want.field << " " << got->size() << " vs " << want.content.size();
            }
            auto end = r->nextPart();
            ASSERT_TRUE(end);
            EXPECT_EQ(*end, nullptr);
            end = r->nextPart();
            ASSERT_TRUE(end);
            EXPECT_EQ(*end, nullptr);
        }
    }
}

TEST(Multipart, LargePartInSmallAndLargeReads) {
    std::string big = randomData(20 << 20, 3);
    std::string body = buildForm({{"file", "big.bin", big}, {"after", "", "tail"}}, "0123456789abcdef");
    std::string want = sha256Hex(big);
    for (std::size_t readChunk : {std::size_t(1000), std::size_t(1) << 20}) {
        StringBody src(body, 1 << 16);
        auto r = MultipartReader::create("multipart/form-data; boundary=0123456789abcdef", src);
        ASSERT_TRUE(r);
        auto p = r->nextPart();
        ASSERT_TRUE(p && *p);
        Sha256 h;
        std::string buf(readChunk, '\0');
        std::size_t total = 0;
        for (;;) {
            auto n = (*p)->read(buf.data(), buf.size());
            ASSERT_TRUE(n);
            if (*n == 0) break;
            h.update(buf.data(), *n);
            total += *n;
        }
        EXPECT_EQ(total, big.size());
        EXPECT_EQ(h.hexDigest(), want);
        auto q = r->nextPart();
        ASSERT_TRUE(q && *q);
        EXPECT_EQ(readPart(**q, 100).value(), "tail");
    }
}

// Large reads of content skip the reader's buffer; what looks like a
// delimiter there, whole or cut off at the end of a source read, must still
// be found, and the parts after it read whole.
TEST(Multipart, LargeReadsFindEveryDelimiter) {
    const std::string boundary = "b0undary";
    std::string content = randomData(300000, 5);
    const std::size_t offsets[] = {70000, 131071, 196600, 262143, 299990};
    for (std::size_t off : offsets) content.insert(off, "\r\n--b0undar");
    content.insert(150000, "\r\n--b0undaryX");
    content += "\r\n--b0und";
    std::vector<FormPart> parts = {
        {"file", "one.bin", content},
        {"file", "two.bin", randomData(5000, 6)},
        {"note", "", "x"},
        {"file", "three.bin", randomData(1 << 20, 7)},
    };
    std::string body = buildForm(parts, boundary);
    for (std::size_t srcChunk : {std::size_t(1000), std::size_t(65536), std::size_t(300007), std::size_t(1) << 22}) {
        for (std::size_t readChunk : {std::size_t(20000), std::size_t(1) << 20}) {
            SCOPED_TRACE(std::to_string(srcChunk) + "/" + std::to_string(readChunk));
            StringBody src(body, srcChunk);
            MultipartReader r(boundary, src);
            for (const auto& want : parts) {
                auto p = r.nextPart();
                ASSERT_TRUE(p && *p);
                EXPECT_EQ((*p)->formName(), want.field);
                auto got = readPart(**p, readChunk);
                ASSERT_TRUE(got) << got.error().message();
                EXPECT_TRUE(*got == want.content) << want.field << " " << got->size() << " vs " << want.content.size();
            }
            auto end = r.nextPart();
            ASSERT_TRUE(end);
            EXPECT_EQ(*end, nullptr);
        }
    }
    // A body cut off inside a large part fails the read that meets the end.
    for (std::size_t cut : {std::size_t(150003), std::size_t(280000)}) {
        StringBody src(body.substr(0, cut), 65536);
        MultipartReader r(boundary, src);
        auto p = r.nextPart();
        ASSERT_TRUE(p && *p);
        auto got = readPart(**p, 1 << 20);
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().message(), "unexpected EOF");
    }
}

TEST(Multipart, UnreadContentIsSkipped) {
    std::string body = buildForm({{"a", "a.bin", randomData(700000, 4)}, {"b", "", "second"}}, "zz");
    StringBody src(body, 5000);
    auto r = MultipartReader::create("multipart/form-data; boundary=zz", src);
    ASSERT_TRUE(r);
    auto a = r->nextPart();
    ASSERT_TRUE(a && *a);
    char buf[10];
    ASSERT_EQ((*a)->read(buf, sizeof buf).value(), 10u);
    auto b = r->nextPart();
    ASSERT_TRUE(b && *b);
    EXPECT_EQ((*b)->formName(), "b");
    // The earlier part is finished once the reader has moved on.
    EXPECT_EQ((*a)->read(buf, sizeof buf).value(), 0u);
    EXPECT_EQ(readPart(**b, 64).value(), "second");
}

TEST(Multipart, ContentTypeErrors) {
    struct Case {
        const char* contentType;
        const char* err;  // "" when accepted
    } cases[] = {
        {"", "request Content-Type isn't multipart/form-data"},
        {"text/plain", "request Content-Type isn't multipart/form-data"},
        {"multipart/mixed; boundary=x", "request Content-Type isn't multipart/form-data"},
        {"multipart/form-data; boundary=x; junk", "request Content-Type isn't multipart/form-data"},
        {"multipart/form-data", "no multipart boundary param in Content-Type"},
        {"multipart/form-data; charset=utf-8", "no multipart boundary param in Content-Type"},
        {"multipart/form-data; boundary=\"\"", "multipart: boundary is empty"},
        {"Multipart/Form-Data; BOUNDARY=\"a b\";", ""},
        {"multipart/form-data;boundary=abc", ""},
    };
    StringBody src("");
    for (const auto& c : cases) {
        auto r = MultipartReader::create(c.contentType, src);
        if (*c.err) {
            ASSERT_FALSE(r) << c.contentType;
            EXPECT_EQ(r.error().message(), c.err) << c.contentType;
        } else {
            EXPECT_TRUE(r) << c.contentType;
        }
    }
}

TEST(Multipart, MalformedBodies) {
    const std::string head = "--B\r\nContent-Disposition: form-data; name=\"f\"\r\n\r\n";
    struct Case {
        const char* name;
        std::string body;
        const char* partErr;  // the first part's read error, "" when it reads fine
        const char* nextErr;  // the following nextPart(), "" for a clean end
    } cases[] = {
        {"complete", head + "hello\r\n--B--\r\n", "", ""},
        {"no final line break", head + "hello\r\n--B--", "", ""},
        {"epilogue", head + "hello\r\n--B--\r\ntrailing words\r\n", "", ""},
        {"truncated mid part", head + "hel", "unexpected EOF", "multipart: NextPart: EOF"},
        {"truncated after line break", head + "hello\r\n", "unexpected EOF", "multipart: NextPart: EOF"},
        {"no final boundary", head + "hello\r\n--B", "", "multipart: NextPart: EOF"},
        {"no closing dashes", head + "hello\r\n--B\r\n", "", "multipart: NextPart: unexpected EOF"},
        {"garbage after boundary", head + "hello\r\n--B--junk\r\n", "",
         "multipart: expecting a new Part; got line \"--B--junk\\r\\n\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StringBody src(c.body, 3);
        auto r = MultipartReader::create("multipart/form-data; boundary=B", src);
        ASSERT_TRUE(r);
        auto p = r->nextPart();
        ASSERT_TRUE(p && *p);
        auto got = readPart(**p, 2);
        if (*c.partErr) {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error().message(), c.partErr);
        } else {
            ASSERT_TRUE(got) << got.error().message();
            EXPECT_EQ(*got, "hello");
        }
        auto next = r->nextPart();
        if (*c.nextErr) {
            ASSERT_FALSE(next);
            EXPECT_EQ(next.error().message(), c.nextErr);
        } else {
            ASSERT_TRUE(next) << next.error().message();
            EXPECT_EQ(*next, nullptr);
        }
    }
}

TEST(Multipart, BodiesWithoutParts) {
    struct Case {
        const char* body;
        const char* err;
    } cases[] = {
        {"", "multipart: NextPart: EOF"},
        {"preamble only\r\n", "multipart: NextPart: EOF"},
        {"--B--\r\n", ""},
        {"preamble\r\n--B--", ""},
    };
    for (const auto& c : cases) {
        StringBody src(c.body);
        MultipartReader r("B", src);
        auto p = r.nextPart();
        if (*c.err) {
            ASSERT_FALSE(p) << c.body;
            EXPECT_EQ(p.error().message(), c.err);
        } else {
            ASSERT_TRUE(p) << c.body;
            EXPECT_EQ(*p, nullptr);
        }
    }
}

TEST(Multipart, SourceErrorIsReported) {
    std::string body = "--B\r\nContent-Disposition: form-data; name=\"f\"\r\n\r\n" + std::string(5000, 'x');
    StringBody src(body, 1000, 3000, "connection reset");
    MultipartReader r("B", src);
    auto p = r.nextPart();
    ASSERT_TRUE(p && *p);
    auto got = readPart(**p, 512);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "connection reset");
    auto next = r.nextPart();
    ASSERT_FALSE(next);
    EXPECT_EQ(next.error().message(), "multipart: NextPart: connection reset");
}

TEST(Multipart, PartHeaders) {
    std::string big(MultipartReader::maxHeaderBytes, 'a');
    struct Case {
        const char* name;
        std::string header;  // between the delimiter line and the blank line
        const char* err;
        const char* formName;
        const char* fileName;
    } cases[] = {
        {"no file name", "Content-Disposition: form-data; name=\"note\"\r\n", "", "note", ""},
        {"no disposition", "Content-Type: text/plain\r\n", "", "", ""},
        {"not form-data", "Content-Disposition: attachment; name=\"x\"; filename=\"f.txt\"\r\n", "", "", "f.txt"},
        {"bare tokens", "content-disposition: form-data; name=up; filename=a.txt\r\n", "", "up", "a.txt"},
        {"unescaped windows path", "Content-Disposition: form-data; name=\"f\"; filename=\"..\\..\\evil.dll\"\r\n", "",
         "f", "..\\..\\evil.dll"},
        {"escaped windows path", "Content-Disposition: form-data; name=\"f\"; filename=\"C:\\\\x\\\\y.txt\"\r\n", "",
         "f", "C:\\x\\y.txt"},
        {"slashes", "Content-Disposition: form-data; name=\"f\"; filename=\"../../etc/passwd\"\r\n", "", "f",
         "passwd"},
        {"extended name",
         "Content-Disposition: form-data; name=\"f\"; filename=\"fallback.zip\"; "
         "filename*=UTF-8''%E7%85%A7%E7%89%87.zip\r\n",
         "", "f", "照片.zip"},
        {"continued name", "Content-Disposition: form-data; name=\"f\"; filename*0*=utf-8''%E7%85%A7; filename*1=\".zip\"\r\n",
         "", "f", "照.zip"},
        {"folded field", "Content-Disposition: form-data;\r\n name=\"folded\"\r\n", "", "folded", ""},
        {"bad disposition", "Content-Disposition: form-data; name=\"f\r\n", "", "", ""},
        {"no colon", "Content-Disposition form-data\r\n", "malformed MIME header line: Content-Disposition form-data",
         "", ""},
        {"too large", "X-Big: " + big + "\r\n", "multipart: message too large", "", ""},
        {"truncated", "Content-Disposition: form-data; name=\"f\"", "multipart: NextPart: unexpected EOF", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string body = "--B\r\n" + c.header;
        if (std::string_view(c.name) != "truncated") body += "\r\ncontent\r\n--B--\r\n";
        StringBody src(body, 100);
        MultipartReader r("B", src);
        auto p = r.nextPart();
        if (*c.err) {
            ASSERT_FALSE(p);
            EXPECT_EQ(p.error().message(), c.err);
            continue;
        }
        ASSERT_TRUE(p && *p) << (p ? "" : p.error().message());
        EXPECT_EQ((*p)->formName(), c.formName);
        EXPECT_EQ((*p)->fileName(), c.fileName);
        EXPECT_EQ(readPart(**p, 100).value(), "content");
    }
}

TEST(Multipart, BareLineFeeds) {
    std::string body = "--B\nContent-Disposition: form-data; name=\"a\"\n\none\ntwo\n--B\n"
                       "Content-Disposition: form-data; name=\"b\"\n\nx\n--B--\n";
    StringBody src(body, 5);
    MultipartReader r("B", src);
    auto a = r.nextPart();
    ASSERT_TRUE(a && *a);
    EXPECT_EQ(readPart(**a, 3).value(), "one\ntwo");
    auto b = r.nextPart();
    ASSERT_TRUE(b && *b);
    EXPECT_EQ((*b)->formName(), "b");
    EXPECT_EQ(readPart(**b, 3).value(), "x");
    auto end = r.nextPart();
    ASSERT_TRUE(end);
    EXPECT_EQ(*end, nullptr);
}

TEST(MediaType, Parse) {
    struct Case {
        const char* in;
        const char* type;  // "" when it fails
        std::map<std::string, std::string> params;
    } cases[] = {
        {"text/html; charset=UTF-8", "text/html", {{"charset", "UTF-8"}}},
        {"form-data; name=\"a;b\"; filename=\"x y.txt\"", "form-data", {{"name", "a;b"}, {"filename", "x y.txt"}}},
        {"attachment; filename*=utf-8''%e2%82%ac%20rates", "attachment", {{"filename", "€ rates"}}},
        {"attachment; filename*=iso-8859-1''caf%E9", "attachment", {}},
        {"attachment; filename*0=\"a\"; filename*1=\"b\"; filename*2=c", "attachment", {{"filename", "abc"}}},
        {"attachment; filename=\"same\"; filename=\"same\"", "attachment", {{"filename", "same"}}},
        {"attachment; filename=\"a\"; filename=\"b\"", "", {}},
        {"TEXT/Plain;", "text/plain", {}},
        {"", "", {}},
        {"text/", "", {}},
        {"text/plain; =x", "", {}},
    };
    for (const auto& c : cases) {
        auto r = parseMediaType(c.in);
        if (!*c.type) {
            EXPECT_FALSE(r) << c.in;
            continue;
        }
        ASSERT_TRUE(r) << c.in << ": " << r.error().message();
        EXPECT_EQ(r->type, c.type) << c.in;
        EXPECT_EQ(r->params, c.params) << c.in;
    }
}

#ifndef _WIN32

// Python captures what curl sends for -F; our reader must see the same
// fields and bytes.
TEST(MultipartCounterpart, ReadsWhatCurlSends) {
    SKIP_WITHOUT_TOOLS();
    wendaro::testing::TempDir dir;
    std::string binary = randomData(300000, 5) + "\r\n--" + randomData(1000, 6);
    {
        std::ofstream(dir.file("a.bin"), std::ios::binary) << binary;
        std::ofstream(dir.file("notes.txt"), std::ios::binary) << "line one\nline two\n";
        std::ofstream(dir.file("capture.py")) << R"(import socket, subprocess, sys
s = socket.socket()
s.bind(('127.0.0.1', 0))
s.listen(1)
url = 'http://127.0.0.1:%d/up' % s.getsockname()[1]
curl = subprocess.Popen(['curl', '-s', '-o', '/dev/null', '-H', 'Expect:', '-F', 'note=hello world',
                         '-F', 'file=@' + sys.argv[1], '-F', 'doc=@' + sys.argv[2] + ';filename=renamed.txt', url])
c, _ = s.accept()
data = b''
while b'\r\n\r\n' not in data:
    data += c.recv(65536)
head, body = data.split(b'\r\n\r\n', 1)
fields = dict(l.split(': ', 1) for l in head.decode().split('\r\n')[1:])
fields = {k.lower(): v for k, v in fields.items()}
while len(body) < int(fields['content-length']):
    body += c.recv(65536)
c.sendall(b'HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n')
c.close()
curl.wait()
open(sys.argv[3], 'wb').write(body)
print(fields['content-type'], end='')
)";
    }
    std::string contentType =
        testing::run("python3 " + dir.file("capture.py") + " " + dir.file("a.bin") + " " + dir.file("notes.txt") +
                     " " + dir.file("body.raw"));
    ASSERT_TRUE(startsWith(contentType, "multipart/form-data; boundary=")) << contentType;
    auto body = readFile(dir.file("body.raw"));
    ASSERT_TRUE(body);
    StringBody src(*body, 1000);
    auto r = MultipartReader::create(contentType, src);
    ASSERT_TRUE(r);
    struct Want {
        const char* field;
        const char* file;
        std::string content;
    } wants[] = {{"note", "", "hello world"}, {"file", "a.bin", binary}, {"doc", "renamed.txt", "line one\nline two\n"}};
    for (const auto& w : wants) {
        auto p = r->nextPart();
        ASSERT_TRUE(p && *p) << (p ? "" : p.error().message());
        EXPECT_EQ((*p)->formName(), w.field);
        EXPECT_EQ((*p)->fileName(), w.file);
        auto got = readPart(**p, 4096);
        ASSERT_TRUE(got);
        EXPECT_TRUE(*got == w.content) << w.field;
    }
    auto end = r->nextPart();
    ASSERT_TRUE(end);
    EXPECT_EQ(*end, nullptr);
}

// Python's email parser reads a form our writer produced.
TEST(MultipartCounterpart, PythonParsesWhatWeWrite) {
    SKIP_WITHOUT_TOOLS();
    wendaro::testing::TempDir dir;
    std::string binary = randomData(100000, 7) + "\r\n--\r\n";
    std::string body;
    auto w = MultipartWriter::create([&body](std::string_view s) -> Status {
        body.append(s);
        return {};
    });
    ASSERT_TRUE(w);
    ASSERT_TRUE(w->createFormField("note"));
    ASSERT_TRUE(w->write("hello"));
    ASSERT_TRUE(w->createFormFile("file", "we \"quoted\".bin"));
    ASSERT_TRUE(w->write(binary));
    ASSERT_TRUE(w->close());
    {
        std::ofstream(dir.file("body.raw"), std::ios::binary) << body;
        std::ofstream(dir.file("parse.py")) << R"(import hashlib, sys
from email import policy
from email.parser import BytesParser
data = open(sys.argv[2], 'rb').read()
msg = BytesParser(policy=policy.HTTP).parsebytes(b'Content-Type: ' + sys.argv[1].encode() + b'\r\n\r\n' + data)
for part in msg.iter_parts():
    payload = part.get_payload(decode=True)
    print(part.get_param('name', header='content-disposition'), part.get_filename(), len(payload),
          hashlib.sha256(payload).hexdigest())
)";
    }
    std::string out = testing::run("python3 " + dir.file("parse.py") + " '" + w->contentType() + "' " +
                                   dir.file("body.raw"));
    EXPECT_EQ(out, "note None 5 " + sha256Hex("hello") + "\nfile we \"quoted\".bin " +
                       std::to_string(binary.size()) + " " + sha256Hex(binary) + "\n");
}

#endif

}  // namespace
}  // namespace wendaro::net
