// What the hub client needs of the node it serves: the device list it
// merges the hub's devices into, and the few settings it reads and keeps.
// The node implements both; the hub client sees nothing else of it.
#pragma once

#include <string>
#include <vector>

#include "core/error.h"
#include "peer/peer_target.h"

namespace wendaro::hub {

// The node's device list. Thread-safe; no call reaches the network.
class DeviceList {
public:
    virtual ~DeviceList() = default;

    virtual std::vector<peer::PeerTarget> Peers() const = 0;
    virtual std::string ActivePeerID() const = 0;
    // Replaces the list; keeps the selection when it is still listed, else
    // selects the first device (or none).
    virtual void SetPeers(std::vector<peer::PeerTarget> list) = 0;
    // Fails (kind notFound) for an id the list does not hold.
    virtual Status SelectPeer(const std::string& id) = 0;
};

// The node's settings as the hub client uses them. Thread-safe.
class HubSettings {
public:
    virtual ~HubSettings() = default;

    // What a check-in reports of this node's peer API.
    struct PeerService {
        std::string listen;  // the listen address
        std::string token;   // this node's own token
    };
    virtual PeerService peerService() const = 0;
    // The release key updates are checked against; "" while none is set.
    virtual std::string releaseKey() const = 0;
    // Takes key as the release key unless one is set by then.
    virtual void learnReleaseKey(const std::string& key) = 0;
};

}  // namespace wendaro::hub
