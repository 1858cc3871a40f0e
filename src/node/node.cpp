#include "node/node.h"

#include <charconv>
#include <filesystem>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "core/files.h"
#include "core/json.h"
#include "core/timefmt.h"
#include "proto/peer_api.h"
#include "proto/sync.h"

namespace wendaro::node {

namespace fs = std::filesystem;

std::string chooseDataDir(const NodeOptions& o) {
    if (!o.dataDir.empty()) return o.dataDir;
    if (!o.configPath.empty()) return utf8Path(fsPath(o.configPath).parent_path());
    return o.system->DefaultDataDir();
}

Node::Node(NodeOptions o)
    : hostname_(o.hostname),
      dataDir_(chooseDataDir(o)),
      root_(Context::withCancel(Context::background())),
      desktop_(std::move(o.desktop)),
      system_(std::move(o.system)),
      os_(system_->OSName()),
      arch_(system_->ArchName()),
      logger_(std::move(o.logger)),
      events_(logger_),
      settings_(o.settings, std::move(o.configPath)),
      live_(o.settings.clipEnabled, o.settings.autoFileMaxMB, o.settings.recvDir),
      apolloRecheck_(o.apolloRecheck) {
    // A one-shot operation (no config.json) reports a refusal as its own
    // error, so only the agent logs them.
    devices_ = std::make_unique<Devices>(
        settings_, http_, root_, [] { return !hub::DetectLocalEasyTierIP(hub::kEasyTierPrefix).empty(); },
        settings_.ConfigPath().empty() ? nullptr : logger_);
    clip_ = std::make_unique<ClipSync>(*desktop_.clipboard, *devices_, echo_, events_, live_, hostname_, root_, logger_);
    files_ = std::make_unique<FileEndpoints>(*system_, events_, live_);
    remote_ = std::make_unique<remote::RemoteControl>(
        remote::RemoteControl::Parts{*desktop_.screen, *desktop_.input, *desktop_.clipboard, *system_}, *devices_,
        echo_, events_, live_);
    quickApps_ = remote::QuickAppStore::NewQuickAppStore(dataDir_, logger_);
    easyTier_ = std::make_unique<hub::EasyTier>(*system_, logger_);
    const Settings& s = o.settings;
    hub_ = std::make_unique<hub::HubClient>(
        hub::HubClient::Parts{hubSettings_, *devices_, http_, *desktop_.screen, *system_, *easyTier_, logger_,
                              hostname_, dataDir_},
        hub::HubAccount{s.hubURL, s.accountUser, s.accountToken, s.deviceID, s.deviceName, s.easyTierBin},
        easyTier_->detect(hub::kEasyTierPrefix), hub::HubClient::Options{.heartbeatInterval = o.hubHeartbeat});
    tunnels_ = tunnel::TunnelManager::NewTunnelManager(dataDir_, o.settings.peer, logger_);
}

Node::~Node() { Close(); }

std::unique_ptr<Node> Node::NewNode(NodeOptions o) {
    if (o.hostname.empty()) o.hostname = o.system->HostName();
    Settings& s = o.settings;
    if (s.autoFileMaxMB < 1) s.autoFileMaxMB = 100;
    if (s.recvDir.empty()) s.recvDir = joinPath(joinPath(o.system->HomeDir(), "Downloads"), "RemoteFiles");
    std::error_code ignored;
    fs::create_directories(fsPath(s.recvDir), ignored);
    if (!o.logger) o.logger = defaultLogger();
    return std::unique_ptr<Node>(new Node(std::move(o)));
}

void Node::Close() {
    std::call_once(closeOnce_, [this] {
        // Pushes and probes in flight end with the root context; then the
        // parts join their own tasks, the hub loop first (a heartbeat may
        // still be using the device list), then the EasyTier child, then the
        // tunnels.
        root_->cancel();
        hub_->StopHubSync();
        easyTier_->stopEasyTier();
        clip_->close();
        // The tunnels close last.
        tunnels_->CloseAll();
    });
}

std::string Node::dataDir() const { return dataDir_; }

Settings Node::CurrentSettings() const {
    Settings s = settings_.Snapshot();
    s.recvDir = live_.RecvDir();
    s.autoFileMaxMB = live_.AutoFileMaxMB();
    s.clipEnabled = live_.ClipEnabled();
    hub::HubAccount a = hub_->Account();
    s.hubURL = a.hubURL;
    s.accountUser = a.accountUser;
    s.accountToken = a.accountToken;
    s.deviceID = a.deviceID;
    s.deviceName = a.deviceName;
    s.easyTierBin = a.easyTierBin;
    return s;
}

net::Router Node::Routes() {
    net::Router router(proto::WriteMethodRefusal);
    proto::Route(router, proto::kPeerHealth,
                 [this](net::Request& req, net::ResponseWriter& w) { handleHealth(req, w); });
    clip_->registerRoutes(router);
    files_->registerRoutes(router);
    remote_->registerRoutes(router);
    quickApps_->registerRoutes(router, *system_, events_);
    return router;
}

net::Handler Node::Handler() {
    std::string token = settings_.read([](const Settings& s) { return s.token; });
    return proto::AuthMiddleware(std::move(token), Routes().handler(),
                                 [this](const net::Request& req) { logRefusal(req); });
}

void Node::logRefusal(const net::Request& req) {
    const std::string source = proto::RemoteHost(req);
    auto held = refusals_.admit(source, RefusalLog::Clock::now());
    if (!held) return;
    // The path only: a query may carry anything.
    std::string line = fmt::format("拒绝来自 {} 的请求 {} {}: 令牌错误", source, req.method, req.path);
    if (*held > 0) line += fmt::format("（上次记录后另有 {} 次被拒）", *held);
    logger_->log(line);
}

const platform::KnownDirs& Node::knownFolders() const {
    std::call_once(foldersOnce_, [this] { folders_ = system_->KnownFolders(); });
    return folders_;
}

// Installing or removing Apollo shows within apolloRecheck_. One caller
// checks again while the others answer with the last result.
bool Node::apolloInstalled() const {
    const std::int64_t now = std::chrono::steady_clock::now().time_since_epoch().count();
    std::int64_t checked = apolloCheckedAt_.load();
    bool first = checked == 0;
    if (!first && now - checked < std::chrono::steady_clock::duration(apolloRecheck_).count()) return apollo_.load();
    if (!first && !apolloCheckedAt_.compare_exchange_strong(checked, now)) return apollo_.load();
    bool installed = system_->ApolloInstalled();
    apollo_.store(installed);
    if (first) apolloCheckedAt_.store(now);  // after apollo_, which later callers then read
    return installed;
}

proto::HealthInfo Node::Health() const {
    proto::HealthInfo h;
    h.hostname = hostname_;
    h.listenAddr = settings_.read([](const Settings& s) { return s.listen; });
    h.clipEnabled = live_.ClipEnabled();
    const auto& dirs = knownFolders();
    h.desktopDir = dirs.desktop;
    h.downloads = dirs.downloads;
    h.documents = dirs.documents;
    h.recvDir = live_.RecvDir();
    h.os = os_;
    h.arch = arch_;
    if (auto screen = desktop_.screen->ScreenSize()) {
        h.screenW = screen->width;
        h.screenH = screen->height;
    }
    h.apolloInstalled = apolloInstalled();
    h.timestamp = unixMillis();
    return h;
}

// Replies differ in their timestamp only, until a setting or the desktop
// changes. The node keeps the encoded text up to the timestamp for the values
// it last answered with, and encodes afresh when they differ. Shared by all
// connection threads rather than kept per thread: MinGW frees a thread's
// thread_local storage before it destroys the objects in it.
void Node::handleHealth(net::Request&, net::ResponseWriter& w) {
    constexpr std::string_view kTail = "\"timestamp\":0}";
    auto h = Health();
    const std::int64_t timestamp = std::exchange(h.timestamp, 0);
    std::shared_ptr<const EncodedHealth> encoded;
    {
        MutexLock lk(healthMu_);
        encoded = health_;
    }
    if (!encoded || h != encoded->info) {
        std::string text = json::encode(proto::toJSON(h));
        if (!text.ends_with(kTail)) {
            // The timestamp is not the last field: nothing to splice.
            h.timestamp = timestamp;
            return proto::WriteJSON(w, 200, proto::toJSON(h));
        }
        text.resize(text.size() - 2);  // the "0}"
        encoded = std::make_shared<const EncodedHealth>(EncodedHealth{std::move(h), std::move(text)});
        MutexLock lk(healthMu_);
        health_ = encoded;
    }
    char tail[32];
    auto end = std::to_chars(tail, tail + sizeof tail - 2, timestamp).ptr;
    *end++ = '}';
    *end++ = '\n';
    w.header().set("Content-Type", "application/json; charset=utf-8");
    w.writeHeader(200);
    if (w.write(encoded->head)) (void)w.write(std::string_view(tail, static_cast<std::size_t>(end - tail)));
}

}  // namespace wendaro::node
