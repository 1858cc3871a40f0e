#include "tunnel/records.h"

namespace wendaro::tunnel {

json::Value toJSON(const TunnelRule& r) { return json::writeRecord(r); }

Status fromJSON(const json::Value& v, TunnelRule& r) { return json::readRecord(v, r); }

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

json::Value toJSON(const TunnelView& view) { return json::writeRecord(view); }

}  // namespace wendaro::tunnel
