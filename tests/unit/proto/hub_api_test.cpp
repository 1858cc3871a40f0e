#include "proto/hub_api.h"

#include <gtest/gtest.h>

namespace wendaro::proto {
namespace {

TEST(HubRefusalText, TheTrimmedErrorElseTheStatus) {
    struct Case {
        int status;
        const char* body;
        const char* text;
    } cases[] = {
        {401, R"({"error":"  令牌无效 \n"})", "令牌无效"},
        {500, "", "HTTP 500"},
        {403, R"({"error":"   "})", "HTTP 403"},
        {409, R"({"error":7})", "HTTP 409"},
        {502, "<html>bad gateway</html>", "HTTP 502"},
        {404, R"(["error"])", "HTTP 404"},
    };
    for (const auto& c : cases) EXPECT_EQ(HubRefusalText(c.status, c.body), c.text) << c.body;
}

// What the hub writes and the agents read of a session.
TEST(HubRecords, TheHubsOwnKeysAreWrittenButNeverRead) {
    EXPECT_EQ(json::encode(toJSON(HubSession{true, "T", {"3", "alice"}})),
              R"({"ok":true,"token":"T","user":{"id":"3","username":"alice"}})");
    // Another hub's values there fail nothing.
    auto v = json::parse(R"({"ok":"yes","token":"T","user":{"id":3,"username":"alice"}})");
    ASSERT_TRUE(v);
    HubSession s;
    ASSERT_TRUE(fromJSON(*v, s));
    EXPECT_EQ(s.token, "T");
    EXPECT_EQ(s.user.username, "alice");
    EXPECT_TRUE(s.user.id.empty());
    HubDevice d;
    ASSERT_TRUE(fromJSON(*json::parse(R"({"id":"d","last_seen":"yesterday"})"), d));
    EXPECT_EQ(d.id, "d");
}

}  // namespace
}  // namespace wendaro::proto
