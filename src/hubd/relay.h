// The relay: any request on "/api/node/<device id>/<peer path>?<query>" goes
// to that device's peer API, streamed both ways (request and reply bodies
// pass through in pieces as they arrive, so a motion-JPEG stream flows frame
// by frame), and the device's answer comes back unchanged apart from the
// hop-by-hop headers. Only the account that owns the device may use it; the
// caller's Authorization never reaches the device. The device's token is the
// X-Sync-Token the caller sends, or the one the device reported at check-in
// when the caller sends none (the account's devices see that token in the
// device list anyway). The relay ends when either side leaves.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "hubd/devices.h"
#include "net/http.h"

namespace wendaro::hubd {

struct RelayOptions {
    // Whether this machine holds an address in the virtual network itself;
    // unset: looked up in the machine's interfaces at every relayed request.
    std::function<bool()> onVirtualNetwork;
    std::chrono::milliseconds connectTimeout{3000};
    // Longest the device may stay silent in the middle of an answer; a
    // command run by the peer API takes up to 120 s before its reply.
    std::chrono::milliseconds ioTimeout{150000};
};

// Where the hub looks for a device, in order: the address its last check-in
// or heartbeat came from, then, only while the hub's machine is on the
// virtual network itself, the virtual-network address the device reported
// (only when it is a dotted IPv4 address inside 10.144.144.0/24: a host name
// or any other text is never dialled) and the one the hub assigned; each
// with the device's peer port (7802 when it gave none), without repeats.
std::vector<std::string> RelayCandidates(const Device& device, bool onVirtualNetwork);

class Relay {
public:
    Relay(Store& store, const Devices& devices, RelayOptions options = {});
    // req.target begins with "/api/node/"; the account is the caller's.
    void Serve(const Account& account, net::Request& req, net::ResponseWriter& w);

private:
    Store& store_;
    const Devices& devices_;
    std::function<bool()> onVirtualNetwork_;
    net::Client client_;
};

}  // namespace wendaro::hubd
