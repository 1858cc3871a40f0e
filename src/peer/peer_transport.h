// What the node's parts use to reach the active device: one request with
// the relay fallback, and the shared reading of its replies. Implemented by
// the node's device directory; parts take this interface so that none of
// them needs the directory itself.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "core/context.h"
#include "core/error.h"
#include "net/http.h"
#include "peer/peer_target.h"
#include "proto/records.h"

namespace wendaro::peer {

// A request body towards a peer: none, bytes in memory (resent on the relay
// fallback), or a stream that can be sent only once.
struct PeerBody {
    std::optional<std::string> bytes;
    std::function<Result<std::size_t>(char*, std::size_t)> stream;

    static PeerBody none() { return {}; }
    static PeerBody memory(std::string b) { return {std::move(b), {}}; }
    static PeerBody streaming(std::function<Result<std::size_t>(char*, std::size_t)> s) { return {{}, std::move(s)}; }
};

class PeerTransport {
public:
    virtual ~PeerTransport() = default;

    // The selected device; nullopt when none is.
    virtual std::optional<PeerTarget> ActivePeer() const = 0;

    // A request to the active device: the direct address first, the relay
    // when the direct attempt fails or answers 502-504. Stream bodies go to
    // one place only. `extra` headers are added to the request. The
    // response is returned open; any status counts as a response.
    virtual Result<net::ClientResponse> PeerRequest(const ContextPtr& ctx, const std::string& method,
                                                    const std::string& path, const PeerBody& body,
                                                    const std::string& contentType,
                                                    const net::Headers& extra = {}) = 0;
};

// A device's refusal: "HTTP <status>: <at most 512 bytes of its reply,
// trimmed>", of kind peer.
Error peerReplyError(net::ClientResponse& resp);

// A health reply: status 200 and a HealthInfo in at most 1 MiB of the body;
// otherwise "HTTP <status>" (kind peer) or the decoding error.
Result<proto::HealthInfo> readHealthReply(net::ClientResponse& resp);

}  // namespace wendaro::peer
