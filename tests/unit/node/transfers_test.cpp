#include "node/transfers.h"

#include <gtest/gtest.h>

#include <string>

#include "net/http.h"

namespace wendaro::node {
namespace {

// Hands out a fixed text in pieces of at most `piece` bytes.
class PieceReader final : public net::BodyReader {
public:
    PieceReader(std::string text, std::size_t piece) : text_(std::move(text)), piece_(piece) {}
    Result<std::size_t> read(char* buf, std::size_t n) override {
        std::size_t k = std::min({n, piece_, text_.size() - at_});
        text_.copy(buf, k, at_);
        at_ += k;
        return k;
    }

private:
    std::string text_;
    std::size_t piece_;
    std::size_t at_ = 0;
};

TEST(Transfers, ListedWhileTheHandleLivesInStartOrder) {
    Transfers transfers;
    EXPECT_TRUE(transfers.Running().empty());
    auto a = transfers.Start("a.bin", 100);
    {
        auto b = transfers.Start("b.zip", std::nullopt);
        a->add(40);
        b->add(7);
        b->add(5);
        auto running = transfers.Running();
        ASSERT_EQ(running.size(), 2u);
        EXPECT_EQ(running[0].name, "a.bin");
        EXPECT_EQ(running[0].bytes, 40u);
        EXPECT_EQ(running[0].total, 100u);
        EXPECT_EQ(running[1].name, "b.zip");
        EXPECT_EQ(running[1].bytes, 12u);
        EXPECT_FALSE(running[1].total.has_value());
    }
    auto running = transfers.Running();
    ASSERT_EQ(running.size(), 1u);
    EXPECT_EQ(running[0].name, "a.bin");
    a.reset();
    EXPECT_TRUE(transfers.Running().empty());
}

TEST(Transfers, CountingReaderCountsWhatPassesThrough) {
    Transfers transfers;
    auto handle = transfers.Start("c.txt", 10);
    PieceReader source("0123456789", 3);
    net::CountingReader counted(source, [&handle](std::size_t n) { handle->add(n); });
    std::string out;
    char buf[8];
    for (;;) {
        auto n = counted.read(buf, sizeof buf);
        ASSERT_TRUE(n.has_value());
        if (*n == 0) break;
        out.append(buf, *n);
        EXPECT_EQ(transfers.Running()[0].bytes, out.size());
    }
    EXPECT_EQ(out, "0123456789");
}

// As the console's status lists them: a total the sender did not announce is null.
TEST(Transfers, WireForm) {
    EXPECT_EQ(json::encode(toJSON(TransferView{"a.zip", 5, std::nullopt})),
              R"({"name":"a.zip","bytes":5,"total":null})");
    EXPECT_EQ(json::encode(toJSON(TransferView{"b", 0, 9})), R"({"name":"b","bytes":0,"total":9})");
}

}  // namespace
}  // namespace wendaro::node
