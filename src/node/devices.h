// The device directory and the peer transport: the list of remote devices
// with the selected one (kept in the settings record, so that config.json's
// "peers" and "active_peer_id" are always what the node uses), requests to a
// device directly or through its relay, and probes of the whole list. The
// hub client merges the hub's devices into the same list (hub::DeviceList).
// Thread-safe: the list is guarded by the settings store's lock, which is
// never held across a network call.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/log.h"
#include "core/mutex.h"
#include "hub/node_access.h"
#include "net/http.h"
#include "node/settings.h"
#include "peer/peer_target.h"
#include "peer/peer_transport.h"
#include "proto/records.h"

namespace wendaro::node {

// Address helpers of the peer transport.
bool isRetryableStatus(int code);
struct StreamTarget {
    std::string url;
    bool viaRelay = false;
};
// `addr` is the direct address to use ("" when it may not be dialled).
StreamTarget streamTargetURL(const std::string& path, const std::string& addr, const peer::PeerTarget& target);

class Devices final : public peer::PeerTransport, public hub::DeviceList {
public:
    // Probes of AllPeerStatuses that run at once; more devices wait their turn.
    static constexpr std::size_t kMaxParallelProbes = 32;

    // Requests go through http, the node's shared client. `root` ends every
    // probe when the node closes. `onVirtualNetwork` tells whether this
    // machine holds an address in the virtual network now (called before a
    // direct attempt at such an address; unset: it holds none). Takes a
    // legacy "peer" address as the first device and selects one when none
    // is (initPeers). A device that starts refusing this node's token is
    // logged to logger; null logs nothing.
    Devices(SettingsStore& settings, net::Client& http, ContextPtr root,
            std::function<bool()> onVirtualNetwork = {}, LoggerPtr logger = nullptr);

    std::vector<peer::PeerTarget> Peers() const override;
    // Replaces the list; keeps the selection when it is still listed, else
    // selects the first device (or none).
    void SetPeers(std::vector<peer::PeerTarget> list) override;
    peer::PeerTarget UpsertPeer(peer::PeerTarget target);
    bool DeletePeer(const std::string& id);
    std::string ActivePeerID() const override;
    std::optional<peer::PeerTarget> ActivePeer() const override;
    // Also makes the device's address the "peer" setting; this node's own
    // token never changes here.
    Status SelectPeer(const std::string& id) override;

    Result<net::ClientResponse> PeerRequest(const ContextPtr& ctx, const std::string& method,
                                            const std::string& path, const peer::PeerBody& body,
                                            const std::string& contentType,
                                            const net::Headers& extra = {}) override;
    struct HealthReply {
        proto::HealthInfo info;
        std::int64_t elapsedMs = 0;
    };
    // The active device's health report and the time to its reply header.
    Result<HealthReply> PeerHealth(const ContextPtr& ctx);
    Result<std::string> PeerListDir(const ContextPtr& ctx, const std::string& path);
    // Never fails: problems are reported in the status's error text.
    peer::PeerStatus ProbePeer(const ContextPtr& ctx, const peer::PeerTarget& target);
    // Probes every device, at most kMaxParallelProbes at once, each within
    // 2.5 s; returns when all have finished, in the list's order.
    std::vector<peer::PeerStatus> AllPeerStatuses(const ContextPtr& ctx);

    Result<net::ClientResponse> doPeerHTTP(const ContextPtr& ctx, const std::string& method,
                                           const std::string& url, const peer::PeerBody& body,
                                           const peer::PeerTarget& target, const std::string& contentType, bool viaRelay,
                                           const net::Headers& extra = {});
    Result<net::ClientResponse> targetRequest(const ContextPtr& ctx, const std::string& method,
                                              const std::string& path, const std::string& contentType,
                                              const peer::PeerTarget& target, const std::optional<std::string>& body,
                                              const net::Headers& extra = {});

private:
    void initPeers();
    // The direct address to try, or "" when there is none or when it lies in
    // the virtual network and this machine is not on it.
    std::string directAddress(const peer::PeerTarget& target) const;
    // Logs a device's 401 once, when it starts refusing: the device list
    // probes every device every few seconds.
    void noteReply(const peer::PeerTarget& target, int status, bool viaRelay);

    SettingsStore& settings_;
    ContextPtr root_;
    std::function<bool()> onVirtualNetwork_;
    net::Client& http_;
    LoggerPtr logger_;
    Mutex refusedMu_;
    std::set<std::string> refusedBy_ GUARDED_BY(refusedMu_);  // ids of devices refusing our token now
};

}  // namespace wendaro::node
