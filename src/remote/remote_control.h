// Remote control: the peer API endpoints that run commands, launch programs,
// show the screen and take input on this machine, and the controlling side's
// calls to the same endpoints on the active device. Works through the parts
// of the desktop and the system it is given, the peer transport and the
// event log; holds no state of its own, so every call may run on any thread
// at once.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "core/context.h"
#include "net/http.h"
#include "peer/echo_guard.h"
#include "peer/event_log.h"
#include "peer/live_settings.h"
#include "peer/peer_transport.h"
#include "platform/desktop.h"
#include "platform/system.h"
#include "proto/peer_api.h"
#include "proto/records.h"

namespace wendaro::remote {

class RemoteControl {
public:
    // What this machine's endpoints work with; every reference outlives the part.
    struct Parts {
        platform::ScreenCapture& screen;   // frames and streams
        platform::InputInjector& input;    // /api/input
        platform::Clipboard& clipboard;    // a saved screenshot put on the clipboard
        platform::System& system;          // commands, launches, the Desktop folder
    };
    RemoteControl(Parts parts, peer::PeerTransport& transport, peer::EchoGuard& echo, peer::EventLog& events,
                  const peer::LiveSettings& live)
        : parts_(parts), transport_(transport), echo_(echo), events_(events), live_(live) {}

    void registerRoutes(net::Router& router);

    // ---- this machine, as the peer API serves it
    void handleExec(net::Request& req, net::ResponseWriter& w);
    void handleLaunch(net::Request& req, net::ResponseWriter& w);
    void handleScreenFrame(net::Request& req, net::ResponseWriter& w);
    void handleScreenStream(net::Request& req, net::ResponseWriter& w);
    void handleInput(net::Request& req, net::ResponseWriter& w);

    // ---- the active device
    // A reply whatever its status; only transport failures are errors.
    // When reading the reply fails part way, the error comes with what was
    // read and the status.
    struct PeerReply {
        std::string body;
        int status = 0;
        std::optional<Error> readError;
    };
    Result<PeerReply> PeerExec(const ContextPtr& ctx, std::string body);
    Result<PeerReply> PeerLaunch(const ContextPtr& ctx, std::string body);

    struct RemoteFrame {
        std::string jpeg;
        net::Headers headers;
    };
    Result<RemoteFrame> CaptureFrame(const ContextPtr& ctx, int maxWidth, int quality);
    Result<net::ClientResponse> PeerStreamResponse(const ContextPtr& ctx, int fps, int maxWidth, int quality);
    // Saves one frame of the active device in the receive directory, and
    // with toClipboard also puts it on the clipboard as a bitmap.
    Result<proto::SavedFile> SaveRemoteScreenshot(const ContextPtr& ctx, int maxWidth, int quality,
                                                  bool toClipboard);

private:
    Result<PeerReply> forwardJSON(const ContextPtr& ctx, const proto::PeerEndpoint& endpoint, std::string body,
                                  std::size_t limit);

    const Parts parts_;
    peer::PeerTransport& transport_;
    peer::EchoGuard& echo_;
    peer::EventLog& events_;
    const peer::LiveSettings& live_;
};

}  // namespace wendaro::remote
