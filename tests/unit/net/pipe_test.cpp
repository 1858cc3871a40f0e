#include "net/pipe.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <random>
#include <thread>

#include "core/hexrand.h"
#include "net/multipart.h"
#include "net_test_util.h"

namespace wendaro::net {
namespace {

using namespace std::chrono_literals;

TEST(Pipe, ProducerAndConsumer) {
    auto [reader, writer] = makePipe(64 << 10);
    std::mt19937 rng(1);
    std::string data(5 << 20, '\0');
    for (auto& c : data) c = static_cast<char>(rng());
    std::thread producer([&, w = std::move(writer)]() mutable {
        std::mt19937 sizes(2);
        std::string_view rest = data;
        while (!rest.empty()) {
            std::size_t k = std::min<std::size_t>(rest.size(), sizes() % 200000 + 1);
            ASSERT_TRUE(w.write(rest.substr(0, k)));
            rest.remove_prefix(k);
        }
        w.close();
    });
    std::string got;
    char buf[1000];
    for (;;) {
        auto n = reader.read(buf, sizeof buf);
        ASSERT_TRUE(n) << n.error().message();
        if (*n == 0) break;
        got.append(buf, *n);
    }
    producer.join();
    EXPECT_EQ(got.size(), data.size());
    EXPECT_TRUE(got == data);
    // The end stays the end.
    EXPECT_EQ(reader.read(buf, sizeof buf).value(), 0u);
}

TEST(Pipe, WriteWaitsForSpace) {
    auto [reader, writer] = makePipe(16);
    std::atomic<bool> written{false};
    std::thread producer([&] {
        EXPECT_TRUE(writer.write(std::string(100, 'x')));
        written = true;
    });
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(written) << "a write larger than the buffer returned before it was read";
    std::string got;
    char buf[7];
    while (got.size() < 100) {
        auto n = reader.read(buf, sizeof buf);
        ASSERT_TRUE(n && *n > 0);
        EXPECT_LE(*n, 7u);
        got.append(buf, *n);
    }
    producer.join();
    EXPECT_TRUE(written);
    EXPECT_EQ(got, std::string(100, 'x'));
}

TEST(Pipe, WriterEnds) {
    struct Case {
        const char* name;
        int how;  // 0: close, 1: closeWithError, 2: destroyed without closing
        const char* err;
    } cases[] = {
        {"close", 0, ""},
        {"closeWithError", 1, "upload aborted"},
        {"destroyed", 2, "unexpected EOF"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto pipe = makePipe();
        {
            PipeWriter w = std::move(pipe.writer);
            ASSERT_TRUE(w.write("abc"));
            if (c.how == 0) w.close();
            if (c.how == 1) w.closeWithError(Error("upload aborted"));
            if (c.how < 2) {
                EXPECT_EQ(w.write("more").error().message(), "io: read/write on closed pipe");
            }
        }
        // Buffered data comes first, then the end.
        char buf[16];
        auto n = pipe.reader.read(buf, sizeof buf);
        ASSERT_TRUE(n);
        EXPECT_EQ(std::string(buf, *n), "abc");
        auto end = pipe.reader.read(buf, sizeof buf);
        if (*c.err) {
            ASSERT_FALSE(end);
            EXPECT_EQ(end.error().message(), c.err);
        } else {
            ASSERT_TRUE(end);
            EXPECT_EQ(*end, 0u);
        }
    }
}

TEST(Pipe, ReaderClosedEarly) {
    // A writer blocked on a full buffer is released.
    {
        auto [reader, writer] = makePipe(8);
        Status result;
        std::thread producer([&] { result = writer.write(std::string(100, 'x')); });
        std::this_thread::sleep_for(20ms);
        reader.close();
        producer.join();
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message(), "io: read/write on closed pipe");
        char c;
        EXPECT_EQ(reader.read(&c, 1).error().message(), "io: read/write on closed pipe");
    }
    // A destroyed reader, and a reader closed with a reason.
    {
        auto pipe = makePipe();
        { PipeReader r = std::move(pipe.reader); }
        EXPECT_EQ(pipe.writer.write("x").error().message(), "io: read/write on closed pipe");
    }
    {
        auto [reader, writer] = makePipe();
        reader.closeWithError(Error("context canceled"));
        EXPECT_EQ(writer.write("x").error().message(), "context canceled");
    }
}

// A producer thread writes a form into a pipe; the client streams it as a
// chunked body; the handler parses it part by part.
TEST(Pipe, StreamsMultipartUpload) {
    std::string seen;
    Status parsed;
    testing::TestServer server([&](Request& req, ResponseWriter& w) {
        auto r = MultipartReader::create(req.headers.get("Content-Type"), *req.body);
        if (!r) return writeText(w, 400, r.error().message());
        for (;;) {
            auto p = r->nextPart();
            if (!p) return writeText(w, 400, p.error().message());
            if (!*p) break;
            auto content = (*p)->readAll(100 << 20);
            if (!content) return writeText(w, 400, content.error().message());
            seen += (*p)->formName() + "/" + (*p)->fileName() + "=" + sha256Hex(*content) + ";";
        }
        writeText(w, 200, "ok");
    });
    std::string big(3 << 20, 'q');
    auto pipe = makePipe();
    auto w = MultipartWriter::create([&pipe](std::string_view s) { return pipe.writer.write(s); });
    ASSERT_TRUE(w);
    std::string contentType = w->contentType();
    std::thread producer([&] {
        Status st = w->createFormField("note");
        if (st) st = w->write("hi");
        if (st) st = w->createFormFile("file", "big.bin");
        for (std::size_t i = 0; st && i < big.size(); i += 100000)
            st = w->write(std::string_view(big).substr(i, 100000));
        if (st) st = w->close();
        if (st) {
            pipe.writer.close();
        } else {
            pipe.writer.closeWithError(st.error());
        }
    });
    auto reader = std::make_shared<PipeReader>(std::move(pipe.reader));
    Client client;
    ClientRequest req;
    req.method = "POST";
    req.url = server.url("/upload");
    req.headers.set("Content-Type", contentType);
    req.stream = [reader](char* buf, std::size_t n) { return reader->read(buf, n); };
    auto resp = client.send(Context::withTimeout(Context::background(), 20s), std::move(req));
    reader->close();  // releases the producer should the exchange have failed early
    producer.join();
    ASSERT_TRUE(resp) << resp.error().message();
    EXPECT_EQ(testing::bodyOf(*resp), "ok");
    EXPECT_EQ(resp->status, 200);
    EXPECT_EQ(seen, "note/=" + sha256Hex("hi") + ";file/big.bin=" + sha256Hex(big) + ";");
}

}  // namespace
}  // namespace wendaro::net
