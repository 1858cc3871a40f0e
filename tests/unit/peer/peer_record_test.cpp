// The wire forms of a device and of a device with its probe.
#include "peer/peer_target.h"

#include <gtest/gtest.h>

namespace wendaro::peer {
namespace {

const PeerTarget kFull{"d1", "Desk", "10.0.0.2:7802", "https://hub/api/node/d1", "t",
                       "rt", "windows", "peer", "10.144.144.2"};

TEST(PeerTarget, WireForm) {
    EXPECT_EQ(json::encode(toJSON(PeerTarget{.id = "d", .name = "n"})), R"({"id":"d","name":"n","addr":""})");
    EXPECT_EQ(json::encode(toJSON(kFull)),
              R"({"id":"d1","name":"Desk","addr":"10.0.0.2:7802","relay_url":"https://hub/api/node/d1","token":"t",)"
              R"("relay_token":"rt","os":"windows","role":"peer","easytier_ip":"10.144.144.2"})");
    PeerTarget back;
    ASSERT_TRUE(fromJSON(toJSON(kFull), back));
    EXPECT_EQ(back, kFull);
    auto st = fromJSON(json::parse(R"({"addr":7})").value(), back);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), R"(json: cannot unmarshal number into field "addr" of type string)");
}

// The device's keys, then the probe's; what the probe did not learn is left out.
TEST(PeerStatus, WireForm) {
    PeerStatus bare{.target = {.id = "d"}};
    EXPECT_EQ(json::encode(toJSON(bare)), R"({"id":"d","name":"","addr":"","online":false,"rtt_ms":0,"active":false})");
    PeerStatus full{.target = kFull, .online = true, .rttMs = 12, .error = "slow", .hostname = "desk",
                    .screenW = 1920, .screenH = 1080, .apolloInstalled = true, .active = true};
    const std::string target = json::encode(toJSON(kFull));
    EXPECT_EQ(json::encode(toJSON(full)),
              target.substr(0, target.size() - 1) +
                  R"(,"online":true,"rtt_ms":12,"error":"slow","hostname":"desk","screen_w":1920,"screen_h":1080,)"
                  R"("apollo_installed":true,"active":true})");
}

}  // namespace
}  // namespace wendaro::peer
