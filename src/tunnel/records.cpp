#include "tunnel/records.h"

namespace wendaro::tunnel {

json::Value toJSON(const TunnelRule& r) {
    return {{"id", r.id},
            {"name", r.name},
            {"local_port", r.localPort},
            {"remote_host", r.remoteHost},
            {"remote_port", r.remotePort},
            {"enabled", r.enabled}};
}

Status fromJSON(const json::Value& v, TunnelRule& r) {
    return json::Reader(v)("id", r.id)("name", r.name)("local_port", r.localPort)("remote_host", r.remoteHost)(
               "remote_port", r.remotePort)("enabled", r.enabled)
        .status();
}

Status fromJSON(const json::Value& v, std::vector<TunnelRule>& rules) {
    if (v.is_null()) return {};
    if (!v.is_array()) return fail(json::typeError("", v, "[]TunnelRule"));
    for (const auto& item : v) {
        TunnelRule r;
        if (auto st = fromJSON(item, r); !st) return st;
        rules.push_back(std::move(r));
    }
    return {};
}

json::Value toJSON(const TunnelView& view) {
    json::Value v = toJSON(view.rule);
    v["running"] = view.running;
    v["bound_port"] = view.boundPort;
    v["active_conns"] = view.activeConns;
    v["bytes_tx"] = view.bytesTx;
    v["bytes_rx"] = view.bytesRx;
    v["last_error"] = view.lastError;
    return v;
}

}  // namespace wendaro::tunnel
