// The node: settings, the clipboard switch, the receive directory, the device
// list, the loop guard with the event log, the HTTP client towards peers and
// the peer API router. One per process (plus a temporary one per one-shot
// operation). Thread-safe: requests use it from many threads at once.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "core/log.h"
#include "net/http.h"
#include "node/loop_guard.h"
#include "node/peer_target.h"
#include "platform/platform.h"
#include "proto/records.h"

namespace wendaro::node {

struct Config {
    std::string hostname;
    std::string listenAddr;
    std::string peerAddr;
    std::string token;
    std::string recvDir;
    std::int64_t autoFileMaxMB = 0;
    bool clipEnabled = false;
    std::string dataDir;
    std::string configPath;
    std::vector<PeerTarget> peers;
    std::string activePeerID;
    std::string hubURL;
    std::string accountUser;
    std::string accountToken;
    std::string deviceID;
    std::string deviceName;
    std::string easyTierBin;
};

class Node {
public:
    // Applies the defaults, creates the receive directory and takes a legacy
    // "peer" address as the first device. Never fails.
    static std::unique_ptr<Node> NewNode(LoggerPtr logger, Config cfg);
    ~Node();

    // Stops what the node started; safe to call more than once.
    void Close();

    std::string dataDir() const;
    bool ClipEnabled() const { return clipEnabled_.load(); }
    void SetClipEnabled(bool on) { clipEnabled_.store(on); }
    std::int64_t AutoFileMaxMB() const { return autoFileMB_.load(); }
    void SetAutoFileMaxMB(std::int64_t mb) { autoFileMB_.store(mb); }
    std::string RecvDir() const;
    // Trims the path, creates it, and makes it the receive directory.
    Status SetRecvDir(std::string_view dir);
    Config GetConfig() const;
    std::string ConfigPath() const { return cfg_.configPath; }

    // Device list.
    std::vector<PeerTarget> Peers() const;
    std::string ActivePeerID() const;
    std::optional<PeerTarget> ActivePeer() const;

    // The peer API router behind the token check (the token as it is now).
    net::Handler Handler();

    proto::HealthInfo Health() const;

    LoopGuard Guard;
    const LoggerPtr& logger() const { return logger_; }
    net::Client& httpClient() { return *httpClient_; }

private:
    Node(LoggerPtr logger, Config cfg);
    void initPeers();
    void handleHealth(net::Request& req, net::ResponseWriter& w);

    Config cfg_;
    std::unique_ptr<net::Client> httpClient_;
    std::atomic<bool> clipEnabled_{false};
    std::atomic<std::int64_t> autoFileMB_{0};
    std::atomic<std::shared_ptr<const std::string>> recvDir_;
    std::mutex sendMu_;
    LoggerPtr logger_;
    std::once_flag closeOnce_;

    mutable std::shared_mutex peerMu_;
    std::vector<PeerTarget> peers_;
    std::string activePeerID_;

    mutable std::shared_mutex hubMu_;
    std::string hubURL_, accountUser_, accountToken_, deviceID_, deviceName_, easyTierBin_;
};

// The user's Desktop, Downloads and Documents folders.
platform::KnownDirs knownDirs();
bool apolloInstalled();

}  // namespace wendaro::node
