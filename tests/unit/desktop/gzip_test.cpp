#include "desktop/gzip.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "core/hexrand.h"
#include "test_support.h"

namespace wendaro::desktop {
namespace {

std::string sample(std::size_t n) {
    std::string s;
    s.reserve(n);
    for (std::size_t i = 0; s.size() < n; ++i) s += "pixel row " + std::to_string(i % 97) + ";";
    s.resize(n);
    return s;
}

TEST(Gzip, RoundTripsAndIsDeterministic) {
    for (const std::string& in : {std::string(), std::string("a"), sample(100), sample(1 << 20), *randomBytes(300000)}) {
        auto z = GzipBytes(in);
        ASSERT_TRUE(z) << z.error().message();
        // Fixed header: magic, Deflate, no flags, no time stamp, "fastest", OS unknown.
        ASSERT_GE(z->size(), 18u);
        EXPECT_EQ(z->substr(0, 10), std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x04\xff", 10));
        EXPECT_EQ(*GzipBytes(in), *z);
        auto back = GunzipBytes(*z, in.size());
        ASSERT_TRUE(back) << back.error().message();
        EXPECT_EQ(*back, in);
    }
}

TEST(Gzip, LimitReadsOneByteMore) {
    const std::string in = sample(100);
    const std::string z = *GzipBytes(in);
    struct Case {
        std::size_t limit;
        std::size_t want;
    };
    for (const auto& c : std::vector<Case>{{10, 11}, {0, 1}, {99, 100}, {100, 100}, {1000, 100}}) {
        auto r = GunzipBytes(z, c.limit);
        ASSERT_TRUE(r) << c.limit << ": " << r.error().message();
        EXPECT_EQ(*r, in.substr(0, c.want)) << c.limit;
    }
    // Past the limit the rest of the stream is not looked at: a broken
    // checksum goes unnoticed there, but not when the limit covers it.
    std::string badCrc = z;
    badCrc[badCrc.size() - 8] ^= 0x55;
    auto over = GunzipBytes(badCrc, 10);
    ASSERT_TRUE(over);
    EXPECT_EQ(over->size(), 11u);
    EXPECT_FALSE(GunzipBytes(badCrc, 100));
}

TEST(Gzip, RejectsBrokenStreams) {
    const std::string z = *GzipBytes(sample(5000));
    std::string corrupt = z;
    corrupt[20] ^= 0xFF;
    struct Case {
        const char* name;
        std::string stream;
    };
    for (const auto& c : std::vector<Case>{{"empty", ""},
                                           {"not gzip", "hello, this is not compressed"},
                                           {"zlib wrapper", std::string("\x78\x01\x01\x00\x00\xff\xff\x00\x00\x00\x01", 11)},
                                           {"truncated", z.substr(0, z.size() / 2)},
                                           {"no trailer", z.substr(0, z.size() - 4)},
                                           {"corrupt", corrupt},
                                           {"trailing garbage", z + "garbage"}}) {
        auto r = GunzipBytes(c.stream, 1 << 20);
        ASSERT_FALSE(r) << c.name;
        EXPECT_TRUE(r.error().message().starts_with("gzip: ")) << c.name << ": " << r.error().message();
    }
    EXPECT_EQ(GunzipBytes(z.substr(0, z.size() / 2), 1 << 20).error().message(), "gzip: unexpected EOF");
}

TEST(Gzip, ConcatenatedMembers) {
    auto r = GunzipBytes(*GzipBytes("abc") + *GzipBytes("def"), 100);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, "abcdef");
}

#ifndef _WIN32
// Python's gzip module reads what GzipBytes writes, and GunzipBytes reads
// what Python writes.
TEST(Gzip, InteroperatesWithPython) {
    testing::TempDir dir;
    const std::string in = sample(200000);
    {
        std::ofstream f(dir.file("ours.gz"), std::ios::binary);
        f << *GzipBytes(in);
    }
    const std::string cmd = "python3 -c \"import gzip,hashlib,sys; d=gzip.decompress(open(sys.argv[1],'rb').read()); "
                            "sys.stdout.write(hashlib.sha256(d).hexdigest()); "
                            "open(sys.argv[2],'wb').write(gzip.compress(d, 6))\" " +
                            dir.file("ours.gz") + " " + dir.file("theirs.gz");
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    char buf[128] = {};
    const std::size_t n = fread(buf, 1, sizeof buf - 1, p);
    ASSERT_EQ(pclose(p), 0);
    EXPECT_EQ(std::string(buf, n), sha256Hex(in));

    std::ifstream f(dir.file("theirs.gz"), std::ios::binary);
    const std::string theirs((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    auto back = GunzipBytes(theirs, in.size());
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, in);
}
#endif

}  // namespace
}  // namespace wendaro::desktop
