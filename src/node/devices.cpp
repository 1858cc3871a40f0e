// The device list and the transport towards the active device.
#include <fmt/format.h>

#include <algorithm>
#include <future>
#include <thread>

#include "core/strings.h"
#include "node/node.h"
#include "node/state_files.h"

namespace wendaro::node {

namespace {

constexpr auto kProbeTimeout = std::chrono::milliseconds(2500);
constexpr std::size_t kHealthReplyLimit = 1 << 20;
constexpr std::size_t kListReplyLimit = 4 << 20;
const char* const kNoDevice = "未配置远端设备";

std::int64_t millisSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

Error peerReplyError(net::ClientResponse& resp) {
    auto text = resp.body->readUpTo(512);
    return Error(fmt::format("HTTP {}: {}", resp.status, trimSpace(text.value_or(""))));
}

std::string withScheme(std::string_view address) {
    std::string a = trimSpace(address);
    if (a.empty()) return a;
    if (!startsWith(a, "http://") && !startsWith(a, "https://")) a = "http://" + a;
    while (!a.empty() && a.back() == '/') a.pop_back();
    return a;
}

std::string joinURL(std::string_view base, std::string_view path) {
    std::string b = withScheme(base);
    if (b.empty() || path.empty()) return b;
    if (path.front() != '/') b += '/';
    b += path;
    return b;
}

bool isRetryableStatus(int code) { return code == 502 || code == 503 || code == 504; }

StreamTarget streamTargetURL(const std::string& path, const PeerTarget& target) {
    std::string addr = trimSpace(target.addr), relay = trimSpace(target.relayURL);
    if (!addr.empty()) return {joinURL(addr, path), false};
    if (!relay.empty()) return {joinURL(relay, path), true};
    return {};
}

// ------------------------------------------------------------ device list

void Node::initPeers() {
    std::unique_lock lock(peerMu_);
    if (peers_.empty() && !cfg_.peerAddr.empty()) {
        PeerTarget p;
        p.id = "peer-1";
        p.name = peerHost(cfg_.peerAddr);
        p.addr = cfg_.peerAddr;
        p.token = cfg_.token;
        peers_.push_back(std::move(p));
    }
    if (activePeerID_.empty() && !peers_.empty()) activePeerID_ = peers_.front().id;
    cfg_.peers = peers_;
    cfg_.activePeerID = activePeerID_;
}

bool Node::hasPeerLocked(const std::string& id) const {
    return std::any_of(peers_.begin(), peers_.end(), [&](const PeerTarget& p) { return p.id == id; });
}

std::vector<PeerTarget> Node::Peers() const {
    std::shared_lock lock(peerMu_);
    return peers_;
}

void Node::SetPeers(std::vector<PeerTarget> list) {
    std::unique_lock lock(peerMu_);
    peers_ = std::move(list);
    cfg_.peers = peers_;
    if (!hasPeerLocked(activePeerID_)) activePeerID_ = peers_.empty() ? "" : peers_.front().id;
    cfg_.activePeerID = activePeerID_;
}

PeerTarget Node::UpsertPeer(PeerTarget t) {
    t.name = trimSpace(t.name);
    t.addr = trimSpace(t.addr);
    t.relayURL = trimSpace(t.relayURL);
    if (t.id.empty()) t.id = newID("peer");
    if (t.name.empty()) t.name = !t.addr.empty() ? peerHost(t.addr) : !t.relayURL.empty() ? peerHost(t.relayURL) : t.id;
    std::unique_lock lock(peerMu_);
    auto it = std::find_if(peers_.begin(), peers_.end(), [&](const PeerTarget& p) { return p.id == t.id; });
    if (it != peers_.end()) {
        *it = t;
    } else {
        peers_.push_back(t);
        if (activePeerID_.empty()) activePeerID_ = cfg_.activePeerID = t.id;
    }
    cfg_.peers = peers_;
    return t;
}

bool Node::DeletePeer(const std::string& id) {
    std::unique_lock lock(peerMu_);
    auto it = std::find_if(peers_.begin(), peers_.end(), [&](const PeerTarget& p) { return p.id == id; });
    if (it == peers_.end()) return false;
    peers_.erase(it);
    cfg_.peers = peers_;
    if (activePeerID_ == id) activePeerID_ = peers_.empty() ? "" : peers_.front().id;
    cfg_.activePeerID = activePeerID_;
    return true;
}

std::string Node::ActivePeerID() const {
    std::shared_lock lock(peerMu_);
    return activePeerID_;
}

std::optional<PeerTarget> Node::ActivePeer() const {
    std::shared_lock lock(peerMu_);
    for (const auto& p : peers_)
        if (p.id == activePeerID_) return p;
    return std::nullopt;
}

Status Node::SelectPeer(const std::string& id) {
    std::unique_lock lock(peerMu_);
    for (const auto& p : peers_) {
        if (p.id != id) continue;
        activePeerID_ = cfg_.activePeerID = id;
        cfg_.peerAddr = p.addr;
        if (!p.token.empty()) cfg_.token = p.token;
        return {};
    }
    return fail("未找到设备: " + id);
}

// ------------------------------------------------------------ transport

Result<net::ClientResponse> Node::doPeerHTTP(const net::ContextPtr& ctx, const std::string& method,
                                             const std::string& url, const PeerBody& body, const PeerTarget& target,
                                             const std::string& contentType, bool viaRelay) {
    if (url.empty()) return fail(kNoDevice);
    net::ClientRequest req;
    req.method = method;
    req.url = url;
    if (body.stream) req.stream = body.stream;
    else if (body.bytes) req.body = *body.bytes;
    std::string token = target.token;
    if (token.empty()) {
        std::shared_lock lock(peerMu_);
        token = cfg_.token;
    }
    if (!token.empty()) req.headers.set("X-Sync-Token", token);
    if (viaRelay && !target.relayToken.empty()) req.headers.set("Authorization", "Bearer " + target.relayToken);
    if (!contentType.empty()) req.headers.set("Content-Type", contentType);
    return httpClient_->send(ctx, std::move(req));
}

Result<net::ClientResponse> Node::targetRequest(const net::ContextPtr& ctx, const std::string& method,
                                                const std::string& path, const std::string& contentType,
                                                const PeerTarget& target, const std::optional<std::string>& body) {
    std::string addr = trimSpace(target.addr), relay = trimSpace(target.relayURL);
    PeerBody b;
    b.bytes = body;
    if (!addr.empty()) {
        auto resp = doPeerHTTP(ctx, method, joinURL(addr, path), b, target, contentType, false);
        if (resp && !isRetryableStatus(resp->status)) return resp;
        if (relay.empty()) return resp;
        // Dropping the response closes its body; the relay gets its turn.
    }
    if (!relay.empty()) return doPeerHTTP(ctx, method, joinURL(relay, path), b, target, contentType, true);
    return fail(kNoDevice);
}

Result<net::ClientResponse> Node::PeerRequest(const net::ContextPtr& ctx, const std::string& method,
                                              const std::string& path, const PeerBody& body,
                                              const std::string& contentType) {
    auto target = ActivePeer();
    if (!target) return fail(kNoDevice);
    if (!body.stream) return targetRequest(ctx, method, path, contentType, *target, body.bytes);
    auto dest = streamTargetURL(path, *target);
    if (dest.url.empty()) return fail(kNoDevice);
    return doPeerHTTP(ctx, method, dest.url, body, *target, contentType, dest.viaRelay);
}

Result<Node::HealthReply> Node::PeerHealth(const net::ContextPtr& ctx) {
    auto target = ActivePeer();
    if (!target) return fail(kNoDevice);
    auto start = std::chrono::steady_clock::now();
    auto resp = targetRequest(ctx, "GET", "/api/health", "", *target, std::nullopt);
    if (!resp) return fail(resp.error());
    HealthReply reply;
    reply.elapsedMs = millisSince(start);
    if (resp->status != 200) return fail(fmt::format("HTTP {}", resp->status));
    auto text = resp->body->readUpTo(kHealthReplyLimit);
    if (!text) return fail(text.error());
    auto value = json::parse(*text);
    if (!value) return fail(value.error());
    if (auto st = proto::fromJSON(*value, reply.info); !st) return fail(st.error());
    return reply;
}

Result<std::string> Node::PeerListDir(const net::ContextPtr& ctx, const std::string& path) {
    auto resp = PeerRequest(ctx, "GET", "/api/fs/list?path=" + net::queryEscape(path), PeerBody::none(), "");
    if (!resp) return fail(resp.error());
    return resp->body->readUpTo(kListReplyLimit);
}

PeerStatus Node::ProbePeer(const net::ContextPtr& parent, const PeerTarget& target) {
    auto ctx = net::Context::withTimeout(parent, kProbeTimeout);
    PeerStatus st;
    st.target = target;
    st.active = !target.id.empty() && target.id == ActivePeerID();
    auto start = std::chrono::steady_clock::now();
    auto resp = targetRequest(ctx, "GET", "/api/health", "", target, std::nullopt);
    if (!resp) {
        st.error = resp.error().message();
        return st;
    }
    st.rttMs = millisSince(start);
    if (resp->status != 200) {
        st.error = fmt::format("HTTP {}", resp->status);
        return st;
    }
    proto::HealthInfo info;
    auto text = resp->body->readUpTo(kHealthReplyLimit);
    Status decoded = text ? Status{} : Status(fail(text.error()));
    if (decoded) {
        auto value = json::parse(*text);
        decoded = value ? proto::fromJSON(*value, info) : Status(fail(value.error()));
    }
    if (!decoded) {
        st.error = decoded.error().message();
        return st;
    }
    st.online = true;
    st.hostname = info.hostname;
    st.screenW = info.screenW;
    st.screenH = info.screenH;
    st.apolloInstalled = info.apolloInstalled;
    if (!info.os.empty()) st.target.os = info.os;
    return st;
}

std::vector<PeerStatus> Node::AllPeerStatuses(const net::ContextPtr& ctx) {
    auto list = Peers();
    std::vector<PeerStatus> out(list.size());
    std::vector<std::thread> probes;
    probes.reserve(list.size());
    for (std::size_t i = 0; i < list.size(); ++i)
        probes.emplace_back([&, i] { out[i] = ProbePeer(ctx, list[i]); });
    for (auto& t : probes) t.join();
    return out;
}

}  // namespace wendaro::node
