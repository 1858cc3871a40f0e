// A device's address as the transport reads it.
#include "peer/peer_target.h"

#include <gtest/gtest.h>

namespace wendaro::peer {
namespace {

TEST(PeerAddress, HostSchemeAndJoin) {
    struct Case {
        const char* in;
        const char* host;
        const char* scheme;
    };
    const Case cases[] = {
        {"192.168.1.5:7802", "192.168.1.5", "http://192.168.1.5:7802"},
        {"http://10.144.144.3:7802/", "10.144.144.3", "http://10.144.144.3:7802"},
        {"10.144.144.3", "10.144.144.3", "http://10.144.144.3"},
        {"[fe80::1]", "fe80::1", "http://[fe80::1]"},
        {"https://10.1.2.3/", "10.1.2.3", "https://10.1.2.3"},
        {"HTTP://x", "x", "http://HTTP://x"},
        {"  ", "", ""},
        {"https://hub.example/api/node/dev-1", "hub.example", "https://hub.example/api/node/dev-1"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(peerHost(c.in), c.host) << c.in;
        EXPECT_EQ(withScheme(c.in), c.scheme) << c.in;
    }
    EXPECT_EQ(joinURL("10.144.144.19:7802", "/api/health"), "http://10.144.144.19:7802/api/health");
    EXPECT_EQ(joinURL("h:1/", "api"), "http://h:1/api");
    EXPECT_EQ(joinURL("h:1", ""), "http://h:1");
    EXPECT_EQ(joinURL("", "/x"), "");
}

}  // namespace
}  // namespace wendaro::peer
