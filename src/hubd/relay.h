// The relay: any request on "/api/node/<device id>/<peer path>?<query>" goes
// to that device's peer API, streamed both ways (request and reply bodies
// pass through in pieces as they arrive, so a motion-JPEG stream flows frame
// by frame), and the device's answer comes back unchanged apart from the
// hop-by-hop headers. Only the account that owns the device may use it; the
// caller's Authorization never reaches the device. The caller's X-Sync-Token
// passes through as it was sent, and nothing stands in for a missing one:
// the device checks it, so that the account's token alone commands no
// device (the agents send the device's own token on relayed requests as on
// direct ones). The relay ends when either side leaves.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "hubd/devices.h"
#include "hubd/ip_address.h"
#include "net/http.h"

namespace wendaro::hubd {

struct RelayOptions {
    // Whether this machine holds an address in the virtual network itself;
    // unset: looked up in the machine's interfaces at every relayed request.
    std::function<bool()> onVirtualNetwork;
    // Where this hub listens, as bound ("127.0.0.1:7900", "[::]:7900").
    std::vector<std::string> ownListeners;
    // This machine's addresses, at all of which a listener on 0.0.0.0 or ::
    // takes connections; unset: read from its interfaces when needed.
    std::function<std::vector<IPAddress>()> localIPs;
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

// The addresses the hub listens on, which the relay never dials: a device
// that reports the hub's own port would otherwise have the hub call itself,
// serving the device's request with the hub's own API, and with every pass
// through itself hold one more connection and thread.
class OwnListeners {
public:
    OwnListeners(const std::vector<std::string>& listeners, std::function<std::vector<IPAddress>()> localIPs);
    // Whether a connection to address ("ip:port") would reach one of them:
    // the same address and port; or the port of a listener on 0.0.0.0 or ::
    // and an address of this machine (any loopback one, or one of localIPs);
    // or the port and 0.0.0.0 or ::, which reach this machine too.
    bool Reaches(std::string_view address) const;

private:
    struct Listener {
        IPAddress ip;
        bool wildcard;
        int port;
    };
    bool local(const IPAddress& ip) const;

    std::vector<Listener> listeners_;
    std::function<std::vector<IPAddress>()> localIPs_;
};

class Relay {
public:
    Relay(Store& store, const Devices& devices, RelayOptions options = {});
    // req.target begins with "/api/node/"; the account is the caller's.
    void Serve(const Account& account, net::Request& req, net::ResponseWriter& w);

private:
    Store& store_;
    const Devices& devices_;
    std::function<bool()> onVirtualNetwork_;
    OwnListeners own_;
    net::Client client_;
};

}  // namespace wendaro::hubd
