// The node: the one object a running program builds at start and every
// other part works through. It is composed of parts with one job each, each
// with its own lock, built in dependency order and closed in reverse:
//
//   settings    SettingsStore     config.json's record (device fields under `peerMu`)
//   live        LiveSettings      clipboard switch, file limit, receive directory (atomics)
//   Guard       LoopGuard         clipboard echo guard and the event log
//   devices     Devices           device directory and peer transport (PeerTransport)
//   clip        ClipSync          clipboard synchronisation: /api/clip, /api/clip-files
//   files       FileEndpoints     /api/upload, /api/fs/list, /api/fs/download
//   remote      RemoteControl     /api/exec, /api/launch, /api/screen/*, /api/input
//   quick       QuickAppStore     quick_apps.json, /api/quick-apps, /api/quick-apps/run
//   easyTier    hub::EasyTier     the EasyTier child this node started
//   hub         hub::HubClient    the hub account, check-ins, the heartbeat loop
//   tunnels     TunnelManager     tunnels.json and its loopback port forwards
//   transfers   Transfers         running pulls, for the console to show
//
// Parts see each other only through what they are handed (the desktop, the
// transport interface, the loop guard, the live settings), never through the
// node. The hub client, the virtual network and the tunnels join the same
// way: a part built from these pieces, routes registered in Handler, stopped
// in Close. This file is where node/ meets remote/: only the composition
// includes both.
//
// Every background task runs under the node's root context, which Close
// cancels; Close then joins what the parts started. Thread-safe: requests
// use the node from many threads at once.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/log.h"
#include "hub/easytier.h"
#include "hub/hub_client.h"
#include "core/context.h"
#include "net/http.h"
#include "node/clipsync.h"
#include "node/devices.h"
#include "node/files.h"
#include "node/live_settings.h"
#include "node/loop_guard.h"
#include "node/peer_target.h"
#include "node/refusal_log.h"
#include "node/settings.h"
#include "node/transfers.h"
#include "platform/desktop.h"
#include "proto/records.h"
#include "remote/quick_apps.h"
#include "remote/remote_control.h"
#include "tunnel/manager.h"

namespace wendaro::node {

struct NodeOptions {
    Settings settings;
    std::string configPath;  // config.json; empty in one-shot mode
    std::string dataDir;     // state files; empty: configPath's folder, else the platform's data folder
    std::string hostname;    // empty: this computer's host name
    platform::DesktopPtr desktop;  // required
    LoggerPtr logger;              // null: the default logger
    // Between two heartbeats to the hub while logged in.
    std::chrono::milliseconds hubHeartbeat{25000};
    // How long the health reply trusts the last check for an Apollo (or
    // Sunshine) install, which walks the search path.
    std::chrono::milliseconds apolloRecheck{5000};
};

// The folder for state files: dataDir, else the folder of configPath, else
// the platform's data folder (~\AppData\Local\Velkaro on Windows,
// ~/.local/share/Velkaro on Linux).
std::string chooseDataDir(const NodeOptions& options);

class Node {
public:
    // Applies the defaults (host name, a file limit below 1 becomes 100, the
    // receive directory under Downloads), creates the receive directory,
    // takes a legacy "peer" address as the first device and reads the quick
    // apps. Never fails.
    static std::unique_ptr<Node> NewNode(NodeOptions options);
    ~Node();
    Node(const Node&) = delete;
    Node& operator=(const Node&) = delete;

    // Cancels the root context and joins every background task: the hub
    // loop, then the EasyTier child, then the rest. Safe to call more than
    // once.
    void Close();

    std::string dataDir() const;
    const std::string& Hostname() const { return hostname_; }
    const std::string& ConfigPath() const { return settings_.ConfigPath(); }
    // A copy of the settings record: start values, with the device fields
    // as they are now (the hub fields keep their start values).
    Settings GetSettings() const { return settings_.Snapshot(); }
    // The record as it would be saved now: GetSettings with the current
    // receive directory, file limit, clipboard switch and hub account.
    Settings CurrentSettings() const;
    // persistConfig of CurrentSettings into ConfigPath, when there is one.
    Status PersistSettings() const { return settings_.Persist(CurrentSettings()); }

    bool ClipEnabled() const { return live_.ClipEnabled(); }
    void SetClipEnabled(bool on) { live_.SetClipEnabled(on); }
    std::int64_t AutoFileMaxMB() const { return live_.AutoFileMaxMB(); }
    void SetAutoFileMaxMB(std::int64_t mb) { live_.SetAutoFileMaxMB(mb); }
    std::string RecvDir() const { return live_.RecvDir(); }
    Status SetRecvDir(std::string_view dir) { return live_.SetRecvDir(dir); }

    // The peer API's routes, without the token check.
    net::Router Routes();
    // The peer API router behind the token check (the token as it is now).
    net::Handler Handler();
    proto::HealthInfo Health() const;

    // ---- parts
    LoopGuard Guard;  // reports to the node's logger
    Devices& devices() { return *devices_; }
    ClipSync& clip() { return *clip_; }
    FileEndpoints& files() { return *files_; }
    remote::RemoteControl& remote() { return *remote_; }
    remote::QuickAppStore& QuickApps() { return *quickApps_; }
    hub::HubClient& hub() { return *hub_; }
    hub::EasyTier& easyTier() { return *easyTier_; }
    tunnel::TunnelManager& Tunnels() { return *tunnels_; }
    Transfers& transfers() { return transfers_; }
    platform::Desktop& desktop() { return *desktop_; }
    const LoggerPtr& logger() const { return logger_; }

    // ---- forwarded by their names
    std::vector<PeerTarget> Peers() const { return devices_->Peers(); }
    void SetPeers(std::vector<PeerTarget> list) { devices_->SetPeers(std::move(list)); }
    PeerTarget UpsertPeer(PeerTarget target) { return devices_->UpsertPeer(std::move(target)); }
    bool DeletePeer(const std::string& id) { return devices_->DeletePeer(id); }
    std::string ActivePeerID() const { return devices_->ActivePeerID(); }
    std::optional<PeerTarget> ActivePeer() const { return devices_->ActivePeer(); }
    Status SelectPeer(const std::string& id) { return devices_->SelectPeer(id); }
    Result<net::ClientResponse> PeerRequest(const ContextPtr& ctx, const std::string& method,
                                            const std::string& path, const PeerBody& body,
                                            const std::string& contentType, const net::Headers& extra = {}) {
        return devices_->PeerRequest(ctx, method, path, body, contentType, extra);
    }
    Result<Devices::HealthReply> PeerHealth(const ContextPtr& ctx) { return devices_->PeerHealth(ctx); }
    Result<std::string> PeerListDir(const ContextPtr& ctx, const std::string& path) {
        return devices_->PeerListDir(ctx, path);
    }
    PeerStatus ProbePeer(const ContextPtr& ctx, const PeerTarget& target) {
        return devices_->ProbePeer(ctx, target);
    }
    std::vector<PeerStatus> AllPeerStatuses(const ContextPtr& ctx) { return devices_->AllPeerStatuses(ctx); }

    void OnLocalClipboard() { clip_->OnLocalClipboard(); }
    Status PushLocalText(const std::string& text) { return clip_->PushLocalText(text); }

    Result<remote::RemoteControl::PeerReply> PeerExec(const ContextPtr& ctx, std::string body) {
        return remote_->PeerExec(ctx, std::move(body));
    }
    Result<remote::RemoteControl::PeerReply> PeerLaunch(const ContextPtr& ctx, std::string body) {
        return remote_->PeerLaunch(ctx, std::move(body));
    }
    Result<remote::RemoteControl::RemoteFrame> CaptureFrame(const ContextPtr& ctx, int maxWidth, int quality) {
        return remote_->CaptureFrame(ctx, maxWidth, quality);
    }
    Result<net::ClientResponse> PeerStreamResponse(const ContextPtr& ctx, int fps, int maxWidth, int quality) {
        return remote_->PeerStreamResponse(ctx, fps, maxWidth, quality);
    }
    Result<proto::SavedFile> SaveRemoteScreenshot(const ContextPtr& ctx, int maxWidth, int quality,
                                                  bool toClipboard) {
        return remote_->SaveRemoteScreenshot(ctx, maxWidth, quality, toClipboard);
    }

    Status HubRegister(const ContextPtr& ctx, const std::string& hubURL, const std::string& user,
                       const std::string& password, const std::string& inviteCode, const std::string& deviceName) {
        return hub_->HubRegister(ctx, hubURL, user, password, inviteCode, deviceName);
    }
    Status HubLogin(const ContextPtr& ctx, const std::string& hubURL, const std::string& user,
                    const std::string& password) {
        return hub_->HubLogin(ctx, hubURL, user, password);
    }
    Status HubLogout(const ContextPtr& ctx) { return hub_->HubLogout(ctx); }
    Status HubCheckinAndSync(const ContextPtr& ctx) { return hub_->HubCheckinAndSync(ctx); }
    Status HubRenameDevice(const ContextPtr& ctx, const std::string& id, const std::string& name) {
        return hub_->HubRenameDevice(ctx, id, name);
    }
    void StartHubSync(const ContextPtr& ctx) { hub_->StartHubSync(ctx); }
    hub::HubAccountState hubState() const { return hub_->hubState(); }
    std::string AccountToken() const { return hub_->AccountToken(); }

private:
    Node(NodeOptions options);
    void handleHealth(net::Request& req, net::ResponseWriter& w);
    // A request with a wrong token, for the log.
    void logRefusal(const net::Request& req);
    // The known folders come from the home folder, which does not change
    // while the program runs: looked up once.
    const platform::KnownDirs& knownFolders() const;
    bool apolloInstalled() const;

    const std::string hostname_;
    const std::string dataDir_;
    ContextPtr root_;
    platform::DesktopPtr desktop_;
    LoggerPtr logger_;
    RefusalLog refusals_;
    SettingsStore settings_;
    LiveSettings live_;
    std::unique_ptr<Devices> devices_;
    std::unique_ptr<ClipSync> clip_;
    std::unique_ptr<FileEndpoints> files_;
    std::unique_ptr<remote::RemoteControl> remote_;
    std::unique_ptr<remote::QuickAppStore> quickApps_;
    std::unique_ptr<hub::EasyTier> easyTier_;
    std::unique_ptr<hub::HubClient> hub_;
    std::unique_ptr<tunnel::TunnelManager> tunnels_;
    Transfers transfers_;
    std::once_flag closeOnce_;

    mutable std::once_flag foldersOnce_;
    mutable platform::KnownDirs folders_;
    const std::chrono::milliseconds apolloRecheck_;
    // Steady-clock ticks of the last Apollo check; 0 before the first.
    mutable std::atomic<std::int64_t> apolloCheckedAt_{0};
    mutable std::atomic<bool> apollo_{false};

    // The health reply up to its timestamp's digits, and the values it says.
    struct EncodedHealth {
        proto::HealthInfo info;
        std::string head;
    };
    std::mutex healthMu_;
    std::shared_ptr<const EncodedHealth> health_;  // under healthMu_; replaced, never changed
};

}  // namespace wendaro::node
