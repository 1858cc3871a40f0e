// A remote device as the device list and config.json hold it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/json.h"
#include "core/record_fields.h"

namespace wendaro::peer {

struct PeerTarget {
    std::string id;
    std::string name;
    std::string addr;
    std::string relayURL;
    std::string token;
    std::string relayToken;
    std::string os;
    std::string role;
    std::string easyTierIP;

    bool operator==(const PeerTarget&) const = default;
};

// "id", "name" and "addr" always; the rest only when set.
constexpr auto recordFields(std::type_identity<PeerTarget>) {
    using json::field;
    return json::fields(field("id", &PeerTarget::id), field("name", &PeerTarget::name),
                        field("addr", &PeerTarget::addr), field("relay_url", &PeerTarget::relayURL).omitIfEmpty(),
                        field("token", &PeerTarget::token).omitIfEmpty(),
                        field("relay_token", &PeerTarget::relayToken).omitIfEmpty(),
                        field("os", &PeerTarget::os).omitIfEmpty(), field("role", &PeerTarget::role).omitIfEmpty(),
                        field("easytier_ip", &PeerTarget::easyTierIP).omitIfEmpty());
}

json::Value toJSON(const PeerTarget& p);
Status fromJSON(const json::Value& j, PeerTarget& p);

// A device with the result of a probe.
struct PeerStatus {
    PeerTarget target;
    bool online = false;
    std::int64_t rttMs = 0;
    std::string error;
    std::string hostname;
    std::int64_t screenW = 0;
    std::int64_t screenH = 0;
    bool apolloInstalled = false;
    bool active = false;
};

// The device's own keys, then the probe's; error, hostname, the screen size
// and apollo_installed only when set.
constexpr auto recordFields(std::type_identity<PeerStatus>) {
    using json::field;
    return json::fields(json::inlined(&PeerStatus::target), field("online", &PeerStatus::online),
                        field("rtt_ms", &PeerStatus::rttMs), field("error", &PeerStatus::error).omitIfEmpty(),
                        field("hostname", &PeerStatus::hostname).omitIfEmpty(),
                        field("screen_w", &PeerStatus::screenW).omitIfEmpty(),
                        field("screen_h", &PeerStatus::screenH).omitIfEmpty(),
                        field("apollo_installed", &PeerStatus::apolloInstalled).omitIfEmpty(),
                        field("active", &PeerStatus::active));
}

json::Value toJSON(const PeerStatus& s);

// The bare host of an address: scheme, path, port and IPv6 brackets removed.
std::string peerHost(std::string_view address);
// The address with "http://" in front unless it names its scheme, without
// trailing slashes; "" for a blank address.
std::string withScheme(std::string_view address);
// withScheme(base) and path, with one slash between them.
std::string joinURL(std::string_view base, std::string_view path);

}  // namespace wendaro::peer
