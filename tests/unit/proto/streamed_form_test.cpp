#include "proto/streamed_form.h"

#include <gtest/gtest.h>

#include <fstream>
#include <vector>

#include "test_support.h"

namespace wendaro::proto {
namespace {

// Reads a streamed form's body to its end.
struct BodyAdapter : net::BodyReader {
    std::function<Result<std::size_t>(char*, std::size_t)> fn;
    Result<std::size_t> read(char* buf, std::size_t n) override { return fn(buf, n); }
};

TEST(StreamedForm, CarriesFieldsAndFilesAsAForm) {
    testing::TempDir dir;
    std::string big(3 << 20, '\0');
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31);
    std::ofstream(fsPath(dir.file("big.bin")), std::ios::binary) << big;
    std::ofstream(fsPath(dir.file("empty.txt"))) << "";

    auto form = StreamedForm::start([&](net::MultipartWriter& w) -> Status {
        if (auto st = w.createFormField("manifest"); !st) return st;
        if (auto st = w.write("[1]"); !st) return st;
        if (auto st = writeFilePart(w, "file", "big.bin", dir.file("big.bin")); !st) return st;
        return writeFilePart(w, "file", "空.txt", dir.file("empty.txt"));
    });
    ASSERT_TRUE(form) << form.error().message();
    BodyAdapter body;
    body.fn = (*form)->body();
    auto reader = net::MultipartReader::create((*form)->contentType(), body);
    ASSERT_TRUE(reader) << reader.error().message();
    struct Want {
        const char* field;
        const char* file;
        std::string content;
    };
    for (const auto& want : {Want{"manifest", "", "[1]"}, Want{"file", "big.bin", big}, Want{"file", "空.txt", ""}}) {
        auto part = reader->nextPart();
        ASSERT_TRUE(part && *part) << want.field;
        EXPECT_EQ((*part)->formName(), want.field);
        EXPECT_EQ((*part)->fileName(), want.file);
        EXPECT_EQ((*part)->readAll(8 << 20).value(), want.content);
    }
    auto end = reader->nextPart();
    ASSERT_TRUE(end);
    EXPECT_FALSE(*end);
    (*form)->finish();
}

TEST(StreamedForm, ProducerErrorsReachTheReader) {
    testing::TempDir dir;
    auto form = StreamedForm::start(
        [&](net::MultipartWriter& w) { return writeFilePart(w, "file", "gone", dir.file("missing")); });
    ASSERT_TRUE(form);
    auto read = (*form)->body();
    char buf[4096];
    Result<std::size_t> n;
    do n = read(buf, sizeof buf);
    while (n && *n > 0);
    ASSERT_FALSE(n);
    EXPECT_TRUE(n.error().is(ErrorKind::notFound)) << n.error().message();
}

// A request that ends early releases a producer that is still writing.
TEST(StreamedForm, FinishReleasesAProducerBlockedOnAFullPipe) {
    std::atomic<bool> writeFailed{false};
    auto form = StreamedForm::start([&](net::MultipartWriter& w) -> Status {
        if (auto st = w.createFormFile("file", "endless"); !st) return st;
        std::string chunk(1 << 20, 'x');
        for (;;) {
            if (auto st = w.write(chunk); !st) {
                writeFailed = true;
                return st;
            }
        }
    });
    ASSERT_TRUE(form);
    char buf[100];
    ASSERT_TRUE((*form)->body()(buf, sizeof buf));
    (*form)->finish();  // returns: the producer got a write error
    EXPECT_TRUE(writeFailed);
}

// A file form sends exactly what a form writer writes for the same part,
// whatever the size of the reads that pull it, and parses back as one part.
TEST(FileForm, SendsTheBytesAFormWriterWould) {
    testing::TempDir dir;
    std::string big(3 << 20, '\0');
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31);
    struct Case {
        const char* name;
        std::string content;
        std::size_t readSize;
    };
    const Case cases[] = {
        {"empty.txt", "", 4096},
        {"five.txt", "hello", 1},
        {"空 \"q\".bin", big, 7919},
        {"big.bin", big, 256 << 10},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::ofstream(fsPath(dir.file("src")), std::ios::binary | std::ios::trunc) << c.content;
        auto form = FileForm::open("file", c.name, dir.file("src"));
        ASSERT_TRUE(form) << form.error().message();
        auto read = (*form)->body();
        std::string sent;
        std::vector<char> buf(c.readSize);
        for (;;) {
            auto n = read(buf.data(), buf.size());
            ASSERT_TRUE(n) << n.error().message();
            if (*n == 0) break;
            ASSERT_LE(*n, buf.size());
            sent.append(buf.data(), *n);
        }
        EXPECT_EQ(read(buf.data(), buf.size()).value(), 0u);  // stays at its end

        auto type = net::parseMediaType((*form)->contentType());
        ASSERT_TRUE(type);
        std::string want;
        net::MultipartWriter w([&](std::string_view d) -> Status {
            want += d;
            return {};
        }, type->params["boundary"]);
        ASSERT_TRUE(w.createFormFile("file", c.name));
        ASSERT_TRUE(w.write(c.content));
        ASSERT_TRUE(w.close());
        EXPECT_TRUE(sent == want) << "sent " << sent.size() << " bytes, a writer " << want.size();

        testing::StringBody body(sent);
        auto reader = net::MultipartReader::create((*form)->contentType(), body);
        ASSERT_TRUE(reader);
        auto part = reader->nextPart();
        ASSERT_TRUE(part && *part);
        EXPECT_EQ((*part)->fileName(), c.name);
        EXPECT_TRUE((*part)->readAll(8 << 20).value() == c.content);
        auto end = reader->nextPart();
        ASSERT_TRUE(end);
        EXPECT_FALSE(*end);
    }
}

TEST(FileForm, AMissingFileFailsBeforeAnythingIsSent) {
    testing::TempDir dir;
    auto form = FileForm::open("file", "gone", dir.file("missing"));
    ASSERT_FALSE(form);
    EXPECT_EQ(form.error().message().rfind("open " + dir.file("missing") + ": ", 0), 0u) << form.error().message();
    EXPECT_TRUE(form.error().is(ErrorKind::notFound));
}

}  // namespace
}  // namespace wendaro::proto
