#include "peer/peer_transport.h"

#include <fmt/format.h>

#include "core/strings.h"

namespace wendaro::peer {

namespace {

constexpr std::size_t kHealthReplyLimit = 1 << 20;

}  // namespace

Error peerReplyError(net::ClientResponse& resp) {
    auto text = resp.body->readUpTo(512);
    return Error(ErrorKind::peer, fmt::format("HTTP {}: {}", resp.status, trimSpace(text.value_or(""))));
}

Result<proto::HealthInfo> readHealthReply(net::ClientResponse& resp) {
    if (resp.status != 200) return fail(ErrorKind::peer, fmt::format("HTTP {}", resp.status));
    auto text = resp.body->readUpTo(kHealthReplyLimit);
    if (!text) return fail(text.error());
    auto value = json::parse(*text);
    if (!value) return fail(value.error());
    proto::HealthInfo info;
    if (auto st = proto::fromJSON(*value, info); !st) return fail(st.error());
    return info;
}

}  // namespace wendaro::peer
