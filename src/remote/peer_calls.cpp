// Remote control of the active device: commands and launches forwarded
// through the peer transport, their replies returned whatever their status.
#include "node/node.h"

namespace wendaro::node {

namespace {

constexpr std::size_t kExecReplyLimit = 8 << 20;
constexpr std::size_t kLaunchReplyLimit = 1 << 20;

// POSTs a JSON body to the active device and reads at most limit bytes of the reply.
Result<Node::PeerReply> forwardJSON(Node& n, const net::ContextPtr& ctx, const char* path, std::string body,
                                    std::size_t limit) {
    auto resp = n.PeerRequest(ctx, "POST", path, PeerBody::memory(std::move(body)), "application/json");
    if (!resp) return fail(resp.error());
    auto text = resp->body->readUpTo(limit);
    if (!text) return fail(text.error());
    return Node::PeerReply{std::move(*text), resp->status};
}

}  // namespace

Result<Node::PeerReply> Node::PeerExec(const net::ContextPtr& ctx, std::string body) {
    return forwardJSON(*this, ctx, "/api/exec", std::move(body), kExecReplyLimit);
}

Result<Node::PeerReply> Node::PeerLaunch(const net::ContextPtr& ctx, std::string body) {
    return forwardJSON(*this, ctx, "/api/launch", std::move(body), kLaunchReplyLimit);
}

}  // namespace wendaro::node
