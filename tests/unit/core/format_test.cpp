// The texts of sizes, times and clipboard summaries in the event log.
#include "core/format.h"

#include <gtest/gtest.h>

#include <string>

namespace wendaro {
namespace {

using namespace std::chrono_literals;

TEST(Format, Bytes) {
    struct Case {
        std::int64_t n;
        const char* text;
    } cases[] = {
        {0, "0 B"},
        {1023, "1023 B"},
        {1024, "1.0 KB"},
        {1536, "1.5 KB"},
        {1048575, "1024.0 KB"},
        {1048576, "1.00 MB"},
        {1073741823, "1024.00 MB"},
        {1073741824, "1.00 GB"},
    };
    for (const auto& c : cases) EXPECT_EQ(formatBytes(c.n), c.text) << c.n;
}

TEST(Format, Elapsed) {
    struct Case {
        std::chrono::steady_clock::duration d;
        const char* text;
    } cases[] = {
        {0ms, "0 ms"}, {850ms, "850 ms"}, {9999ms, "9999 ms"}, {10s, "10.0 s"}, {12500ms, "12.5 s"}, {1500us, "1 ms"},
    };
    for (const auto& c : cases) EXPECT_EQ(formatElapsed(c.d), c.text) << c.text;
}

TEST(Format, TextSummary) {
    std::string han;
    for (int i = 0; i < 49; ++i) han += "字";
    struct Case {
        std::string in;
        std::string text;
    } cases[] = {
        {"abc", "abc (3字)"},
        {"a\r\nb\nc", "a b c (5字)"},
        {"", " (0字)"},
        {std::string(48, 'x'), std::string(48, 'x') + " (48字)"},
        {std::string(49, 'x'), std::string(48, 'x') + "... (49字)"},
        // The cut falls between characters, never inside one.
        {han, han.substr(0, 48 * 3) + "... (49字)"},
    };
    for (const auto& c : cases) EXPECT_EQ(summarizeText(c.in), c.text) << c.in;
}

}  // namespace
}  // namespace wendaro
