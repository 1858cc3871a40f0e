#include <gtest/gtest.h>

#include "net/http.h"

namespace wendaro::net {
namespace {

TEST(CleanPath, Table) {
    struct Case {
        const char* in;
        const char* want;
    } cases[] = {
        {"", "/"},
        {"/", "/"},
        {"/api/health", "/api/health"},
        {"/api/health/", "/api/health/"},
        {"api/health", "/api/health"},
        {"//api//health", "/api/health"},
        {"/api/./health", "/api/health"},
        {"/api/x/../health", "/api/health"},
        {"/../..", "/"},
        {"/a/b/..", "/a"},
        {"/a/b/../", "/a/"},
        {"/a/./", "/a/"},
        {"/.", "/"},
        {"/..//", "/"},
        {"/a/b/c/../../d", "/a/d"},
    };
    for (const auto& c : cases) EXPECT_EQ(cleanPath(c.in), c.want) << c.in;
}

TEST(Escape, QueryAndPath) {
    struct Case {
        const char* in;
        const char* query;
        const char* path;
    } cases[] = {
        {"", "", ""},
        {"abc-_.~XYZ09", "abc-_.~XYZ09", "abc-_.~XYZ09"},
        {"a b", "a+b", "a%20b"},
        {"a/b?c=d&e", "a%2Fb%3Fc%3Dd%26e", "a%2Fb%3Fc=d&e"},
        {"100%", "100%25", "100%25"},
        {"\xe4\xbd\xa0", "%E4%BD%A0", "%E4%BD%A0"},
        {"a+b:c@d;e,f$", "a%2Bb%3Ac%40d%3Be%2Cf%24", "a+b:c@d%3Be%2Cf$"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(queryEscape(c.in), c.query) << c.in;
        EXPECT_EQ(pathEscape(c.in), c.path) << c.in;
        EXPECT_EQ(queryUnescape(queryEscape(c.in)), c.in) << c.in;
    }
    EXPECT_EQ(queryUnescape("a+b%20c%2F"), "a b c/");
    // Broken escapes are kept as they came.
    EXPECT_EQ(queryUnescape("100%"), "100%");
    EXPECT_EQ(queryUnescape("%zz%4"), "%zz%4");
}

TEST(Request, QueryFirstValue) {
    Request r;
    r.rawQuery = "path=%2Ftmp%2Fa+b&x=1&x=2&flag&empty=&bad;semi=1&k%20ey=v";
    EXPECT_EQ(r.query("path"), "/tmp/a b");
    EXPECT_EQ(r.query("x"), "1");
    EXPECT_EQ(r.query("flag"), "");
    EXPECT_TRUE(r.hasQuery("flag"));
    EXPECT_TRUE(r.hasQuery("empty"));
    EXPECT_EQ(r.query("k ey"), "v");
    EXPECT_FALSE(r.hasQuery("bad"));
    EXPECT_FALSE(r.hasQuery("missing"));
    EXPECT_EQ(r.query("missing"), "");
}

TEST(Headers, CaseInsensitive) {
    Headers h;
    h.add("Content-Type", "a");
    h.add("content-type", "b");
    h.add("X-Other", "c");
    EXPECT_EQ(h.get("CONTENT-TYPE"), "a");
    EXPECT_EQ(h.values("Content-type"), (std::vector<std::string>{"a", "b"}));
    h.set("CONTENT-type", "z");
    EXPECT_EQ(h.values("content-type"), (std::vector<std::string>{"z"}));
    h.remove("x-other");
    EXPECT_FALSE(h.has("X-Other"));
    EXPECT_EQ(h.get("X-Other"), "");
}

}  // namespace
}  // namespace wendaro::net
