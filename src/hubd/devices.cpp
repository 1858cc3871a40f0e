#include "hubd/devices.h"

#include "core/hexrand.h"
#include "core/strings.h"
#include "proto/virtual_network.h"

namespace wendaro::hubd {

namespace {

constexpr std::size_t kMaxField = 256;
constexpr std::size_t kMaxName = 64;
// The host octet of a 10.144.144.x address, 0 for anything else.
int hostOctetOf(std::string_view ip) {
    if (!proto::InVirtualNetwork(ip)) return 0;
    int v = (*proto::ParseIPv4(ip))[3];
    return v >= kFirstHostOctet && v <= kLastHostOctet ? v : 0;
}

ApiError badRequest(const Error& e) { return ApiError{400, "请求格式错误: " + e.message()}; }

// Every text field is bounded, so that one device cannot bloat the replies
// of all the others.
ApiResult<void> checkLengths(std::initializer_list<const std::string*> fields) {
    for (const auto* f : fields)
        if (f->size() > kMaxField) return refuse(400, "请求字段过长");
    return {};
}

bool validPort(int port) { return port >= 0 && port <= 65535; }

}  // namespace

std::string VirtualIP(int hostOctet) { return std::string(proto::kVirtualNetworkPrefix) + std::to_string(hostOctet); }

Devices::Devices(Store& store, DeviceOptions options) : store_(store), opt_(std::move(options)) {}

std::int64_t Devices::now() const { return NowMillis(opt_.nowMs); }

bool Devices::Online(const Device& d) const { return now() - d.lastSeenMs <= opt_.onlineWindow.count(); }

json::Value Devices::ToJSON(const Device& d) const {
    json::Value v = json::Value::object();
    v["id"] = d.id;
    v["name"] = d.name;
    v["hostname"] = d.hostname;
    v["os"] = d.os;
    v["arch"] = d.arch;
    v["easytier_ip"] = VirtualIP(d.hostOctet);
    v["sync_port"] = d.syncPort;
    // Agents build the direct address from easytier_ip and sync_port; an
    // explicit one is never guessed from where a check-in came from, which
    // behind NAT is no address of the device.
    v["addr"] = "";
    v["sync_token"] = d.syncToken;
    v["online"] = Online(d);
    v["screen_w"] = d.screenW;
    v["screen_h"] = d.screenH;
    v["apollo_installed"] = d.apolloInstalled;
    v["last_seen"] = d.lastSeenMs;
    return v;
}

ApiResult<json::Value> Devices::CheckIn(const Account& account, const json::Value& body,
                                        const std::string& remoteIP) {
    CheckinReport r;
    std::string currentIP;
    auto st = json::Reader(body)("device_id", r.deviceID)("name", r.name)("hostname", r.hostname)("os", r.os)(
                  "arch", r.arch)("sync_port", r.syncPort)("sync_token", r.syncToken)("current_easytier_ip",
                                                                                     currentIP)(
                  "screen_w", r.screenW)("screen_h", r.screenH)("apollo_installed", r.apolloInstalled)("version",
                                                                                                       r.version)
                  .status();
    if (!st) return std::unexpected(badRequest(st.error()));
    if (auto ok = checkLengths({&r.deviceID, &r.name, &r.hostname, &r.os, &r.arch, &r.syncToken, &currentIP,
                                &r.version});
        !ok)
        return std::unexpected(ok.error());
    if (!validPort(r.syncPort)) return refuse(400, "sync_port 超出范围");
    r.deviceID = trimSpace(r.deviceID);
    r.name = trimSpace(r.name);
    if (r.name.empty()) r.name = trimSpace(r.hostname);
    if (r.name.empty()) r.name = "device";
    if (r.name.size() > kMaxName) r.name = r.name.substr(0, kMaxName);
    r.name = sanitizeUTF8(r.name);
    r.reportedIP = trimSpace(currentIP);
    r.preferredOctet = hostOctetOf(r.reportedIP);
    r.newID = "dev-" + newToken().substr(0, 20);
    r.remoteIP = remoteIP;
    r.nowMs = now();

    auto device = store_.CheckIn(account.id, r);
    if (!device) {
        if (device.error().is(ErrorKind::exists)) return refuse(409, "虚拟网络地址已用完（每个账号最多 254 台设备）");
        return refuse(500, kInternalError);
    }
    auto all = store_.Devices(account.id);
    if (!all) return refuse(500, kInternalError);
    json::Value peers = json::Value::array();
    for (const auto& d : *all)
        if (d.id != device->id) peers.push_back(ToJSON(d));
    json::Value net = json::Value::object();
    net["easytier_ip"] = VirtualIP(device->hostOctet);
    net["network_name"] = account.networkName;
    net["network_secret"] = account.networkSecret;
    net["server_peers"] = opt_.serverPeers;
    json::Value reply = json::Value::object();
    reply["ok"] = true;
    reply["device"] = ToJSON(*device);
    reply["peers"] = std::move(peers);
    reply["easytier_config"] = std::move(net);
    return reply;
}

ApiResult<json::Value> Devices::List(const Account& account) {
    auto all = store_.Devices(account.id);
    if (!all) return refuse(500, kInternalError);
    json::Value list = json::Value::array();
    for (const auto& d : *all) list.push_back(ToJSON(d));
    json::Value reply = json::Value::object();
    reply["ok"] = true;
    reply["devices"] = std::move(list);
    return reply;
}

ApiResult<void> Devices::Heartbeat(const Account& account, const json::Value& body, const std::string& remoteIP) {
    HeartbeatReport r;
    auto st = json::Reader(body)("device_id", r.deviceID)("screen_w", r.screenW)("screen_h", r.screenH)(
                  "apollo_installed", r.apolloInstalled)
                  .status();
    if (!st) return std::unexpected(badRequest(st.error()));
    r.deviceID = trimSpace(r.deviceID);
    if (r.deviceID.empty()) return refuse(400, "缺少 device_id");
    r.remoteIP = remoteIP;
    r.nowMs = now();
    if (auto ok = store_.Heartbeat(account.id, r); !ok) {
        if (ok.error().is(ErrorKind::notFound)) return refuse(404, "设备不存在");
        return refuse(500, kInternalError);
    }
    return {};
}

ApiResult<void> Devices::Rename(const Account& account, const json::Value& body) {
    std::string id, name;
    if (auto st = json::Reader(body)("device_id", id)("name", name).status(); !st)
        return std::unexpected(badRequest(st.error()));
    id = trimSpace(id);
    name = trimSpace(name);
    if (id.empty() || name.empty()) return refuse(400, "设备 ID 和名称不能为空");
    if (name.size() > kMaxName || !validUTF8(name)) return refuse(400, "设备名称须为 1 到 64 字节");
    if (auto ok = store_.Rename(account.id, id, name); !ok) {
        if (ok.error().is(ErrorKind::notFound)) return refuse(404, "设备不存在");
        return refuse(500, kInternalError);
    }
    return {};
}

}  // namespace wendaro::hubd
