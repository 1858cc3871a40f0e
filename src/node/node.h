// The node: the one object a running program builds at start. It only
// composes: it builds parts with one job each, in dependency order, and
// hands each what it uses. Every part that keeps state has its own lock.
//
//   settings()   SettingsStore          config.json's record (device fields under `peerMu`)
//   live()       peer::LiveSettings     clipboard switch, file limit, receive directory
//   events()     peer::EventLog         the 30 newest events, reported to the log as well
//   echoGuard()  peer::EchoGuard        what the clipboard must not send back or send twice
//                net::Client            the one HTTP client the parts call out with
//   devices()    Devices                device directory, peer transport, the hub's DeviceList
//   clip()       ClipSync               clipboard synchronisation: /api/clip, /api/clip-files
//   files()      FileEndpoints          /api/upload, /api/fs/list, /api/fs/download
//   remote()     remote::RemoteControl  /api/exec, /api/launch, /api/screen/*, /api/input
//   quickApps()  remote::QuickAppStore  quick_apps.json, /api/quick-apps, /api/quick-apps/run
//   easyTier()   hub::EasyTier          the EasyTier child this node started
//   hub()        hub::HubClient         the hub account, check-ins, the heartbeat loop
//   tunnels()    tunnel::TunnelManager  tunnels.json and its loopback port forwards
//   transfers()  Transfers              running pulls, for the console to show
//
// Parts see each other only through what they are handed (the parts of the
// desktop and the system they use, the peer transport, the echo guard, the
// event log, the live settings, the HTTP client, the hub client's DeviceList
// and HubSettings), never through the node. What they share lives in peer/,
// below all of them; nothing in remote/, hub/ or tunnel/ includes node/, so
// this file is the one place where node/ meets them. Callers reach a part
// through its accessor and use its own operations; the node answers only for
// what spans parts: the peer API router, the health reply and the settings as
// they would be saved.
//
// Every background task runs under the node's root context, which Close
// cancels; Close then joins what the parts started, the hub loop first.
// Thread-safe: requests use the node from many threads at once.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "core/context.h"
#include "core/log.h"
#include "core/mutex.h"
#include "hub/easytier.h"
#include "hub/hub_client.h"
#include "net/http.h"
#include "node/clipsync.h"
#include "node/devices.h"
#include "node/files.h"
#include "node/refusal_log.h"
#include "node/settings.h"
#include "node/transfers.h"
#include "peer/echo_guard.h"
#include "peer/event_log.h"
#include "peer/live_settings.h"
#include "platform/desktop.h"
#include "platform/system.h"
#include "proto/records.h"
#include "remote/quick_apps.h"
#include "remote/remote_control.h"
#include "tunnel/manager.h"

namespace wendaro::node {

struct NodeOptions {
    Settings settings;
    std::string configPath;  // config.json; empty in one-shot mode
    std::string dataDir;     // state files; empty: configPath's folder, else the platform's data folder
    std::string hostname;    // empty: the system's host name
    platform::Desktop desktop;    // every part required
    platform::SystemPtr system;   // required
    LoggerPtr logger;             // null: the default logger
    // Between two heartbeats to the hub while logged in.
    std::chrono::milliseconds hubHeartbeat{25000};
    // How long the health reply trusts the last check for an Apollo (or
    // Sunshine) install, which walks the search path.
    std::chrono::milliseconds apolloRecheck{5000};
};

// The folder for state files: dataDir, else the folder of configPath, else
// the system's data folder (~\AppData\Local\Velkaro on Windows,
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
    // The record as it would be saved now: the store's copy with the current
    // receive directory, file limit, clipboard switch and hub account.
    Settings CurrentSettings() const;
    // persistConfig of CurrentSettings into the configuration path, when
    // there is one.
    Status PersistSettings() const { return settings_.Persist(CurrentSettings()); }

    // The peer API's routes, without the token check.
    net::Router Routes();
    // The peer API router behind the token check (the token as it is now).
    net::Handler Handler();
    proto::HealthInfo Health() const;

    // ---- parts; each is reached through its own operations
    // The settings record: start values, with the device fields as they
    // are now (the hub fields keep their start values).
    const SettingsStore& settings() const { return settings_; }
    peer::LiveSettings& live() { return live_; }
    peer::EventLog& events() { return events_; }
    peer::EchoGuard& echoGuard() { return echo_; }
    Devices& devices() { return *devices_; }
    ClipSync& clip() { return *clip_; }
    FileEndpoints& files() { return *files_; }
    remote::RemoteControl& remote() { return *remote_; }
    remote::QuickAppStore& quickApps() { return *quickApps_; }
    hub::HubClient& hub() { return *hub_; }
    hub::EasyTier& easyTier() { return *easyTier_; }
    tunnel::TunnelManager& tunnels() { return *tunnels_; }
    Transfers& transfers() { return transfers_; }
    platform::Clipboard& clipboard() { return *desktop_.clipboard; }
    platform::System& system() { return *system_; }
    const LoggerPtr& logger() const { return logger_; }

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
    const platform::Desktop desktop_;
    const platform::SystemPtr system_;
    // What the health reply says of the machine, which does not change.
    const std::string os_, arch_;
    LoggerPtr logger_;
    peer::EventLog events_;  // reports to the node's logger
    peer::EchoGuard echo_;
    RefusalLog refusals_;
    SettingsStore settings_;
    HubSettingsAdapter hubSettings_{settings_};
    peer::LiveSettings live_;
    net::Client http_;  // the one client of every part that calls out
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
    Mutex healthMu_;
    std::shared_ptr<const EncodedHealth> health_ GUARDED_BY(healthMu_);  // replaced, never changed
};

}  // namespace wendaro::node
