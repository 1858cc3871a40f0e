// Clipboard synchronisation: what the local clipboard sends to the active
// device (OnLocalClipboard, PushLocalText), and the two endpoints that apply
// a peer's content here (/api/clip, /api/clip-files). The loop guard decides
// what is sent and what is applied.
//
// Thread-safe. Pushes of both kinds hold `sendMu` and go out one at a time;
// they run under the node's root context, so closing the node ends a push in
// progress. Received batches are pruned on the part's own task queue, which
// close() joins.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "core/log.h"
#include "core/context.h"
#include "net/http.h"
#include "node/live_settings.h"
#include "node/loop_guard.h"
#include "node/peer_transport.h"
#include "node/task_queue.h"
#include "platform/desktop.h"
#include "proto/records.h"

namespace wendaro::node {

class ClipSync {
public:
    ClipSync(platform::Clipboard& clipboard, PeerTransport& transport, LoopGuard& guard, const LiveSettings& live,
             std::string hostname, ContextPtr root, LoggerPtr logger);
    ~ClipSync() { close(); }

    void registerRoutes(net::Router& router);
    // Stops the prune task; pushes end with the root context.
    void close() { prune_.close(); }

    // Runs on a task of its own for every clipboard change notice.
    void OnLocalClipboard();
    // Sends a text on demand and records it as a manual send.
    Status PushLocalText(const std::string& text);

    void handleRecvClip(net::Request& req, net::ResponseWriter& w);
    void handleRecvClipFiles(net::Request& req, net::ResponseWriter& w);

    // Waits until the pruning asked for so far has run (tests).
    void drainPruning() { prune_.drain(); }

private:
    void handleLocalFileCopy(std::uint32_t seq, const std::vector<std::string>& paths);
    Status pushClipPayload(const std::string& kind, const std::string& data, const std::string& hash);
    Status pushClipFiles(const std::vector<proto::SavedFile>& files);

    platform::Clipboard& clipboard_;
    PeerTransport& transport_;
    LoopGuard& guard_;
    const LiveSettings& live_;
    const std::string hostname_;
    ContextPtr root_;
    LoggerPtr logger_;
    std::mutex sendMu_;
    TaskQueue prune_;
};

}  // namespace wendaro::node
