#include "node/devices.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "core/state_files.h"
#include "core/strings.h"
#include "proto/peer_api.h"
#include "proto/virtual_network.h"

namespace wendaro::node {

namespace {

constexpr auto kProbeTimeout = std::chrono::milliseconds(2500);
constexpr std::size_t kListReplyLimit = 4 << 20;
const char* const kNoDevice = "未配置远端设备";

std::int64_t millisSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

bool hasPeer(const std::vector<peer::PeerTarget>& peers, const std::string& id) {
    return std::any_of(peers.begin(), peers.end(), [&](const peer::PeerTarget& p) { return p.id == id; });
}

}  // namespace

bool isRetryableStatus(int code) { return code == 502 || code == 503 || code == 504; }

StreamTarget streamTargetURL(const std::string& path, const std::string& addr, const peer::PeerTarget& target) {
    std::string relay = trimSpace(target.relayURL);
    if (!addr.empty()) return {peer::joinURL(addr, path), false};
    if (!relay.empty()) return {peer::joinURL(relay, path), true};
    return {};
}

// ------------------------------------------------------------ device list

Devices::Devices(SettingsStore& settings, net::Client& http, ContextPtr root,
                 std::function<bool()> onVirtualNetwork, LoggerPtr logger)
    : settings_(settings),
      root_(std::move(root)),
      onVirtualNetwork_(onVirtualNetwork ? std::move(onVirtualNetwork) : [] { return false; }),
      http_(http),
      logger_(std::move(logger)) {
    initPeers();
}

void Devices::initPeers() {
    settings_.update([](Settings& s) {
        if (s.peers.empty() && !s.peer.empty()) {
            peer::PeerTarget p;
            p.id = "peer-1";
            p.name = peer::peerHost(s.peer);
            p.addr = s.peer;
            p.token = s.token;
            s.peers.push_back(std::move(p));
        }
        if (s.activePeerID.empty() && !s.peers.empty()) s.activePeerID = s.peers.front().id;
    });
}

std::vector<peer::PeerTarget> Devices::Peers() const {
    return settings_.read([](const Settings& s) { return s.peers; });
}

void Devices::SetPeers(std::vector<peer::PeerTarget> list) {
    settings_.update([&](Settings& s) {
        s.peers = std::move(list);
        if (!hasPeer(s.peers, s.activePeerID)) s.activePeerID = s.peers.empty() ? "" : s.peers.front().id;
    });
}

peer::PeerTarget Devices::UpsertPeer(peer::PeerTarget t) {
    t.name = trimSpace(t.name);
    t.addr = trimSpace(t.addr);
    t.relayURL = trimSpace(t.relayURL);
    if (t.id.empty()) t.id = newID("peer");
    if (t.name.empty())
        t.name = !t.addr.empty() ? peer::peerHost(t.addr) : !t.relayURL.empty() ? peer::peerHost(t.relayURL) : t.id;
    settings_.update([&](Settings& s) {
        auto it = std::find_if(s.peers.begin(), s.peers.end(), [&](const peer::PeerTarget& p) { return p.id == t.id; });
        if (it != s.peers.end()) {
            *it = t;
            return;
        }
        s.peers.push_back(t);
        if (s.activePeerID.empty()) s.activePeerID = t.id;
    });
    return t;
}

bool Devices::DeletePeer(const std::string& id) {
    return settings_.update([&](Settings& s) {
        auto it = std::find_if(s.peers.begin(), s.peers.end(), [&](const peer::PeerTarget& p) { return p.id == id; });
        if (it == s.peers.end()) return false;
        s.peers.erase(it);
        if (s.activePeerID == id) s.activePeerID = s.peers.empty() ? "" : s.peers.front().id;
        return true;
    });
}

std::string Devices::ActivePeerID() const {
    return settings_.read([](const Settings& s) { return s.activePeerID; });
}

std::optional<peer::PeerTarget> Devices::ActivePeer() const {
    return settings_.read([](const Settings& s) -> std::optional<peer::PeerTarget> {
        for (const auto& p : s.peers)
            if (p.id == s.activePeerID) return p;
        return std::nullopt;
    });
}

Status Devices::SelectPeer(const std::string& id) {
    bool found = settings_.update([&](Settings& s) {
        for (const auto& p : s.peers) {
            if (p.id != id) continue;
            // The token stays this node's own: it is what this node's peer
            // server checks and what the hub hands the other devices.
            s.activePeerID = id;
            s.peer = p.addr;
            return true;
        }
        return false;
    });
    if (!found) return fail(ErrorKind::notFound, "未找到设备: " + id);
    return {};
}

// ------------------------------------------------------------ transport

std::string Devices::directAddress(const peer::PeerTarget& target) const {
    std::string addr = trimSpace(target.addr);
    if (addr.empty() || !proto::InVirtualNetwork(peer::peerHost(addr)) || onVirtualNetwork_()) return addr;
    return "";
}

namespace {

// A device reachable only at a virtual-network address while this machine
// is not on that network: no packet is sent.
Error notOnVirtualNetwork(const peer::PeerTarget& target) {
    return Error(ErrorKind::peer, fmt::format("本机未加入 {} 虚网，无法直连 {}", proto::kVirtualNetworkCIDR,
                                              trimSpace(target.addr)));
}

}  // namespace

Result<net::ClientResponse> Devices::doPeerHTTP(const ContextPtr& ctx, const std::string& method,
                                                const std::string& url, const peer::PeerBody& body,
                                                const peer::PeerTarget& target, const std::string& contentType,
                                                bool viaRelay, const net::Headers& extra) {
    if (url.empty()) return fail(ErrorKind::notFound, kNoDevice);
    net::ClientRequest req;
    req.method = method;
    req.url = url;
    if (body.stream) req.stream = body.stream;
    else if (body.bytes) req.body = *body.bytes;
    std::string token = target.token;
    if (token.empty()) token = settings_.read([](const Settings& s) { return s.token; });
    if (!token.empty()) req.headers.set("X-Sync-Token", token);
    if (viaRelay && !target.relayToken.empty()) req.headers.set("Authorization", "Bearer " + target.relayToken);
    if (!contentType.empty()) req.headers.set("Content-Type", contentType);
    for (const auto& [name, value] : extra.all()) req.headers.add(name, value);
    auto resp = http_.send(ctx, std::move(req));
    if (resp) noteReply(target, resp->status, viaRelay);
    return resp;
}

void Devices::noteReply(const peer::PeerTarget& target, int status, bool viaRelay) {
    if (!logger_) return;
    {
        MutexLock lock(refusedMu_);
        if (status != 401) {
            refusedBy_.erase(target.id);
            return;
        }
        if (!refusedBy_.insert(target.id).second) return;
    }
    logger_->logf("设备 {} ({}) {}拒绝了本机的令牌 (HTTP 401)", target.name.empty() ? target.id : target.name,
                  viaRelay ? trimSpace(target.relayURL) : trimSpace(target.addr), viaRelay ? "经中继" : "");
}

Result<net::ClientResponse> Devices::targetRequest(const ContextPtr& ctx, const std::string& method,
                                                   const std::string& path, const std::string& contentType,
                                                   const peer::PeerTarget& target,
                                                   const std::optional<std::string>& body,
                                                   const net::Headers& extra) {
    std::string addr = directAddress(target), relay = trimSpace(target.relayURL);
    peer::PeerBody b;
    b.bytes = body;
    if (!addr.empty()) {
        auto resp = doPeerHTTP(ctx, method, peer::joinURL(addr, path), b, target, contentType, false, extra);
        if (resp && !isRetryableStatus(resp->status)) return resp;
        if (relay.empty()) return resp;
        // Dropping the response closes its body; the relay gets its turn.
    }
    if (!relay.empty()) return doPeerHTTP(ctx, method, peer::joinURL(relay, path), b, target, contentType, true, extra);
    if (!trimSpace(target.addr).empty()) return fail(notOnVirtualNetwork(target));
    return fail(ErrorKind::notFound, kNoDevice);
}

Result<net::ClientResponse> Devices::PeerRequest(const ContextPtr& ctx, const std::string& method,
                                                 const std::string& path, const peer::PeerBody& body,
                                                 const std::string& contentType, const net::Headers& extra) {
    auto target = ActivePeer();
    if (!target) return fail(ErrorKind::notFound, kNoDevice);
    if (!body.stream) return targetRequest(ctx, method, path, contentType, *target, body.bytes, extra);
    auto dest = streamTargetURL(path, directAddress(*target), *target);
    if (dest.url.empty()) {
        if (!trimSpace(target->addr).empty()) return fail(notOnVirtualNetwork(*target));
        return fail(ErrorKind::notFound, kNoDevice);
    }
    return doPeerHTTP(ctx, method, dest.url, body, *target, contentType, dest.viaRelay, extra);
}

Result<Devices::HealthReply> Devices::PeerHealth(const ContextPtr& ctx) {
    auto target = ActivePeer();
    if (!target) return fail(ErrorKind::notFound, kNoDevice);
    auto start = std::chrono::steady_clock::now();
    auto resp = targetRequest(ctx, "GET", proto::kPeerHealth.path, "", *target, std::nullopt);
    if (!resp) return fail(resp.error());
    HealthReply reply;
    reply.elapsedMs = millisSince(start);
    auto info = peer::readHealthReply(*resp);
    if (!info) return fail(info.error());
    reply.info = std::move(*info);
    return reply;
}

Result<std::string> Devices::PeerListDir(const ContextPtr& ctx, const std::string& path) {
    auto resp = PeerRequest(ctx, "GET", proto::ListTarget(path), peer::PeerBody::none(), "");
    if (!resp) return fail(resp.error());
    return resp->body->readUpTo(kListReplyLimit);
}

peer::PeerStatus Devices::ProbePeer(const ContextPtr& parent, const peer::PeerTarget& target) {
    auto ctx = Context::withTimeout(parent, kProbeTimeout);
    // A node that closes ends its probes at once.
    auto closing = root_->onDone([ctx] { ctx->cancel(); });
    peer::PeerStatus st;
    st.target = target;
    st.active = !target.id.empty() && target.id == ActivePeerID();
    auto start = std::chrono::steady_clock::now();
    auto resp = targetRequest(ctx, "GET", proto::kPeerHealth.path, "", target, std::nullopt);
    if (!resp) {
        st.error = resp.error().message();
        return st;
    }
    st.rttMs = millisSince(start);
    auto info = peer::readHealthReply(*resp);
    if (!info) {
        st.error = info.error().message();
        return st;
    }
    st.online = true;
    st.hostname = info->hostname;
    st.screenW = info->screenW;
    st.screenH = info->screenH;
    st.apolloInstalled = info->apolloInstalled;
    if (!info->os.empty()) st.target.os = info->os;
    return st;
}

std::vector<peer::PeerStatus> Devices::AllPeerStatuses(const ContextPtr& ctx) {
    auto list = Peers();
    std::vector<peer::PeerStatus> out(list.size());
    std::atomic<std::size_t> next{0};
    auto worker = [&] {
        for (std::size_t i = next++; i < list.size(); i = next++) out[i] = ProbePeer(ctx, list[i]);
    };
    std::vector<std::thread> probes;
    std::size_t workers = std::min(list.size(), kMaxParallelProbes);
    probes.reserve(workers);
    for (std::size_t i = 0; i < workers; ++i) probes.emplace_back(worker);
    for (auto& t : probes) t.join();
    return out;
}

}  // namespace wendaro::node
