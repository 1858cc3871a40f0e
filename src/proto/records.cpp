#include "proto/records.h"

namespace wendaro::proto {

std::string encodeClipPayload(std::int64_t seq, std::string_view source, std::string_view kind,
                              std::string_view data, std::string_view sha256) {
    std::string text = json::encode({{"seq", seq}, {"source", source}, {"kind", kind}});
    text.pop_back();  // the closing brace; the Base64 alphabet needs no escapes
    const std::string encoded = json::base64Encode(data);
    const std::string hash = json::encode(sha256);
    text.reserve(text.size() + encoded.size() + hash.size() + 22);
    text += ",\"data\":\"";
    text += encoded;
    text += "\",\"sha256\":";
    text += hash;
    text += '}';
    return text;
}

json::Value toJSON(const ClipPayload& v) { return json::writeRecord(v); }
json::Value toJSON(const SyncEvent& v) { return json::writeRecord(v); }
json::Value toJSON(const HealthInfo& v) { return json::writeRecord(v); }
json::Value toJSON(const FileEntry& v) { return json::writeRecord(v); }
json::Value toJSON(const SavedFile& v) { return json::writeRecord(v); }
Status fromJSON(const json::Value& j, ClipPayload& v) { return json::readRecord(j, v); }
Status fromJSON(const json::Value& j, SyncEvent& v) { return json::readRecord(j, v); }
Status fromJSON(const json::Value& j, HealthInfo& v) { return json::readRecord(j, v); }
Status fromJSON(const json::Value& j, FileEntry& v) { return json::readRecord(j, v); }
Status fromJSON(const json::Value& j, SavedFile& v) { return json::readRecord(j, v); }

}  // namespace wendaro::proto
