// The node: settings, the clipboard switch, the receive directory, the device
// list, the loop guard with the event log, the HTTP client towards peers and
// the peer API router. One per process (plus a temporary one per one-shot
// operation). Thread-safe: requests use it from many threads at once.
#pragma once

#include <atomic>
#include <functional>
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

namespace wendaro::remote {
class QuickAppStore;
}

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

// A request body towards a peer: none, bytes in memory (resent on the relay
// fallback), or a stream that can be sent only once.
struct PeerBody {
    std::optional<std::string> bytes;
    std::function<Result<std::size_t>(char*, std::size_t)> stream;

    static PeerBody none() { return {}; }
    static PeerBody memory(std::string b) { return {std::move(b), {}}; }
    static PeerBody streaming(std::function<Result<std::size_t>(char*, std::size_t)> s) { return {{}, std::move(s)}; }
};

// Address helpers of the peer transport.
std::string withScheme(std::string_view address);
std::string joinURL(std::string_view base, std::string_view path);
bool isRetryableStatus(int code);
struct StreamTarget {
    std::string url;
    bool viaRelay = false;
};
StreamTarget streamTargetURL(const std::string& path, const PeerTarget& target);
// A device's refusal: "HTTP <status>: <at most 512 bytes of its reply, trimmed>".
Error peerReplyError(net::ClientResponse& resp);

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

    // Device list. Every change keeps the settings' copies in step.
    std::vector<PeerTarget> Peers() const;
    void SetPeers(std::vector<PeerTarget> list);
    PeerTarget UpsertPeer(PeerTarget target);
    bool DeletePeer(const std::string& id);
    std::string ActivePeerID() const;
    std::optional<PeerTarget> ActivePeer() const;
    Status SelectPeer(const std::string& id);

    // Requests to the active device: the direct address first, the relay
    // when the direct attempt fails or answers 502-504. Stream bodies go to
    // one place only. The response is returned open.
    Result<net::ClientResponse> PeerRequest(const net::ContextPtr& ctx, const std::string& method,
                                            const std::string& path, const PeerBody& body,
                                            const std::string& contentType);
    struct HealthReply {
        proto::HealthInfo info;
        std::int64_t elapsedMs = 0;
    };
    // The active device's health report and the time to its reply header.
    Result<HealthReply> PeerHealth(const net::ContextPtr& ctx);
    Result<std::string> PeerListDir(const net::ContextPtr& ctx, const std::string& path);
    PeerStatus ProbePeer(const net::ContextPtr& ctx, const PeerTarget& target);
    std::vector<PeerStatus> AllPeerStatuses(const net::ContextPtr& ctx);

    Result<net::ClientResponse> doPeerHTTP(const net::ContextPtr& ctx, const std::string& method,
                                           const std::string& url, const PeerBody& body, const PeerTarget& target,
                                           const std::string& contentType, bool viaRelay);
    Result<net::ClientResponse> targetRequest(const net::ContextPtr& ctx, const std::string& method,
                                              const std::string& path, const std::string& contentType,
                                              const PeerTarget& target, const std::optional<std::string>& body);

    // The peer API router behind the token check (the token as it is now).
    net::Handler Handler();

    proto::HealthInfo Health() const;

    // Clipboard synchronisation. OnLocalClipboard runs on a task of its own
    // for every clipboard change; PushLocalText sends a text on demand.
    void OnLocalClipboard();
    Status PushLocalText(const std::string& text);

    // Remote control of the active device. The reply body comes back with
    // its status whatever the status is; only transport failures are errors.
    struct PeerReply {
        std::string body;
        int status = 0;
    };
    Result<PeerReply> PeerExec(const net::ContextPtr& ctx, std::string body);
    Result<PeerReply> PeerLaunch(const net::ContextPtr& ctx, std::string body);

    // Screen of the active device.
    struct RemoteFrame {
        std::string jpeg;
        net::Headers headers;
    };
    Result<RemoteFrame> CaptureFrame(const net::ContextPtr& ctx, int maxWidth, int quality);
    Result<net::ClientResponse> PeerStreamResponse(const net::ContextPtr& ctx, int fps, int maxWidth, int quality);
    Result<proto::SavedFile> SaveRemoteScreenshot(const net::ContextPtr& ctx, int maxWidth, int quality,
                                                  bool toClipboard);

    remote::QuickAppStore& QuickApps() { return *quickApps_; }

    LoopGuard Guard;
    const LoggerPtr& logger() const { return logger_; }
    net::Client& httpClient() { return *httpClient_; }

private:
    Node(LoggerPtr logger, Config cfg);
    void initPeers();
    bool hasPeerLocked(const std::string& id) const;
    void handleHealth(net::Request& req, net::ResponseWriter& w);
    void handleUpload(net::Request& req, net::ResponseWriter& w);
    void handleFSList(net::Request& req, net::ResponseWriter& w);
    void handleFSDownload(net::Request& req, net::ResponseWriter& w);
    std::string resolveUploadDir(const std::string& value) const;
    void handleRecvClip(net::Request& req, net::ResponseWriter& w);
    void handleRecvClipFiles(net::Request& req, net::ResponseWriter& w);
    void handleLocalFileCopy(std::uint32_t seq, const std::vector<std::string>& paths);
    Status pushClipPayload(const std::string& kind, const std::string& data, const std::string& hash);
    Status pushClipFiles(const std::vector<proto::SavedFile>& files);
    void handleExec(net::Request& req, net::ResponseWriter& w);
    void handleLaunch(net::Request& req, net::ResponseWriter& w);
    void handleQuickApps(net::Request& req, net::ResponseWriter& w);
    void handleQuickAppRun(net::Request& req, net::ResponseWriter& w);
    void handleScreenFrame(net::Request& req, net::ResponseWriter& w);
    void handleScreenStream(net::Request& req, net::ResponseWriter& w);
    void handleInput(net::Request& req, net::ResponseWriter& w);

    Config cfg_;
    std::unique_ptr<net::Client> httpClient_;
    std::unique_ptr<remote::QuickAppStore> quickApps_;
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
