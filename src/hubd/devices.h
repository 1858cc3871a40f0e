// The devices of an account: check-in, the device list, heartbeats and
// renames, taking and giving the records of proto/hub_api.h. A device is
// online while its last check-in or heartbeat is younger than the online
// window (75 s by default: three missed heartbeats of an agent that sends
// one every 25 s). Refusals are Errors of the kinds named below (see api.h).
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
    // the virtual-network settings. Refused: invalidInput for a field too
    // long or a port out of range, exists when the account's 254 addresses
    // are taken.
    Result<proto::HubCheckinReply> CheckIn(const Account& account, const proto::HubCheckinRequest& request,
                                           const std::string& remoteIP);
    // Every device of the account.
    Result<proto::HubDeviceList> List(const Account& account);
    // Records the heartbeat of a device of the token's account, and the
    // token's use (Accounts::KeyOf), in one write that also checks the
    // token; the reply carries the revision of the account's device list
    // as List would give it now. Refused: invalidInput without a device id,
    // unauthorized for an unknown or ended token, notFound for a device the
    // account does not have.
    Result<proto::HubHeartbeatReply> Heartbeat(const TokenKey& token, const proto::HubHeartbeat& beat,
                                               const std::string& remoteIP);
    // Refused: invalidInput for a blank id or a blank or overlong name,
    // notFound as for a heartbeat.
    Status Rename(const Account& account, const proto::HubRename& rename);

    bool Online(const Device& d) const;

private:
    std::int64_t now() const;
    bool online(std::int64_t lastSeenMs, std::int64_t nowMs) const;
    proto::HubDevice listed(const Device& d) const;
    std::string listRevision(std::vector<DeviceListing> listings, std::int64_t nowMs) const;

    Store& store_;
    DeviceOptions opt_;
};

}  // namespace wendaro::hubd
