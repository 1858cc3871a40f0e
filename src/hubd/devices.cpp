#include "hubd/devices.h"

#include <fmt/format.h>

#include <algorithm>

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

// Every text field is bounded, so that one device cannot bloat the replies
// of all the others.
Status checkLengths(std::initializer_list<const std::string*> fields) {
    for (const auto* f : fields)
        if (f->size() > kMaxField) return fail(ErrorKind::invalidInput, "请求字段过长");
    return {};
}

bool validPort(int port) { return port >= 0 && port <= 65535; }

// FNV-1a, 64 bits: a list's revision needs to tell lists apart, not to
// withstand anyone.
class ListHash {
public:
    void add(std::uint64_t v) {
        for (int i = 0; i < 8; ++i) mix(static_cast<unsigned char>(v >> (8 * i)));
    }
    std::string hex() const { return fmt::format("{:016x}", h_); }

private:
    void mix(unsigned char c) {
        h_ ^= c;
        h_ *= 1099511628211ull;
    }
    std::uint64_t h_ = 14695981039346656037ull;
};

}  // namespace

std::string VirtualIP(int hostOctet) { return std::string(proto::kVirtualNetworkPrefix) + std::to_string(hostOctet); }

Devices::Devices(Store& store, DeviceOptions options) : store_(store), opt_(std::move(options)) {}

std::int64_t Devices::now() const { return NowMillis(opt_.nowMs); }

bool Devices::Online(const Device& d) const { return online(d.lastSeenMs, now()); }

bool Devices::online(std::int64_t lastSeenMs, std::int64_t nowMs) const {
    return nowMs - lastSeenMs <= opt_.onlineWindow.count();
}

// The revision of a device list: of each device, in the order of their
// addresses, its listing revision and its online state at this moment, so
// that the revision moves with whatever the list shows, a device that falls
// silent included when its window ends. Reading these takes a few numbers
// per device instead of the devices whole.
std::string Devices::listRevision(std::vector<DeviceListing> listings, std::int64_t nowMs) const {
    std::sort(listings.begin(), listings.end(),
              [](const DeviceListing& a, const DeviceListing& b) { return a.hostOctet < b.hostOctet; });
    ListHash h;
    for (const auto& d : listings) {
        h.add(static_cast<std::uint64_t>(d.hostOctet));
        h.add(static_cast<std::uint64_t>(d.listedRev));
        h.add(online(d.lastSeenMs, nowMs) ? 1 : 0);
    }
    return h.hex();
}

proto::HubDevice Devices::listed(const Device& d) const {
    proto::HubDevice v;
    v.id = d.id;
    v.name = d.name;
    v.hostname = d.hostname;
    v.os = d.os;
    v.arch = d.arch;
    v.easyTierIP = VirtualIP(d.hostOctet);
    v.syncPort = d.syncPort;
    v.syncToken = d.syncToken;
    v.online = Online(d);
    v.screenW = d.screenW;
    v.screenH = d.screenH;
    v.apolloInstalled = d.apolloInstalled;
    v.lastSeen = d.lastSeenMs;
    return v;
}

Result<proto::HubCheckinReply> Devices::CheckIn(const Account& account, const proto::HubCheckinRequest& request,
                                                const std::string& remoteIP) {
    if (auto ok = checkLengths({&request.deviceID, &request.name, &request.hostname, &request.os, &request.arch,
                                &request.syncToken, &request.currentEasyTierIP, &request.version});
        !ok)
        return fail(ok.error());
    if (!validPort(request.syncPort)) return fail(ErrorKind::invalidInput, "sync_port 超出范围");
    CheckinReport r;
    r.deviceID = trimSpace(request.deviceID);
    r.name = trimSpace(request.name);
    if (r.name.empty()) r.name = trimSpace(request.hostname);
    if (r.name.empty()) r.name = "device";
    if (r.name.size() > kMaxName) r.name = r.name.substr(0, kMaxName);
    r.name = sanitizeUTF8(r.name);
    r.hostname = request.hostname;
    r.os = request.os;
    r.arch = request.arch;
    r.reportedIP = trimSpace(request.currentEasyTierIP);
    r.preferredOctet = hostOctetOf(r.reportedIP);
    r.syncPort = request.syncPort;
    r.syncToken = request.syncToken;
    r.screenW = request.screenW;
    r.screenH = request.screenH;
    r.apolloInstalled = request.apolloInstalled;
    r.version = request.version;
    r.newID = "dev-" + newToken().substr(0, 20);
    r.remoteIP = remoteIP;
    r.nowMs = now();

    auto device = store_.CheckIn(account.id, r);
    if (!device) {
        if (device.error().is(ErrorKind::exists))
            return fail(ErrorKind::exists, "虚拟网络地址已用完（每个账号最多 254 台设备）");
        return fail(storeFailure(device.error()));
    }
    auto all = store_.Devices(account.id);
    if (!all) return fail(storeFailure(all.error()));
    proto::HubCheckinReply reply;
    reply.ok = true;
    reply.device = listed(*device);
    for (const auto& d : *all)
        if (d.id != device->id) reply.peers.push_back(listed(d));
    reply.easyTierConfig = {VirtualIP(device->hostOctet), account.networkName, account.networkSecret,
                            opt_.serverPeers};
    return reply;
}

Result<proto::HubDeviceList> Devices::List(const Account& account) {
    auto all = store_.Devices(account.id);
    if (!all) return fail(storeFailure(all.error()));
    proto::HubDeviceList reply;
    reply.ok = true;
    for (const auto& d : *all) reply.devices.push_back(listed(d));
    return reply;
}

Result<proto::HubHeartbeatReply> Devices::Heartbeat(const TokenKey& token, const proto::HubHeartbeat& beat,
                                                    const std::string& remoteIP) {
    HeartbeatReport r;
    r.token = token;
    r.deviceID = trimSpace(beat.deviceID);
    if (r.deviceID.empty()) return fail(ErrorKind::invalidInput, "缺少 device_id");
    r.screenW = beat.screenW;
    r.screenH = beat.screenH;
    r.apolloInstalled = beat.apolloInstalled;
    r.remoteIP = remoteIP;
    r.nowMs = now();
    auto listings = store_.Heartbeat(r);
    if (!listings) {
        if (listings.error().is(ErrorKind::unauthorized)) return fail(ErrorKind::unauthorized, kNotSignedIn);
        if (listings.error().is(ErrorKind::notFound)) return fail(ErrorKind::notFound, "设备不存在");
        return fail(storeFailure(listings.error()));
    }
    return proto::HubHeartbeatReply{true, listRevision(std::move(*listings), r.nowMs)};
}

Status Devices::Rename(const Account& account, const proto::HubRename& rename) {
    const std::string id = trimSpace(rename.deviceID);
    const std::string name = trimSpace(rename.name);
    if (id.empty() || name.empty()) return fail(ErrorKind::invalidInput, "设备 ID 和名称不能为空");
    if (name.size() > kMaxName || !validUTF8(name)) return fail(ErrorKind::invalidInput, "设备名称须为 1 到 64 字节");
    if (auto ok = store_.Rename(account.id, id, name); !ok) {
        if (ok.error().is(ErrorKind::notFound)) return fail(ErrorKind::notFound, "设备不存在");
        return fail(storeFailure(ok.error()));
    }
    return {};
}

}  // namespace wendaro::hubd
