#include "proto/hub_api.h"

#include "core/strings.h"

namespace wendaro::proto {

std::string HubRefusalText(int status, std::string_view body) {
    std::string message;
    if (auto value = json::parse(body)) {
        std::string error;
        if (json::read(*value, "error", error)) message = trimSpace(error);
    }
    return message.empty() ? "HTTP " + std::to_string(status) : message;
}

json::Value toJSON(const HubRegisterRequest& v) { return json::writeRecord(v); }
json::Value toJSON(const HubLoginRequest& v) { return json::writeRecord(v); }
json::Value toJSON(const HubUser& v) { return json::writeRecord(v); }
json::Value toJSON(const HubSession& v) { return json::writeRecord(v); }
json::Value toJSON(const HubDevice& v) { return json::writeRecord(v); }
json::Value toJSON(const HubEasyTierConfig& v) { return json::writeRecord(v); }
json::Value toJSON(const HubCheckinRequest& v) { return json::writeRecord(v); }
json::Value toJSON(const HubCheckinReply& v) { return json::writeRecord(v); }
json::Value toJSON(const HubDeviceList& v) { return json::writeRecord(v); }
json::Value toJSON(const HubHeartbeat& v) { return json::writeRecord(v); }
json::Value toJSON(const HubHeartbeatReply& v) { return json::writeRecord(v); }
json::Value toJSON(const HubRename& v) { return json::writeRecord(v); }
json::Value toJSON(const HubOk& v) { return json::writeRecord(v); }
json::Value toJSON(const HubReleaseKey& v) { return json::writeRecord(v); }
Status fromJSON(const json::Value& j, HubRegisterRequest& v) { return json::readRecord(j, v); }
Status fromJSON(const json::Value& j, HubLoginRequest& v) { return json::readRecord(j, v); }
Status fromJSON(const json::Value& j, HubUser& v) { return json::readRecord(j, v); }
Status fromJSON(const json::Value& j, HubSession& v) { return json::readRecord(j, v); }
Status fromJSON(const json::Value& j, HubDevice& v) { return json::readRecord(j, v); }
Status fromJSON(const json::Value& j, HubEasyTierConfig& v) { return json::readRecord(j, v); }
Status fromJSON(const json::Value& j, HubCheckinRequest& v) { return json::readRecord(j, v); }
Status fromJSON(const json::Value& j, HubCheckinReply& v) { return json::readRecord(j, v); }
Status fromJSON(const json::Value& j, HubDeviceList& v) { return json::readRecord(j, v); }
Status fromJSON(const json::Value& j, HubHeartbeat& v) { return json::readRecord(j, v); }
Status fromJSON(const json::Value& j, HubHeartbeatReply& v) { return json::readRecord(j, v); }
Status fromJSON(const json::Value& j, HubRename& v) { return json::readRecord(j, v); }
Status fromJSON(const json::Value& j, HubOk& v) { return json::readRecord(j, v); }
Status fromJSON(const json::Value& j, HubReleaseKey& v) { return json::readRecord(j, v); }

}  // namespace wendaro::proto
