#include "net/preconditions.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace wendaro::net {
namespace {

using namespace std::chrono_literals;
using Outcome = Preconditions::Outcome;

// Tue, 05 Mar 2024 10:20:30 GMT, plus a fraction the header cannot show.
SystemTime modTime() {
    return SystemTime(std::chrono::sys_days(std::chrono::year{2024} / 3 / 5) + 10h + 20min + 30s + 500ms);
}

// The entity tag cases; the date ones go through serveContent in
// serve_file_test.cpp.
TEST(Preconditions, EntityTags) {
    const std::string date = "Tue, 05 Mar 2024 10:20:30 GMT";
    const std::string older = "Mon, 04 Mar 2024 10:20:30 GMT";
    struct Case {
        const char* name;
        const char* method;
        const char* etag;
        std::vector<std::pair<std::string, std::string>> headers;
        Outcome outcome;
        const char* range;
    } cases[] = {
        {"no conditions", "GET", "\"v1\"", {}, Outcome::proceed, ""},
        {"if-match strong", "GET", "\"v1\"", {{"If-Match", "\"v1\""}}, Outcome::proceed, ""},
        {"if-match in a list", "GET", "\"v1\"", {{"If-Match", " \"v0\" ,\"v1\""}}, Outcome::proceed, ""},
        {"if-match weak never matches", "GET", "W/\"v1\"", {{"If-Match", "W/\"v1\""}}, Outcome::failed, ""},
        {"if-match other", "GET", "\"v1\"", {{"If-Match", "\"v2\""}}, Outcome::failed, ""},
        {"if-match garbage", "GET", "\"v1\"", {{"If-Match", "v1"}}, Outcome::failed, ""},
        {"if-match wins over if-unmodified-since", "GET", "\"v1\"",
         {{"If-Match", "\"v1\""}, {"If-Unmodified-Since", older}}, Outcome::proceed, ""},
        {"if-none-match weak matches", "GET", "\"v1\"", {{"If-None-Match", "W/\"v1\""}}, Outcome::notModified, ""},
        {"if-none-match list", "HEAD", "W/\"v1\"", {{"If-None-Match", "\"a\", \"v1\""}}, Outcome::notModified, ""},
        {"if-none-match on POST", "POST", "\"v1\"", {{"If-None-Match", "\"v1\""}}, Outcome::failed, ""},
        {"if-none-match other wins over if-modified-since", "GET", "\"v1\"",
         {{"If-None-Match", "\"v2\""}, {"If-Modified-Since", date}}, Outcome::proceed, ""},
        {"if-range same tag", "GET", "\"v1\"", {{"Range", "bytes=0-1"}, {"If-Range", "\"v1\""}}, Outcome::proceed,
         "bytes=0-1"},
        {"if-range weak tag", "GET", "W/\"v1\"", {{"Range", "bytes=0-1"}, {"If-Range", "W/\"v1\""}}, Outcome::proceed,
         ""},
        {"if-range other tag", "GET", "\"v1\"", {{"Range", "bytes=0-1"}, {"If-Range", "\"v2\""}}, Outcome::proceed,
         ""},
        {"range on POST kept, if-range not asked", "POST", "\"v1\"",
         {{"Range", "bytes=0-1"}, {"If-Range", "\"v2\""}}, Outcome::proceed, "bytes=0-1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Request r;
        r.method = c.method;
        for (const auto& [k, v] : c.headers) r.headers.add(k, v);
        auto got = evaluatePreconditions(r, c.etag, modTime());
        EXPECT_EQ(got.outcome, c.outcome);
        if (got.outcome == Outcome::proceed) {
            EXPECT_EQ(got.range, c.range);
        }
    }
}

TEST(Preconditions, UnknownModificationTimeIgnoresDates) {
    Request r;
    r.method = "GET";
    r.headers.add("If-Unmodified-Since", "Mon, 04 Mar 2024 10:20:30 GMT");
    r.headers.add("Range", "bytes=0-1");
    r.headers.add("If-Range", "Tue, 05 Mar 2024 10:20:30 GMT");
    auto got = evaluatePreconditions(r, "", SystemTime{});
    EXPECT_EQ(got.outcome, Outcome::proceed);
    EXPECT_EQ(got.range, "");  // a date validator cannot match an unknown time
    EXPECT_EQ(evaluatePreconditions(r, "", modTime()).outcome, Outcome::failed);
}

}  // namespace
}  // namespace wendaro::net
