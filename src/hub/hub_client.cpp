#include "hub/hub_client.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>

#include "core/strings.h"

namespace wendaro::hub {

namespace {

constexpr int kDefaultSyncPort = 7802;
constexpr const char* kNotLoggedIn = "尚未登录 Hub";
constexpr const char* kClientVersion = "wendaro/1.0";
// An Ed25519 public key: 32 bytes.
constexpr std::size_t kReleaseKeySize = 32;

Error notLoggedIn() { return Error(ErrorKind::permission, kNotLoggedIn); }

// A decimal port number of 1..65535, or nothing.
std::optional<int> parsePort(std::string_view text) {
    if (text.empty() || text.size() > 5) return std::nullopt;
    int n = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        n = n * 10 + (c - '0');
    }
    if (n < 1 || n > 65535) return std::nullopt;
    return n;
}

// The direct address of a hub device: its explicit address, else its
// virtual-network address with its sync port (7802 when it has none).
// Devices the user entered: "manual-" ids, and the "peer-" ids the console
// gave them before it used "manual-" ("peer-1" is the legacy single peer).
bool enteredByHand(std::string_view id) {
    return startsWith(id, "manual-") || (startsWith(id, "peer-") && id != "peer-1");
}

std::string directAddress(const proto::HubDevice& d) {
    std::string addr = trimSpace(d.addr);
    if (!addr.empty() || d.easyTierIP.empty()) return addr;
    std::int64_t port = d.syncPort >= 1 ? d.syncPort : kDefaultSyncPort;
    if (d.easyTierIP.find(':') != std::string::npos) return fmt::format("[{}]:{}", d.easyTierIP, port);
    return fmt::format("{}:{}", d.easyTierIP, port);
}

// What registration and login both need before anything is sent.
Status checkSignIn(const std::string& base, const std::string& username, const std::string& password) {
    if (base.empty()) return fail(ErrorKind::invalidInput, "Hub 地址不能为空");
    if (username.empty() || password.empty()) return fail(ErrorKind::invalidInput, "用户名和密码不能为空");
    return {};
}

// Decodes a reply into a record with a fromJSON.
template <class T>
ReplyDecoder into(T& out) {
    return [&out](const json::Value& v) { return fromJSON(v, out); };
}

}  // namespace

json::Value toJSON(const HubAccountState& s) { return json::writeRecord(s); }

// ------------------------------------------------------------ one call

Status hubJSON(net::Client& client, const ContextPtr& ctx, const std::string& method, std::string_view baseURL,
               std::string_view path, const std::string& token, const json::Value* body, const ReplyDecoder& decode) {
    std::string base = peer::withScheme(baseURL);
    if (base.empty()) return fail(ErrorKind::invalidInput, "未配置 Hub 地址");
    net::ClientRequest req;
    req.method = method;
    req.url = base + std::string(path);
    if (body) {
        req.body = json::encode(*body);
        req.headers.set("Content-Type", "application/json");
    }
    if (!token.empty()) req.headers.set("Authorization", "Bearer " + token);
    auto resp = client.send(ctx, std::move(req));
    if (!resp) return fail(resp.error().wrap("连接 Hub 失败"));
    auto text = resp->body->readUpTo(kHubReplyLimit);
    if (!text) return fail(text.error());

    if (resp->status < 300) {
        if (!decode) return {};
        auto value = json::parse(*text);
        if (!value) return fail(Error(ErrorKind::peer, value.error().message()).wrap("解析 Hub 响应失败"));
        if (auto st = decode(*value); !st)
            return fail(Error(ErrorKind::peer, st.error().message()).wrap("解析 Hub 响应失败"));
        return {};
    }
    return fail(ErrorKind::peer, proto::HubRefusalText(resp->status, *text));
}

int syncPortFromListen(std::string_view listen) {
    std::string text = trimSpace(listen);
    if (text.empty()) return kDefaultSyncPort;
    if (auto hostPort = splitHostPort(text))
        if (auto port = parsePort(hostPort->second)) return *port;
    if (auto port = parsePort(text)) return *port;
    return kDefaultSyncPort;
}

void mergeHubDevices(DeviceList& devices, const std::vector<proto::HubDevice>& list, std::string_view hubURL,
                     const std::string& accountToken, const std::string& ownID) {
    std::vector<peer::PeerTarget> merged;
    for (auto& p : devices.Peers())
        if (enteredByHand(p.id)) merged.push_back(std::move(p));
    const std::string relayBase = peer::withScheme(hubURL) + std::string(proto::kHubRelayPrefix);
    std::string firstOnline;
    for (const auto& d : list) {
        if (d.id.empty() || d.id == ownID) continue;
        peer::PeerTarget t;
        t.id = d.id;
        t.name = d.name;
        t.addr = directAddress(d);
        t.relayURL = relayBase + d.id;
        t.token = d.syncToken;
        t.relayToken = accountToken;
        t.os = d.os;
        t.easyTierIP = d.easyTierIP;
        merged.push_back(std::move(t));
        if (d.online && firstOnline.empty()) firstOnline = d.id;
    }

    const std::string active = devices.ActivePeerID();
    const bool activeStays =
        !active.empty() && std::any_of(merged.begin(), merged.end(), [&](const auto& p) { return p.id == active; });
    std::string pick = firstOnline.empty() && !merged.empty() ? merged.front().id : firstOnline;
    devices.SetPeers(std::move(merged));
    if (!activeStays && !pick.empty()) (void)devices.SelectPeer(pick);
}

// ------------------------------------------------------------ the client

HubClient::HubClient(Parts parts, HubAccount account, std::string easyTierIP)
    : HubClient(std::move(parts), std::move(account), std::move(easyTierIP), Options{}) {}

HubClient::HubClient(Parts parts, HubAccount account, std::string easyTierIP, Options options)
    : parts_(std::move(parts)),
      options_(options),
      account_(std::move(account)),
      easyTierIP_(std::move(easyTierIP)) {}

HubClient::~HubClient() { StopHubSync(); }

void HubClient::setAccount(const std::string& hubURL, const std::string& user, const std::string& token) {
    WriterLock lock(hubMu_);
    account_.hubURL = peer::withScheme(hubURL);
    account_.accountUser = user;
    account_.accountToken = token;
    devicesRev_.clear();
}

void HubClient::setLastSyncErr(const std::string& text) {
    WriterLock lock(hubMu_);
    lastSyncErr_ = text;
}

HubAccountState HubClient::hubState() const {
    ReaderLock lock(hubMu_);
    HubAccountState s;
    s.LoggedIn = !account_.accountToken.empty() && !account_.hubURL.empty();
    s.HubURL = account_.hubURL;
    s.Username = account_.accountUser;
    s.DeviceID = account_.deviceID;
    s.DeviceName = account_.deviceName;
    s.EasyTierIP = easyTierIP_;
    s.LastSyncErr = lastSyncErr_;
    return s;
}

std::string HubClient::AccountToken() const {
    ReaderLock lock(hubMu_);
    return account_.accountToken;
}

HubAccount HubClient::Account() const {
    ReaderLock lock(hubMu_);
    return account_;
}

Status HubClient::HubRegister(const ContextPtr& ctx, const std::string& hubURL, const std::string& user,
                              const std::string& password, const std::string& inviteCode,
                              const std::string& deviceName) {
    const std::string base = peer::withScheme(hubURL);
    const proto::HubRegisterRequest body{trimSpace(user), password, trimSpace(inviteCode)};
    if (auto st = checkSignIn(base, body.username, body.password); !st) return st;
    return signIn(ctx, base, proto::kHubRegister, proto::toJSON(body), trimSpace(deviceName));
}

Status HubClient::HubLogin(const ContextPtr& ctx, const std::string& hubURL, const std::string& user,
                           const std::string& password) {
    const std::string base = peer::withScheme(hubURL);
    const proto::HubLoginRequest body{trimSpace(user), password};
    if (auto st = checkSignIn(base, body.username, body.password); !st) return st;
    return signIn(ctx, base, proto::kHubLogin, proto::toJSON(body), "");
}

Status HubClient::signIn(const ContextPtr& ctx, const std::string& base, const proto::HubRoute& route,
                         const json::Value& body, const std::string& deviceName) {
    proto::HubSession session;
    if (auto st = hubJSON(http(), ctx, route.method, base, route.path, "", &body, into(session)); !st) return st;
    if (session.token.empty()) return fail(ErrorKind::peer, "Hub 未返回登录令牌");
    setAccount(base, session.user.username, session.token);
    if (!deviceName.empty()) {
        WriterLock lock(hubMu_);
        account_.deviceName = deviceName;
    }
    learnReleaseKey(ctx, base);

    if (auto st = HubCheckinAndSync(ctx); !st) {
        setLastSyncErr(st.error().message());
        return st;
    }
    return {};
}

void HubClient::learnReleaseKey(const ContextPtr& ctx, const std::string& base) {
    if (!parts_.settings.releaseKey().empty()) return;
    proto::HubReleaseKey reply;
    const auto& route = proto::kHubReleaseKey;
    if (auto st = hubJSON(http(), ctx, route.method, base, route.path, "", nullptr, into(reply)); !st) {
        parts_.logger->logf("未能从 Hub 获取发布公钥，更新将无法验证: {}", st.error().message());
        return;
    }
    const std::string key = trimSpace(reply.publicKey);
    auto raw = json::base64Decode(key);
    if (!raw || raw->size() != kReleaseKeySize) {
        parts_.logger->log("Hub 提供的发布公钥格式无效，已忽略");
        return;
    }
    parts_.settings.learnReleaseKey(key);
}

Status HubClient::HubLogout(const ContextPtr& ctx) {
    std::string hubURL, token;
    {
        ReaderLock lock(hubMu_);
        hubURL = account_.hubURL;
        token = account_.accountToken;
    }
    Status told;
    if (!hubURL.empty() && !token.empty())
        told = hubJSON(http(), ctx, proto::kHubLogout.method, hubURL, proto::kHubLogout.path, token, nullptr, nullptr);
    {
        WriterLock lock(hubMu_);
        account_.accountUser.clear();
        account_.accountToken.clear();
        lastSyncErr_.clear();
    }
    if (!told) return fail(told.error().kind(), "已清除本地登录，但通知 Hub 失败: " + told.error().message());
    return {};
}

namespace {

struct ScreenFacts {
    int width = 0, height = 0;
    bool apollo = false;
};

ScreenFacts screenFacts(platform::ScreenCapture& screen, platform::System& system) {
    ScreenFacts f;
    if (auto size = screen.ScreenSize()) {
        f.width = size->width;
        f.height = size->height;
    }
    f.apollo = system.ApolloInstalled();
    return f;
}

}  // namespace

Status HubClient::HubCheckinAndSync(const ContextPtr& ctx) {
    HubAccount acct = Account();
    if (acct.hubURL.empty() || acct.accountToken.empty()) return fail(notLoggedIn());
    const HubSettings::PeerService service = parts_.settings.peerService();
    std::string displayName = acct.deviceName;
    if (displayName.empty()) displayName = parts_.hostname;
    if (displayName.empty()) displayName = kDisplayNameFallback;

    const ScreenFacts screen = screenFacts(parts_.screen, parts_.system);
    proto::HubCheckinRequest report;
    report.deviceID = acct.deviceID;
    report.name = displayName;
    report.hostname = parts_.hostname;
    report.os = parts_.system.OSName();
    report.arch = parts_.system.ArchName();
    report.syncPort = syncPortFromListen(service.listen);
    report.syncToken = service.token;
    report.currentEasyTierIP = parts_.easyTier.detect(kEasyTierPrefix);
    report.screenW = screen.width;
    report.screenH = screen.height;
    report.apolloInstalled = screen.apollo;
    report.version = kClientVersion;
    const json::Value body = proto::toJSON(report);

    proto::HubCheckinReply result;
    const auto& route = proto::kHubCheckin;
    if (auto st = hubJSON(http(), ctx, route.method, acct.hubURL, route.path, acct.accountToken, &body, into(result));
        !st) {
        setLastSyncErr(st.error().message());
        return st;
    }
    {
        WriterLock lock(hubMu_);
        if (!result.device.id.empty()) account_.deviceID = result.device.id;
        if (account_.deviceName.empty() && !result.device.name.empty()) account_.deviceName = result.device.name;
    }

    const proto::HubEasyTierConfig& et = result.easyTierConfig;
    auto joined = parts_.easyTier.nodeEasyTier(ctx, parts_.dataDir, displayName,
                                               {et.easyTierIP, et.networkName, et.networkSecret, et.serverPeers},
                                               [this] {
                                                   ReaderLock lock(hubMu_);
                                                   return account_.easyTierBin;
                                               });
    if (!joined) {
        parts_.logger->logf("easytier 自动组网失败: {}", joined.error().message());
    } else {
        std::string ip = trimSpace(joined->ip);
        if (!ip.empty()) {
            WriterLock lock(hubMu_);
            easyTierIP_ = ip;
        }
        if (joined->started) parts_.logger->logf("本机已加入 10.144.144.0/24 虚网 ({})", ip);
    }

    std::vector<proto::HubDevice> list = std::move(result.peers);
    if (list.empty()) {
        if (auto fetched = hubFetchDevices(ctx)) list = std::move(*fetched);
    }
    mergeHubDevices(parts_.devices, list, acct.hubURL, acct.accountToken, result.device.id);
    {
        // The check-in's list comes without a revision.
        WriterLock lock(hubMu_);
        devicesRev_.clear();
    }
    setLastSyncErr(joined ? "" : joined.error().message());
    return {};
}

Status HubClient::HubRenameDevice(const ContextPtr& ctx, const std::string& rawID, const std::string& rawName) {
    std::string id = trimSpace(rawID), name = trimSpace(rawName);
    if (id.empty() || name.empty()) return fail(ErrorKind::invalidInput, "设备 ID 和名称不能为空");
    HubAccount acct = Account();
    if (acct.hubURL.empty() || acct.accountToken.empty()) return fail(notLoggedIn());
    const json::Value body = proto::toJSON(proto::HubRename{id, name});
    proto::HubOk reply;
    const auto& route = proto::kHubRename;
    if (auto st = hubJSON(http(), ctx, route.method, acct.hubURL, route.path, acct.accountToken, &body, into(reply));
        !st)
        return st;
    WriterLock lock(hubMu_);
    if (id == account_.deviceID) account_.deviceName = name;
    return {};
}

Result<std::vector<proto::HubDevice>> HubClient::hubFetchDevices(const ContextPtr& ctx) {
    HubAccount acct = Account();
    if (acct.hubURL.empty() || acct.accountToken.empty()) return fail(notLoggedIn());
    proto::HubDeviceList list;
    const auto& route = proto::kHubDevices;
    if (auto st = hubJSON(http(), ctx, route.method, acct.hubURL, route.path, acct.accountToken, nullptr, into(list));
        !st)
        return fail(st.error());
    return std::move(list.devices);
}

Status HubClient::hubHeartbeatOnce(const ContextPtr& ctx) {
    HubAccount acct = Account();
    if (acct.hubURL.empty() || acct.accountToken.empty()) return fail(notLoggedIn());
    const ScreenFacts screen = screenFacts(parts_.screen, parts_.system);
    const json::Value body =
        proto::toJSON(proto::HubHeartbeat{acct.deviceID, screen.width, screen.height, screen.apollo});
    const auto& route = proto::kHubHeartbeat;
    proto::HubHeartbeatReply reply;
    if (auto st = hubJSON(http(), ctx, route.method, acct.hubURL, route.path, acct.accountToken, &body, into(reply));
        !st)
        return st;
    {
        ReaderLock lock(hubMu_);
        if (!reply.devicesRev.empty() && reply.devicesRev == devicesRev_) return {};
    }
    auto devices = hubFetchDevices(ctx);
    if (!devices) return fail(devices.error());
    mergeHubDevices(parts_.devices, *devices, acct.hubURL, acct.accountToken, acct.deviceID);
    WriterLock lock(hubMu_);
    devicesRev_ = reply.devicesRev;
    return {};
}

// ------------------------------------------------------------ heartbeat loop

void HubClient::StartHubSync(const ContextPtr& ctx) {
    WriterLock lock(hubMu_);
    if (hubStop_) return;
    hubStop_ = Context::withCancel(ctx);
    hubLoop_ = std::thread([this, loopCtx = hubStop_] { heartbeatLoop(loopCtx); });
}

void HubClient::StopHubSync() {
    std::thread loop;
    {
        WriterLock lock(hubMu_);
        if (hubStop_) hubStop_->cancel();
        hubStop_.reset();
        loop = std::move(hubLoop_);
    }
    if (loop.joinable()) loop.join();
}

void HubClient::heartbeatLoop(ContextPtr ctx) {
    // A ticker: ticks stay on the grid of the interval however long a
    // heartbeat takes, and ticks missed meanwhile are dropped. No tick at
    // the start.
    auto next = Clock::now() + options_.heartbeatInterval;
    for (;;) {
        if (!ctx->sleepFor(next - Clock::now())) return;
        const auto now = Clock::now();
        while (next <= now) next += options_.heartbeatInterval;
        if (!hubState().LoggedIn) continue;
        auto beatCtx = Context::withTimeout(ctx, options_.heartbeatTimeout);
        auto st = hubHeartbeatOnce(beatCtx);
        if (ctx->done()) return;  // stopped mid-beat: nothing to report
        if (!st) {
            setLastSyncErr(st.error().message());
            parts_.logger->logf("hub 心跳失败: {}", st.error().message());
        } else {
            setLastSyncErr("");
        }
    }
}

}  // namespace wendaro::hub
