// The devices of an account: check-in, the device list, heartbeats and
// renames, taking and giving the records of proto/hub_api.h. A device is online while
// its last check-in or heartbeat is younger than the online window (75 s by
// default: three missed heartbeats of an agent that sends one every 25 s).
// Thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "hubd/api.h"
#include "hubd/clock.h"
#include "hubd/store.h"
#include "proto/hub_api.h"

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
    ApiResult<proto::HubCheckinReply> CheckIn(const Account& account, const proto::HubCheckinRequest& request,
                                              const std::string& remoteIP);
    // Every device of the account.
    ApiResult<proto::HubDeviceList> List(const Account& account);
    ApiResult<void> Heartbeat(const Account& account, const proto::HubHeartbeat& beat, const std::string& remoteIP);
    ApiResult<void> Rename(const Account& account, const proto::HubRename& rename);

    bool Online(const Device& d) const;

private:
    std::int64_t now() const;
    proto::HubDevice listed(const Device& d) const;

    Store& store_;
    DeviceOptions opt_;
};

}  // namespace wendaro::hubd
