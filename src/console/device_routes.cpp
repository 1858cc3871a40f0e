// The device list: every device with a live probe, choosing the active one,
// adding or changing a device and deleting one. Each change is saved into
// config.json and logged.
#include <chrono>

#include "console/routes.h"
#include "core/state_files.h"
#include "core/strings.h"
#include "proto/sync.h"

namespace wendaro::console {

namespace {

constexpr auto kDeviceListTimeout = std::chrono::seconds(6);

// A device as the page sees it: whether it has a token and a relay token,
// never the tokens themselves.
json::Value withoutTokens(json::Value device, const peer::PeerTarget& target) {
    device.erase("token");
    device.erase("relay_token");
    device["token_set"] = !target.token.empty();
    device["relay_token_set"] = !target.relayToken.empty();
    return device;
}

json::Value statusList(const std::vector<peer::PeerStatus>& list) {
    json::Value out = json::Value::array();
    for (const auto& s : list) out.push_back(withoutTokens(peer::toJSON(s), s.target));
    return out;
}

}  // namespace

json::Value pageDeviceJSON(const peer::PeerTarget& target) { return withoutTokens(peer::toJSON(target), target); }

json::Value peersJSON(const std::vector<peer::PeerTarget>& list) {
    json::Value out = json::Value::array();
    for (const auto& p : list) out.push_back(pageDeviceJSON(p));
    return out;
}

namespace {

void handleDevices(node::Node& node, net::Request& req, net::ResponseWriter& w) {
    auto ctx = Context::withTimeout(req.ctx, kDeviceListTimeout);
    auto statuses = node.devices().AllPeerStatuses(ctx);
    node::Settings settings = node.settings().Snapshot();
    writeOK(w, {{"active_peer_id", node.devices().ActivePeerID()},
                {"devices", statusList(statuses)},
                {"hostname", node.Hostname()},
                {"listen_addr", settings.listen},
                {"clip_enabled", node.live().ClipEnabled()},
                {"recv_dir", node.live().RecvDir()}});
}

void handleSelect(node::Node& node, net::Request& req, net::ResponseWriter& w) {
    IDRequest body;
    if (!readRequest(req, w, kSettingsBodyLimit, body)) return;
    if (auto st = node.devices().SelectPeer(body.id); !st) {
        writeError(w, 404, st.error().message());
        return;
    }
    if (!persistOrFail(node, w)) return;
    node.events().Report("config", "device", "切换远端设备: " + body.id);
    writeOK(w, {{"active_peer_id", node.devices().ActivePeerID()}});
}

void handleSave(node::Node& node, net::Request& req, net::ResponseWriter& w) {
    peer::PeerTarget target;
    if (!readRequest(req, w, kSettingsBodyLimit, target)) return;
    if (trimSpace(target.addr).empty() && trimSpace(target.relayURL).empty()) {
        writeError(w, 400, "地址与中继地址至少填写一个");
        return;
    }
    // The hub's synchronisation keeps "manual-" devices when it replaces the list.
    if (target.id.empty()) target.id = newID("manual");
    // The page never sees a token, so an empty field keeps the one saved.
    for (const auto& known : node.devices().Peers()) {
        if (known.id != target.id) continue;
        if (target.token.empty()) target.token = known.token;
        if (target.relayToken.empty()) target.relayToken = known.relayToken;
        break;
    }
    peer::PeerTarget stored = node.devices().UpsertPeer(std::move(target));
    if (!persistOrFail(node, w)) return;
    node.events().Report("config", "device", "保存远端设备: " + stored.name);
    writeOK(w, {{"device", pageDeviceJSON(stored)}});
}

void handleDelete(node::Node& node, net::Request& req, net::ResponseWriter& w) {
    IDRequest body;
    if (!readRequest(req, w, kSettingsBodyLimit, body)) return;
    if (!node.devices().DeletePeer(body.id)) {
        writeError(w, 404, "设备不存在: " + body.id);
        return;
    }
    if (!persistOrFail(node, w)) return;
    node.events().Report("config", "device", "删除远端设备: " + body.id);
    writeOK(w, {{"active_peer_id", node.devices().ActivePeerID()}});
}

// This machine's own token, for the pairing view's copy button: the one
// reply that carries a token, on a click only.
void handlePairingToken(node::Node& node, net::Request&, net::ResponseWriter& w) {
    writeOK(w, {{"token", node.settings().Snapshot().token}});
}

}  // namespace

void registerDeviceRoutes(net::Router& router, node::Node& node) {
    auto bind = [&node](NodeHandler fn) { return bindNode(node, fn); };
    router.handle("/ui/devices", "GET", bind(handleDevices));
    router.handle("/ui/devices/select", "POST", bind(handleSelect));
    router.handle("/ui/devices/save", "POST", bind(handleSave));
    router.handle("/ui/devices/delete", "POST", bind(handleDelete));
    router.handle("/ui/pairing/token", "POST", bind(handlePairingToken));
}

}  // namespace wendaro::console
