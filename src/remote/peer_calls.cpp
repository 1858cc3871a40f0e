// Remote control of the active device: commands and launches forwarded
// through the peer transport, their replies returned whatever their status.
#include <algorithm>

#include "node/node.h"

namespace wendaro::node {

namespace {

constexpr std::size_t kExecReplyLimit = 8 << 20;
constexpr std::size_t kLaunchReplyLimit = 1 << 20;

// Reads at most limit bytes of a reply; the rest is left unread.
Result<std::string> readReplyUpTo(net::BodyReader& body, std::size_t limit) {
    std::string out;
    char buf[65536];
    while (out.size() < limit) {
        auto n = body.read(buf, std::min(sizeof buf, limit - out.size()));
        if (!n) return fail(n.error());
        if (*n == 0) break;
        out.append(buf, *n);
    }
    return out;
}

}  // namespace

Result<Node::PeerReply> Node::PeerExec(const net::ContextPtr& ctx, std::string body) {
    auto resp = PeerRequest(ctx, "POST", "/api/exec", PeerBody::memory(std::move(body)), "application/json");
    if (!resp) return fail(resp.error());
    auto text = readReplyUpTo(*resp->body, kExecReplyLimit);
    if (!text) return fail(text.error());
    return PeerReply{std::move(*text), resp->status};
}

Result<Node::PeerReply> Node::PeerLaunch(const net::ContextPtr& ctx, std::string body) {
    auto resp = PeerRequest(ctx, "POST", "/api/launch", PeerBody::memory(std::move(body)), "application/json");
    if (!resp) return fail(resp.error());
    auto text = readReplyUpTo(*resp->body, kLaunchReplyLimit);
    if (!text) return fail(text.error());
    return PeerReply{std::move(*text), resp->status};
}

}  // namespace wendaro::node
