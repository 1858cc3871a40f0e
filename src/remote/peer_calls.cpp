// Remote control of the active device: commands and launches forwarded
// through the peer transport, their replies returned whatever their status.
#include "node/node.h"

namespace wendaro::node {

namespace {

constexpr std::size_t kExecReplyLimit = 8 << 20;
constexpr std::size_t kLaunchReplyLimit = 1 << 20;

}  // namespace

Result<Node::PeerReply> Node::PeerExec(const net::ContextPtr& ctx, std::string body) {
    auto resp = PeerRequest(ctx, "POST", "/api/exec", PeerBody::memory(std::move(body)), "application/json");
    if (!resp) return fail(resp.error());
    auto text = resp->body->readUpTo(kExecReplyLimit);
    if (!text) return fail(text.error());
    return PeerReply{std::move(*text), resp->status};
}

Result<Node::PeerReply> Node::PeerLaunch(const net::ContextPtr& ctx, std::string body) {
    auto resp = PeerRequest(ctx, "POST", "/api/launch", PeerBody::memory(std::move(body)), "application/json");
    if (!resp) return fail(resp.error());
    auto text = resp->body->readUpTo(kLaunchReplyLimit);
    if (!text) return fail(text.error());
    return PeerReply{std::move(*text), resp->status};
}

}  // namespace wendaro::node
