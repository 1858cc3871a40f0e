// The controlling side of commands and launches: request bodies forwarded to
// the active device, replies returned whatever their status.
#include "remote/remote_control.h"

namespace wendaro::remote {

namespace {

constexpr std::size_t kExecReplyLimit = 8 << 20;
constexpr std::size_t kLaunchReplyLimit = 1 << 20;

}  // namespace

Result<RemoteControl::PeerReply> RemoteControl::forwardJSON(const ContextPtr& ctx, const proto::PeerEndpoint& endpoint,
                                                            std::string body, std::size_t limit) {
    auto resp = transport_.PeerRequest(ctx, endpoint.method, endpoint.path, peer::PeerBody::memory(std::move(body)),
                                       "application/json");
    if (!resp) return fail(resp.error());
    PeerReply reply;
    reply.status = resp->status;
    char buf[64 << 10];
    while (reply.body.size() < limit) {
        auto n = resp->body->read(buf, std::min(sizeof buf, limit - reply.body.size()));
        if (!n) {
            reply.readError = n.error();
            break;
        }
        if (*n == 0) break;
        reply.body.append(buf, *n);
    }
    return reply;
}

Result<RemoteControl::PeerReply> RemoteControl::PeerExec(const ContextPtr& ctx, std::string body) {
    return forwardJSON(ctx, proto::kPeerExec, std::move(body), kExecReplyLimit);
}

Result<RemoteControl::PeerReply> RemoteControl::PeerLaunch(const ContextPtr& ctx, std::string body) {
    return forwardJSON(ctx, proto::kPeerLaunch, std::move(body), kLaunchReplyLimit);
}

}  // namespace wendaro::remote
