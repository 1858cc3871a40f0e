// The local port tunnels towards the active device. The tunnel manager
// starts, stops and stores them itself, so nothing here touches config.json.
#include "console/routes.h"
#include "proto/sync.h"

namespace wendaro::console {

namespace {

struct ToggleRequest {
    std::string id;
    bool enabled = false;
};

constexpr auto recordFields(std::type_identity<ToggleRequest>) {
    return json::fields(json::field("id", &ToggleRequest::id), json::field("enabled", &ToggleRequest::enabled));
}

json::Value tunnelList(node::Node& node) {
    json::Value out = json::Value::array();
    for (const auto& view : node.tunnels().List()) out.push_back(tunnel::toJSON(view));
    return out;
}

void handleList(node::Node& node, net::Request&, net::ResponseWriter& w) {
    writeOK(w, {{"tunnels", tunnelList(node)}});
}

void handleSave(node::Node& node, net::Request& req, net::ResponseWriter& w) {
    tunnel::TunnelRule rule;
    if (!readRequest(req, w, kSettingsBodyLimit, rule)) return;
    auto [view, st] = node.tunnels().Save(std::move(rule));
    if (!st) {
        // A rule refused for its ports has no id; one whose listener failed
        // is stored all the same, and the page shows it at once.
        if (view.rule.id.empty()) return writeError(w, 400, st.error().message());
        proto::WriteJSON(w, 400, {{"error", st.error().message()}, {"ok", false}, {"tunnel", tunnel::toJSON(view)}});
        return;
    }
    writeOK(w, {{"tunnel", tunnel::toJSON(view)}});
}

void handleToggle(node::Node& node, net::Request& req, net::ResponseWriter& w) {
    ToggleRequest body;
    if (!readRequest(req, w, kSettingsBodyLimit, body)) return;
    if (auto st = node.tunnels().Toggle(body.id, body.enabled); !st) {
        writeError(w, 400, st.error().message());
        return;
    }
    writeOK(w, {{"tunnels", tunnelList(node)}});
}

void handleDelete(node::Node& node, net::Request& req, net::ResponseWriter& w) {
    IDRequest body;
    if (!readRequest(req, w, kSettingsBodyLimit, body)) return;
    if (auto st = node.tunnels().Delete(body.id); !st) {
        writeError(w, 400, st.error().message());
        return;
    }
    writeOK(w, {{"tunnels", tunnelList(node)}});
}

}  // namespace

void registerTunnelRoutes(net::Router& router, node::Node& node) {
    auto bind = [&node](NodeHandler fn) { return bindNode(node, fn); };
    router.handle("/ui/tunnels", "GET", bind(handleList));
    router.handle("/ui/tunnels/save", "POST", bind(handleSave));
    router.handle("/ui/tunnels/toggle", "POST", bind(handleToggle));
    router.handle("/ui/tunnels/delete", "POST", bind(handleDelete));
}

}  // namespace wendaro::console
