#include "proto/streamed_form.h"

#include <gtest/gtest.h>

#include <fstream>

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

}  // namespace
}  // namespace wendaro::proto
