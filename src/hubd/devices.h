// The devices of an account: check-in, the device list, heartbeats and
// renames, with the JSON records the agents read. A device is online while
// its last check-in or heartbeat is younger than the online window (75 s by
// default: three missed heartbeats of an agent that sends one every 25 s).
// Thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "core/json.h"
#include "hubd/api.h"
#include "hubd/clock.h"
#include "hubd/store.h"

namespace wendaro::hubd {

struct DeviceOptions {
    std::chrono::milliseconds onlineWindow{75000};
    std::vector<std::string> serverPeers;  // EasyTier peer URIs handed to every device
    MillisClock nowMs;
};

// "10.144.144.<octet>".
std::string VirtualIP(int hostOctet);

class Devices {
public:
    Devices(Store& store, DeviceOptions options);

    // The reply of a check-in: this device, the account's other devices and
    // the virtual-network settings.
    ApiResult<json::Value> CheckIn(const Account& account, const json::Value& body, const std::string& remoteIP);
    // {"ok":true,"devices":[...]} with every device of the account.
    ApiResult<json::Value> List(const Account& account);
    ApiResult<void> Heartbeat(const Account& account, const json::Value& body, const std::string& remoteIP);
    ApiResult<void> Rename(const Account& account, const json::Value& body);

    bool Online(const Device& d) const;
    json::Value ToJSON(const Device& d) const;

private:
    std::int64_t now() const;

    Store& store_;
    DeviceOptions opt_;
};

}  // namespace wendaro::hubd
