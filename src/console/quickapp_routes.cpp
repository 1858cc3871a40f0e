// The quick-app catalogue of this machine (its own file, never config.json)
// and running one of its apps on the active device.
#include <chrono>

#include "console/routes.h"
#include "proto/sync.h"

namespace wendaro::console {

namespace {

constexpr auto kRunTimeout = std::chrono::seconds(20);

json::Value appList(const std::vector<remote::QuickApp>& apps) {
    json::Value out = json::Value::array();
    for (const auto& app : apps) out.push_back(remote::toJSON(app));
    return out;
}

void handleList(node::Node& node, net::Request&, net::ResponseWriter& w) {
    writeOK(w, {{"apps", appList(node.quickApps().List())}});
}

void handleSave(node::Node& node, net::Request& req, net::ResponseWriter& w) {
    remote::QuickApp app;
    if (!readRequest(req, w, kSettingsBodyLimit, app)) return;
    auto saved = node.quickApps().Save(std::move(app));
    if (!saved.status) {
        writeError(w, 400, saved.status.error().message());
        return;
    }
    writeOK(w, {{"app", remote::toJSON(saved.app)}, {"apps", appList(node.quickApps().List())}});
}

void handleDelete(node::Node& node, net::Request& req, net::ResponseWriter& w) {
    IDRequest body;
    if (!readRequest(req, w, kSettingsBodyLimit, body)) return;
    if (auto st = node.quickApps().Delete(body.id); !st) {
        writeError(w, 400, st.error().message());
        return;
    }
    writeOK(w, {{"apps", appList(node.quickApps().List())}});
}

void handleRun(node::Node& node, net::Request& req, net::ResponseWriter& w) {
    IDRequest body;
    if (!readRequest(req, w, kSettingsBodyLimit, body)) return;
    auto app = node.quickApps().Get(body.id);
    if (!app) {
        writeError(w, 404, "快捷应用不存在: " + body.id);
        return;
    }
    json::Value launch = json::Value::object();
    launch["args"] = app->args ? json::Value(*app->args) : json::Value(nullptr);
    launch["target"] = app->target;
    auto reply = node.remote().PeerLaunch(Context::withTimeout(req.ctx, kRunTimeout), json::encode(launch));
    if (!reply) {
        writeError(w, 502, "启动远端程序失败: " + reply.error().message());
        return;
    }
    w.header().set("Content-Type", kJSONType);
    w.writeHeader(reply->status);
    (void)w.write(reply->body);
}

}  // namespace

void registerQuickAppRoutes(net::Router& router, node::Node& node) {
    auto bind = [&node](NodeHandler fn) { return bindNode(node, fn); };
    router.handle("/ui/quick-apps", "GET", bind(handleList));
    router.handle("/ui/quick-apps/save", "POST", bind(handleSave));
    router.handle("/ui/quick-apps/delete", "POST", bind(handleDelete));
    router.handle("/ui/quick-apps/run", "POST", bind(handleRun));
}

}  // namespace wendaro::console
