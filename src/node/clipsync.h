// Clipboard synchronisation: what the local clipboard sends to the active
// device (OnLocalClipboard, PushLocalText), and the two endpoints that apply
// a peer's content here (/api/clip, /api/clip-files). The echo guard decides
// what is sent and what is applied; what happens goes to the event log.
//
// Thread-safe. Pushes of both kinds hold `sendMu` and go out one at a time;
// they run under the node's root context, so closing the node ends a push in
// progress. Received batches are pruned on the part's own task queue, which
// close() joins.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/log.h"
#include "core/mutex.h"
#include "core/task_queue.h"
#include "net/http.h"
#include "peer/echo_guard.h"
#include "peer/event_log.h"
#include "peer/live_settings.h"
#include "peer/peer_transport.h"
#include "platform/desktop.h"
#include "proto/records.h"

namespace wendaro::node {

class ClipSync {
public:
    ClipSync(platform::Clipboard& clipboard, peer::PeerTransport& transport, peer::EchoGuard& echo,
             peer::EventLog& events, const peer::LiveSettings& live, std::string hostname, ContextPtr root,
             LoggerPtr logger);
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
    peer::PeerTransport& transport_;
    peer::EchoGuard& echo_;
    peer::EventLog& events_;
    const peer::LiveSettings& live_;
    const std::string hostname_;
    ContextPtr root_;
    LoggerPtr logger_;
    Mutex sendMu_;  // held for a whole push
    TaskQueue prune_;
};

}  // namespace wendaro::node
