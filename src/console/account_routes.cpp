// The account at the hub: its state, register, log in and out, check in
// with the device list, and renaming a device. Each change is saved into
// config.json, since the account lives there.
#include <chrono>

#include "console/routes.h"
#include "proto/sync.h"

namespace wendaro::console {

namespace {

using std::chrono::seconds;

struct Credentials {
    std::string hubURL, username, password, inviteCode;
    std::string deviceName;  // registration only: this machine's name at the hub
};

constexpr auto recordFields(std::type_identity<Credentials>) {
    using json::field;
    return json::fields(field("hub_url", &Credentials::hubURL), field("username", &Credentials::username),
                        field("password", &Credentials::password), field("invite_code", &Credentials::inviteCode),
                        field("device_name", &Credentials::deviceName));
}

struct RenameRequest {
    std::string deviceID, name;
};

constexpr auto recordFields(std::type_identity<RenameRequest>) {
    return json::fields(json::field("device_id", &RenameRequest::deviceID), json::field("name", &RenameRequest::name));
}

json::Value accountJSON(node::Node& node) { return hub::toJSON(node.hub().hubState()); }

void handleAccount(node::Node& node, net::Request&, net::ResponseWriter& w) {
    writeOK(w, {{"account", accountJSON(node)}});
}

// Register and log in share their shape: the hub operation, then the save,
// the event and the account with the device summary.
void finishLogin(node::Node& node, net::ResponseWriter& w, const Status& st, const char* kind,
                 const std::string& summary) {
    if (!st) {
        writeError(w, 502, st.error().message());
        return;
    }
    if (!persistOrFail(node, w)) return;
    node.events().Report("account", kind, summary);
    writeOK(w, {{"account", accountJSON(node)}, {"device", deviceSnapshot(node)}});
}

void handleRegister(node::Node& node, net::Request& req, net::ResponseWriter& w) {
    Credentials c;
    if (!readRequest(req, w, kSettingsBodyLimit, c)) return;
    auto ctx = Context::withTimeout(req.ctx, seconds(30));
    auto st = node.hub().HubRegister(ctx, c.hubURL, c.username, c.password, c.inviteCode, c.deviceName);
    finishLogin(node, w, st, "register", "注册并加入账号中心: " + c.username);
}

void handleLogin(node::Node& node, net::Request& req, net::ResponseWriter& w) {
    Credentials c;
    if (!readRequest(req, w, kSettingsBodyLimit, c)) return;
    auto ctx = Context::withTimeout(req.ctx, seconds(30));
    auto st = node.hub().HubLogin(ctx, c.hubURL, c.username, c.password);
    finishLogin(node, w, st, "login", "登录账号中心: " + c.username);
}

void handleLogout(node::Node& node, net::Request& req, net::ResponseWriter& w) {
    // The local login is always cleared; a hub that was not told is only a
    // warning.
    auto st = node.hub().HubLogout(Context::withTimeout(req.ctx, seconds(10)));
    if (!persistOrFail(node, w)) return;
    node.events().Report("account", "logout", "退出账号中心");
    json::Value reply = {{"account", accountJSON(node)}};
    if (!st) reply["warning"] = st.error().message();
    writeOK(w, std::move(reply));
}

void handleSync(node::Node& node, net::Request& req, net::ResponseWriter& w) {
    if (auto st = node.hub().HubCheckinAndSync(Context::withTimeout(req.ctx, seconds(30))); !st) {
        writeError(w, 502, st.error().message());
        return;
    }
    if (!persistOrFail(node, w)) return;
    writeOK(w, {{"account", accountJSON(node)},
                {"active_peer_id", node.devices().ActivePeerID()},
                {"peers", peersJSON(node.devices().Peers())}});
}

void handleRename(node::Node& node, net::Request& req, net::ResponseWriter& w) {
    RenameRequest body;
    if (!readRequest(req, w, kSettingsBodyLimit, body)) return;
    auto ctx = Context::withTimeout(req.ctx, seconds(15));
    if (auto st = node.hub().HubRenameDevice(ctx, body.deviceID, body.name); !st) {
        writeError(w, 502, st.error().message());
        return;
    }
    if (!persistOrFail(node, w)) return;
    node.events().Report("account", "rename", "重命名设备: " + body.name);
    writeOK(w, {{"account", accountJSON(node)}});
}

}  // namespace

json::Value deviceSnapshot(node::Node& node) {
    auto state = node.hub().hubState();
    node::Settings settings = node.settings().Snapshot();
    return {{"device_id", state.DeviceID},
            {"device_name", state.DeviceName},
            {"easytier_ip", state.EasyTierIP},
            {"hostname", node.Hostname()},
            {"listen_addr", settings.listen}};
}

void registerAccountRoutes(net::Router& router, node::Node& node) {
    auto bind = [&node](NodeHandler fn) { return bindNode(node, fn); };
    router.handle("/ui/account", "GET", bind(handleAccount));
    router.handle("/ui/account/register", "POST", bind(handleRegister));
    router.handle("/ui/account/login", "POST", bind(handleLogin));
    router.handle("/ui/account/logout", "POST", bind(handleLogout));
    router.handle("/ui/account/sync", "POST", bind(handleSync));
    router.handle("/ui/account/rename", "POST", bind(handleRename));
}

}  // namespace wendaro::console
