// The device list: every device with a live probe, choosing the active one,
// adding or changing a device and deleting one. Each change is saved into
// config.json and logged.
#include <chrono>

#include "console/routes.h"
#include "core/strings.h"
#include "node/state_files.h"
#include "proto/sync.h"

namespace wendaro::console {

namespace {

constexpr auto kDeviceListTimeout = std::chrono::seconds(6);

json::Value statusList(const std::vector<node::PeerStatus>& list) {
    json::Value out = json::Value::array();
    for (const auto& s : list) out.push_back(node::toJSON(s));
    return out;
}

}  // namespace

json::Value peersJSON(const std::vector<node::PeerTarget>& list) {
    json::Value out = json::Value::array();
    for (const auto& p : list) out.push_back(node::toJSON(p));
    return out;
}

namespace {

void handleDevices(node::Node& node, net::Request& req, net::ResponseWriter& w) {
    auto ctx = net::Context::withTimeout(req.ctx, kDeviceListTimeout);
    auto statuses = node.AllPeerStatuses(ctx);
    node::Settings settings = node.GetSettings();
    writeOK(w, {{"active_peer_id", node.ActivePeerID()},
                {"devices", statusList(statuses)},
                {"hostname", node.Hostname()},
                {"listen_addr", settings.listen},
                {"clip_enabled", node.ClipEnabled()},
                {"recv_dir", node.RecvDir()}});
}

void handleSelect(node::Node& node, net::Request& req, net::ResponseWriter& w) {
    IDRequest body;
    if (!readRequest(req, w, kSettingsBodyLimit, body)) return;
    if (auto st = node.SelectPeer(body.id); !st) {
        writeError(w, 404, st.error().message());
        return;
    }
    if (!persistOrFail(node, w)) return;
    node.Guard.AddEvent("config", "device", "切换远端设备: " + body.id);
    writeOK(w, {{"active_peer_id", node.ActivePeerID()}});
}

void handleSave(node::Node& node, net::Request& req, net::ResponseWriter& w) {
    node::PeerTarget target;
    if (!readRequest(req, w, kSettingsBodyLimit, target)) return;
    if (trimSpace(target.addr).empty() && trimSpace(target.relayURL).empty()) {
        writeError(w, 400, "地址与中继地址至少填写一个");
        return;
    }
    // The hub's synchronisation keeps "manual-" devices when it replaces the list.
    if (target.id.empty()) target.id = node::newID("manual");
    node::PeerTarget stored = node.UpsertPeer(std::move(target));
    if (!persistOrFail(node, w)) return;
    node.Guard.AddEvent("config", "device", "保存远端设备: " + stored.name);
    writeOK(w, {{"device", node::toJSON(stored)}});
}

void handleDelete(node::Node& node, net::Request& req, net::ResponseWriter& w) {
    IDRequest body;
    if (!readRequest(req, w, kSettingsBodyLimit, body)) return;
    if (!node.DeletePeer(body.id)) {
        writeError(w, 404, "设备不存在: " + body.id);
        return;
    }
    if (!persistOrFail(node, w)) return;
    node.Guard.AddEvent("config", "device", "删除远端设备: " + body.id);
    writeOK(w, {{"active_peer_id", node.ActivePeerID()}});
}

}  // namespace

void registerDeviceRoutes(net::Router& router, node::Node& node) {
    auto bind = [&node](NodeHandler fn) { return bindNode(node, fn); };
    router.handle("/ui/devices", onlyGET(bind(handleDevices)));
    router.handle("/ui/devices/select", onlyPOST(bind(handleSelect)));
    router.handle("/ui/devices/save", onlyPOST(bind(handleSave)));
    router.handle("/ui/devices/delete", onlyPOST(bind(handleDelete)));
}

}  // namespace wendaro::console
