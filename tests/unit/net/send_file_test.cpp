// File bodies: the server's direct copy (sendfile on Linux, overlapped sends
// on Windows) and the buffered copy every other writer uses, through whole
// files, ranges and failures.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <random>

#include "net/multipart.h"
#include "net/net_test_util.h"
#include "net/seekable_file.h"
#include "net/serve_file.h"
#include "test_support.h"

namespace wendaro::net {
namespace {

using namespace std::chrono_literals;
using testing::bodyOf;
using testing::RawConn;
using testing::TestServer;

std::string randomBytes(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(rng());
    return s;
}

void writeFile(const std::string& path, const std::string& data) {
    std::ofstream(fsPath(path), std::ios::binary) << data;
}

// A file served by a real server, read back by the client.
TEST(SendFile, ServedFilesArriveWhole) {
    wendaro::testing::TempDir dir;
    const std::string big = randomBytes((3 << 20) + 333, 1);
    const std::string small = randomBytes(900, 2);
    writeFile(dir.file("big.bin"), big);
    writeFile(dir.file("small.bin"), small);
    TestServer srv([&](Request& req, ResponseWriter& w) { serveFile(req, w, dir.file(req.query("f"))); });
    Client client;
    struct Case {
        const char* file;
        const char* method;
        const char* range;
        int status;
        std::string body;
    } cases[] = {
        {"big.bin", "GET", nullptr, 200, big},
        {"big.bin", "GET", "bytes=1000000-2100000", 206, big.substr(1000000, 1100001)},
        {"big.bin", "GET", "bytes=-70000", 206, big.substr(big.size() - 70000)},
        {"big.bin", "HEAD", nullptr, 200, ""},
        {"small.bin", "GET", nullptr, 200, small},
        {"small.bin", "GET", "bytes=10-19", 206, small.substr(10, 10)},
    };
    // One client in turn: each response must leave the connection fit for
    // the next request.
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.file + " " + (c.range ? c.range : "whole"));
        ClientRequest req;
        req.method = c.method;
        req.url = srv.url(std::string("/f?f=") + c.file);
        if (c.range) req.headers.set("Range", c.range);
        auto resp = client.send(Context::background(), std::move(req));
        ASSERT_TRUE(resp) << resp.error().message();
        EXPECT_EQ(resp->status, c.status);
        std::string got = bodyOf(*resp);
        EXPECT_EQ(got.size(), c.body.size());
        EXPECT_TRUE(got == c.body);
        if (std::string(c.method) == "HEAD") {
            EXPECT_EQ(resp->headers.get("Content-Length"), std::to_string(big.size()));
        }
    }
}

TEST(SendFile, MultipleRangesKeepTheirFraming) {
    wendaro::testing::TempDir dir;
    const std::string data = randomBytes(3 << 20, 3);
    writeFile(dir.file("d.bin"), data);
    TestServer srv([&](Request& req, ResponseWriter& w) { serveFile(req, w, dir.file("d.bin")); });
    Client client;
    ClientRequest req;
    req.url = srv.url("/d");
    req.headers.set("Range", "bytes=0-99,1000000-2099999,-5");
    auto resp = client.send(Context::background(), std::move(req));
    ASSERT_TRUE(resp) << resp.error().message();
    EXPECT_EQ(resp->status, 206);
    std::string body = bodyOf(*resp);
    EXPECT_EQ(resp->headers.get("Content-Length"), std::to_string(body.size()));
    auto ct = parseMediaType(resp->headers.get("Content-Type"));
    ASSERT_TRUE(ct);
    EXPECT_EQ(ct->type, "multipart/byteranges");
    wendaro::testing::StringBody src(body, 1 << 16);
    MultipartReader r(ct->params["boundary"], src);
    struct Want {
        std::string range;
        std::string content;
    } wants[] = {
        {"bytes 0-99/3145728", data.substr(0, 100)},
        {"bytes 1000000-2099999/3145728", data.substr(1000000, 1100000)},
        {"bytes 3145723-3145727/3145728", data.substr(data.size() - 5)},
    };
    for (const auto& want : wants) {
        auto p = r.nextPart();
        ASSERT_TRUE(p && *p);
        EXPECT_EQ((*p)->headers().get("Content-Range"), want.range);
        auto got = (*p)->readAll(4 << 20);
        ASSERT_TRUE(got);
        EXPECT_TRUE(*got == want.content);
    }
    auto end = r.nextPart();
    ASSERT_TRUE(end);
    EXPECT_EQ(*end, nullptr);
}

// A handler's own use: without a Content-Length the file goes out as chunks
// among other writes; a file shorter than asked for fails the call and cuts
// the response short.
TEST(SendFile, ChunkedAndShortFiles) {
    wendaro::testing::TempDir dir;
    const std::string data = randomBytes(1 << 20, 4);
    writeFile(dir.file("d.bin"), data);
    std::promise<Status> shortResult;
    TestServer srv([&](Request& req, ResponseWriter& w) {
        auto f = SeekableFile::open(dir.file("d.bin"));
        ASSERT_TRUE(f);
        if (req.path == "/chunked") {
            ASSERT_TRUE(w.write("head:"));
            ASSERT_TRUE(w.sendFile(*f, 100, 300000));
            ASSERT_TRUE(w.write(":mid:"));
            ASSERT_TRUE(w.sendFile(*f, 5, 20));
            ASSERT_TRUE(w.sendFile(*f, 900000, 148576));
            return;
        }
        w.header().set("Content-Length", std::to_string(data.size() + 100000));
        shortResult.set_value(w.sendFile(*f, 0, data.size() + 100000));
    });
    Client client;
    ClientRequest req;
    req.url = srv.url("/chunked");
    auto resp = client.send(Context::background(), std::move(req));
    ASSERT_TRUE(resp) << resp.error().message();
    EXPECT_EQ(resp->headers.get("Transfer-Encoding"), "chunked");
    std::string want = "head:" + data.substr(100, 300000) + ":mid:" + data.substr(5, 20) + data.substr(900000, 148576);
    EXPECT_TRUE(bodyOf(*resp) == want);

    ClientRequest shortReq;
    shortReq.url = srv.url("/short");
    auto cut = client.send(Context::background(), std::move(shortReq));
    ASSERT_TRUE(cut) << cut.error().message();
    auto rest = cut->body->readAll(4 << 20);
    ASSERT_FALSE(rest);
    EXPECT_EQ(rest.error().message(), "unexpected EOF");
    auto st = shortResult.get_future().get();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "unexpected EOF");
}

// A client that leaves mid-file, and one that stops reading, end the
// handler's send with an error instead of blocking it or the process.
TEST(SendFile, ClientLeavingOrStallingEndsTheSend) {
    wendaro::testing::TempDir dir;
    {
        std::ofstream(fsPath(dir.file("huge.bin")), std::ios::binary);
        std::filesystem::resize_file(fsPath(dir.file("huge.bin")), 256 << 20);  // sparse, reads as zeros
    }
    for (bool leave : {true, false}) {
        SCOPED_TRACE(leave ? "client leaves" : "client stalls");
        std::promise<std::pair<Status, bool>> result;
        ServerOptions opt;
        opt.ioTimeout = 300ms;
        TestServer srv(
            [&](Request& req, ResponseWriter& w) {
                auto f = SeekableFile::open(dir.file("huge.bin"));
                ASSERT_TRUE(f);
                w.header().set("Content-Length", std::to_string(256 << 20));
                auto st = w.sendFile(*f, 0, 256 << 20);
                result.set_value({st, req.ctx->done()});
            },
            opt);
        RawConn conn(srv.port());
        conn.send("GET /huge HTTP/1.1\r\nHost: x\r\n\r\n");
        auto head = conn.readUntil("\r\n\r\n");
        EXPECT_NE(head.find("200 OK"), std::string::npos);
        if (leave) {
            boost::system::error_code ec;
            conn.socket().set_option(boost::asio::socket_base::linger(true, 0), ec);
            conn.socket().close(ec);
        }
        auto fut = result.get_future();
        ASSERT_EQ(fut.wait_for(5s), std::future_status::ready);
        auto [st, cancelled] = fut.get();
        // Either the write's own time-out or the request's cancellation
        // (the shut-down socket reads as a client gone) tells of it.
        ASSERT_FALSE(st);
        EXPECT_TRUE(cancelled) << "the request's other waits end too";
    }
}

// The copy any writer without a kernel path uses.
TEST(SendFile, BufferedCopyForOtherWriters) {
    wendaro::testing::TempDir dir;
    const std::string data = randomBytes((2 << 20) + 7, 5);
    writeFile(dir.file("d.bin"), data);
    struct Case {
        std::uint64_t offset, length;
        const char* error;  // null: data.substr(offset, length) arrives
    } cases[] = {
        {0, data.size(), nullptr},
        {1000, (1 << 20) + 5000, nullptr},
        {data.size() - 1, 1, nullptr},
        {77, 0, nullptr},
        {data.size() - 10, 11, "unexpected EOF"},
    };
    auto f = SeekableFile::open(dir.file("d.bin"));
    ASSERT_TRUE(f);
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.offset) + "+" + std::to_string(c.length));
        wendaro::testing::RecordingWriter w;
        auto st = w.ResponseWriter::sendFile(*f, c.offset, c.length);
        if (c.error) {
            ASSERT_FALSE(st);
            EXPECT_EQ(st.error().message(), c.error);
            continue;
        }
        ASSERT_TRUE(st) << st.error().message();
        EXPECT_TRUE(w.body == data.substr(c.offset, c.length));
    }
}

}  // namespace
}  // namespace wendaro::net
