// What the agents and wendaro-hub exchange: the hub's routes and their JSON
// records (keys in the order listed; readers are lenient, see core/json.h).
//
// Bodies are JSON objects. Every route but registration, login and the two
// release routes carries "Authorization: Bearer <account token>". A refusal
// is {"error":text,"ok":false} with a status of 400 or above; a success
// carries "ok":true. Keys marked writeOnly are the hub's own: agents do not
// read them, so that no value there can fail a reply.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/record_fields.h"

namespace wendaro::proto {

struct HubRoute {
    const char* method;
    const char* path;
};

inline constexpr HubRoute kHubRegister{"POST", "/api/auth/register"};        // HubRegisterRequest -> HubSession
inline constexpr HubRoute kHubLogin{"POST", "/api/auth/login"};              // HubLoginRequest -> HubSession
inline constexpr HubRoute kHubLogout{"POST", "/api/auth/logout"};            // no body -> HubOk
inline constexpr HubRoute kHubCheckin{"POST", "/api/devices/checkin"};       // HubCheckinRequest -> HubCheckinReply
inline constexpr HubRoute kHubDevices{"GET", "/api/devices"};                // -> HubDeviceList
inline constexpr HubRoute kHubHeartbeat{"POST", "/api/devices/heartbeat"};   // HubHeartbeat -> HubHeartbeatReply
inline constexpr HubRoute kHubRename{"POST", "/api/devices/rename"};         // HubRename -> HubOk
// The release routes also answer HEAD.
inline constexpr HubRoute kHubLatestRelease{"GET", "/api/releases/latest"};  // {"ok":true,"desktop":...}, release.h
inline constexpr HubRoute kHubReleaseKey{"GET", "/api/releases/key"};        // -> HubReleaseKey

// "/api/node/<device id>/<peer path>": the relay to a device's peer API,
// any method.
inline constexpr std::string_view kHubRelayPrefix = "/api/node/";

struct HubRegisterRequest {
    std::string username;
    std::string password;
    std::string inviteCode;
};

constexpr auto recordFields(std::type_identity<HubRegisterRequest>) {
    return json::fields(json::field("username", &HubRegisterRequest::username),
                        json::field("password", &HubRegisterRequest::password),
                        json::field("invite_code", &HubRegisterRequest::inviteCode));
}

struct HubLoginRequest {
    std::string username;
    std::string password;
};

constexpr auto recordFields(std::type_identity<HubLoginRequest>) {
    return json::fields(json::field("username", &HubLoginRequest::username),
                        json::field("password", &HubLoginRequest::password));
}

struct HubUser {
    std::string id;  // the account's number, as text
    std::string username;
};

constexpr auto recordFields(std::type_identity<HubUser>) {
    return json::fields(json::field("id", &HubUser::id).writeOnly(), json::field("username", &HubUser::username));
}

// A registration's or login's reply: the account token, handed out once.
struct HubSession {
    bool ok = false;
    std::string token;
    HubUser user;
};

constexpr auto recordFields(std::type_identity<HubSession>) {
    return json::fields(json::field("ok", &HubSession::ok).writeOnly(),
                        json::field("token", &HubSession::token),
                        json::field("user", &HubSession::user));
}

// One device as the hub lists it.
struct HubDevice {
    std::string id;
    std::string name;
    std::string hostname;
    std::string os;
    std::string arch;
    std::string easyTierIP;  // the address the hub assigned in 10.144.144.0/24
    std::int64_t syncPort = 0;
    // Always "": agents build the direct address from easyTierIP and
    // syncPort, since where a check-in came from is, behind NAT, no address
    // of the device.
    std::string addr;
    std::string syncToken;  // the device's peer token
    bool online = false;
    std::int64_t screenW = 0;
    std::int64_t screenH = 0;
    bool apolloInstalled = false;
    std::int64_t lastSeen = 0;  // Unix milliseconds of the last check-in or heartbeat
};

constexpr auto recordFields(std::type_identity<HubDevice>) {
    return json::fields(json::field("id", &HubDevice::id),
                        json::field("name", &HubDevice::name),
                        json::field("hostname", &HubDevice::hostname),
                        json::field("os", &HubDevice::os),
                        json::field("arch", &HubDevice::arch),
                        json::field("easytier_ip", &HubDevice::easyTierIP),
                        json::field("sync_port", &HubDevice::syncPort),
                        json::field("addr", &HubDevice::addr),
                        json::field("sync_token", &HubDevice::syncToken),
                        json::field("online", &HubDevice::online),
                        json::field("screen_w", &HubDevice::screenW),
                        json::field("screen_h", &HubDevice::screenH),
                        json::field("apollo_installed", &HubDevice::apolloInstalled),
                        json::field("last_seen", &HubDevice::lastSeen).writeOnly());
}

// The virtual network a device joins.
struct HubEasyTierConfig {
    std::string easyTierIP;
    std::string networkName;    // the account's own network
    std::string networkSecret;
    std::vector<std::string> serverPeers;  // EasyTier peer URIs
};

constexpr auto recordFields(std::type_identity<HubEasyTierConfig>) {
    return json::fields(json::field("easytier_ip", &HubEasyTierConfig::easyTierIP),
                        json::field("network_name", &HubEasyTierConfig::networkName),
                        json::field("network_secret", &HubEasyTierConfig::networkSecret),
                        json::field("server_peers", &HubEasyTierConfig::serverPeers));
}

// What a device reports of itself. An empty or foreign deviceID makes the
// hub create a device; the name counts only then.
struct HubCheckinRequest {
    std::string deviceID;
    std::string name;
    std::string hostname;
    std::string os;
    std::string arch;
    int syncPort = 0;  // its peer API port
    std::string syncToken;
    std::string currentEasyTierIP;  // the virtual-network address it holds now, or ""
    int screenW = 0;
    int screenH = 0;
    bool apolloInstalled = false;
    std::string version;
};

constexpr auto recordFields(std::type_identity<HubCheckinRequest>) {
    return json::fields(json::field("device_id", &HubCheckinRequest::deviceID),
                        json::field("name", &HubCheckinRequest::name),
                        json::field("hostname", &HubCheckinRequest::hostname),
                        json::field("os", &HubCheckinRequest::os),
                        json::field("arch", &HubCheckinRequest::arch),
                        json::field("sync_port", &HubCheckinRequest::syncPort),
                        json::field("sync_token", &HubCheckinRequest::syncToken),
                        json::field("current_easytier_ip", &HubCheckinRequest::currentEasyTierIP),
                        json::field("screen_w", &HubCheckinRequest::screenW),
                        json::field("screen_h", &HubCheckinRequest::screenH),
                        json::field("apollo_installed", &HubCheckinRequest::apolloInstalled),
                        json::field("version", &HubCheckinRequest::version));
}

struct HubCheckinReply {
    bool ok = false;
    HubDevice device;              // the reporting device as the hub recorded it
    std::vector<HubDevice> peers;  // the account's other devices
    HubEasyTierConfig easyTierConfig;
};

constexpr auto recordFields(std::type_identity<HubCheckinReply>) {
    return json::fields(json::field("ok", &HubCheckinReply::ok),
                        json::field("device", &HubCheckinReply::device),
                        json::field("peers", &HubCheckinReply::peers),
                        json::field("easytier_config", &HubCheckinReply::easyTierConfig));
}

// Every device of the account, oldest first.
struct HubDeviceList {
    bool ok = false;
    std::vector<HubDevice> devices;
};

constexpr auto recordFields(std::type_identity<HubDeviceList>) {
    return json::fields(json::field("ok", &HubDeviceList::ok).writeOnly(),
                        json::field("devices", &HubDeviceList::devices));
}

struct HubHeartbeat {
    std::string deviceID;
    int screenW = 0;
    int screenH = 0;
    bool apolloInstalled = false;
};

constexpr auto recordFields(std::type_identity<HubHeartbeat>) {
    return json::fields(json::field("device_id", &HubHeartbeat::deviceID),
                        json::field("screen_w", &HubHeartbeat::screenW),
                        json::field("screen_h", &HubHeartbeat::screenH),
                        json::field("apollo_installed", &HubHeartbeat::apolloInstalled));
}

// A heartbeat's reply. devicesRev names the account's device list as the
// hub would list it at this moment: it moves whenever anything the list
// shows changes (a device added, renamed, given another address, token or
// port, going online or offline), so that an agent asks for the list only
// then. A hub that sends none leaves the agent to ask after every heartbeat.
struct HubHeartbeatReply {
    bool ok = false;
    std::string devicesRev;
};

constexpr auto recordFields(std::type_identity<HubHeartbeatReply>) {
    return json::fields(json::field("ok", &HubHeartbeatReply::ok),
                        json::field("devices_rev", &HubHeartbeatReply::devicesRev));
}

struct HubRename {
    std::string deviceID;
    std::string name;
};

constexpr auto recordFields(std::type_identity<HubRename>) {
    return json::fields(json::field("device_id", &HubRename::deviceID), json::field("name", &HubRename::name));
}

// The reply of a call that returns nothing else.
struct HubOk {
    bool ok = false;
};

constexpr auto recordFields(std::type_identity<HubOk>) { return json::fields(json::field("ok", &HubOk::ok)); }

// The public half of the key the hub signs its releases with.
struct HubReleaseKey {
    bool ok = false;
    std::string publicKey;  // base64 of the 32 raw Ed25519 bytes
};

constexpr auto recordFields(std::type_identity<HubReleaseKey>) {
    return json::fields(json::field("ok", &HubReleaseKey::ok).writeOnly(),
                        json::field("public_key", &HubReleaseKey::publicKey));
}

// The text a refusal of the hub (status 300 or above) is shown with: the
// body's "error", trimmed, else "HTTP <status>".
std::string HubRefusalText(int status, std::string_view body);

json::Value toJSON(const HubRegisterRequest& v);
json::Value toJSON(const HubLoginRequest& v);
json::Value toJSON(const HubUser& v);
json::Value toJSON(const HubSession& v);
json::Value toJSON(const HubDevice& v);
json::Value toJSON(const HubEasyTierConfig& v);
json::Value toJSON(const HubCheckinRequest& v);
json::Value toJSON(const HubCheckinReply& v);
json::Value toJSON(const HubDeviceList& v);
json::Value toJSON(const HubHeartbeat& v);
json::Value toJSON(const HubHeartbeatReply& v);
json::Value toJSON(const HubRename& v);
json::Value toJSON(const HubOk& v);
json::Value toJSON(const HubReleaseKey& v);

Status fromJSON(const json::Value& j, HubRegisterRequest& v);
Status fromJSON(const json::Value& j, HubLoginRequest& v);
Status fromJSON(const json::Value& j, HubUser& v);
Status fromJSON(const json::Value& j, HubSession& v);
Status fromJSON(const json::Value& j, HubDevice& v);
Status fromJSON(const json::Value& j, HubEasyTierConfig& v);
Status fromJSON(const json::Value& j, HubCheckinRequest& v);
Status fromJSON(const json::Value& j, HubCheckinReply& v);
Status fromJSON(const json::Value& j, HubDeviceList& v);
Status fromJSON(const json::Value& j, HubHeartbeat& v);
Status fromJSON(const json::Value& j, HubHeartbeatReply& v);
Status fromJSON(const json::Value& j, HubRename& v);
Status fromJSON(const json::Value& j, HubOk& v);
Status fromJSON(const json::Value& j, HubReleaseKey& v);

}  // namespace wendaro::proto
