// The records of the port tunnels: a forwarding rule as tunnels.json and the
// console hold it, and a rule with the live state of its listener.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "core/record_fields.h"

namespace wendaro::tunnel {

// One forwarding rule: 127.0.0.1:localPort to remoteHost:remotePort.
struct TunnelRule {
    std::string id;
    std::string name;
    int localPort = 0;   // 1 to 65535
    std::string remoteHost;
    int remotePort = 0;  // 1 to 65535
    bool enabled = false;

    bool operator==(const TunnelRule&) const = default;
};

constexpr auto recordFields(std::type_identity<TunnelRule>) {
    using json::field;
    return json::fields(field("id", &TunnelRule::id), field("name", &TunnelRule::name),
                        field("local_port", &TunnelRule::localPort), field("remote_host", &TunnelRule::remoteHost),
                        field("remote_port", &TunnelRule::remotePort), field("enabled", &TunnelRule::enabled));
}

// A rule with its listener's state. A rule without a listener shows running
// false and zeros, and as lastError the listen error when it is enabled but
// could not start (empty otherwise).
struct TunnelView {
    TunnelRule rule;
    bool running = false;
    int boundPort = 0;              // read back from the listener
    std::int64_t activeConns = 0;   // forwarded connections open now
    std::int64_t bytesTx = 0;       // local clients -> target, since the listener started
    std::int64_t bytesRx = 0;       // target -> local clients
    std::string lastError;          // last accept or connect error of the listener, or its listen error

    bool operator==(const TunnelView&) const = default;
};

// The rule's keys at the top level, then the live state.
constexpr auto recordFields(std::type_identity<TunnelView>) {
    using json::field;
    return json::fields(json::inlined(&TunnelView::rule), field("running", &TunnelView::running),
                        field("bound_port", &TunnelView::boundPort), field("active_conns", &TunnelView::activeConns),
                        field("bytes_tx", &TunnelView::bytesTx), field("bytes_rx", &TunnelView::bytesRx),
                        field("last_error", &TunnelView::lastError));
}

json::Value toJSON(const TunnelRule& rule);
Status fromJSON(const json::Value& v, TunnelRule& rule);
// A list of rules; rules decoded before a bad entry are kept.
Status fromJSON(const json::Value& v, std::vector<TunnelRule>& rules);
json::Value toJSON(const TunnelView& view);

}  // namespace wendaro::tunnel
