#include <gtest/gtest.h>

#include <algorithm>

#include "net/http.h"
#include "test_support.h"

namespace wendaro::net {
namespace {

// A body served in pieces of at most `chunk` bytes that remembers the largest
// read it was asked for.
class CountingBody : public wendaro::testing::StringBody {
public:
    using StringBody::StringBody;
    Result<std::size_t> read(char* buf, std::size_t n) override {
        largest = std::max(largest, n);
        return StringBody::read(buf, n);
    }
    std::size_t largest = 0;
};

std::string pattern(std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 31 + i / 4099);
    return s;
}

TEST(BodyReader, ReadAllUpToTheLimit) {
    struct Case {
        std::size_t size, chunk, limit;
        long failAfter;
        const char* error;  // null: the whole body comes back
    } cases[] = {
        {0, 100, 0, -1, nullptr},
        {10, 3, 10, -1, nullptr},
        {11, 3, 10, -1, "body too large"},
        {(5 << 20) + 3, 7000, 8 << 20, -1, nullptr},
        {5 << 20, 1 << 20, 5 << 20, -1, nullptr},
        {(5 << 20) + 1, 1 << 20, 5 << 20, -1, "body too large"},
        {1 << 20, 4096, 8 << 20, 100000, "connection reset by peer"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.size) + " in " + std::to_string(c.chunk) + " limit " + std::to_string(c.limit));
        std::string data = pattern(c.size);
        CountingBody body(data, c.chunk, c.failAfter, "connection reset by peer");
        auto got = body.readAll(c.limit);
        if (c.error) {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error().message(), c.error);
            continue;
        }
        ASSERT_TRUE(got) << got.error().message();
        EXPECT_TRUE(*got == data);
    }
    // A large body is read in pieces that grow with it, not in small steps.
    std::string data = pattern(16 << 20);
    CountingBody body(data, 16 << 20);
    ASSERT_TRUE(body.readAll(32 << 20).value() == data);
    EXPECT_GE(body.largest, std::size_t(4) << 20);
}

// readUpTo cuts at the limit without an error and leaves the rest unread.
TEST(BodyReader, ReadUpToCutsAtTheLimit) {
    struct Case {
        std::size_t size, chunk, limit;
    } cases[] = {
        {0, 100, 10},  {10, 3, 10}, {11, 3, 10}, {100, 7, 0}, {(5 << 20) + 1, 1 << 20, 5 << 20},
        {3 << 20, 7000, 8 << 20},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.size) + " in " + std::to_string(c.chunk) + " limit " + std::to_string(c.limit));
        std::string data = pattern(c.size);
        CountingBody body(data, c.chunk);
        auto got = body.readUpTo(c.limit);
        ASSERT_TRUE(got) << got.error().message();
        const std::size_t kept = std::min(c.size, c.limit);
        EXPECT_TRUE(*got == data.substr(0, kept));
        EXPECT_TRUE(body.readAll(c.size).value() == data.substr(kept));
    }
    CountingBody broken(pattern(1000), 100, 300, "connection reset by peer");
    auto cut = broken.readUpTo(500);
    ASSERT_FALSE(cut);
    EXPECT_EQ(cut.error().message(), "connection reset by peer");
}

}  // namespace
}  // namespace wendaro::net
