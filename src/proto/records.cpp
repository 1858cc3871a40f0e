#include "proto/records.h"

namespace wendaro::proto {

json::Value toJSON(const ClipPayload& v) {
    return {{"seq", v.seq}, {"source", v.source}, {"kind", v.kind}, {"data", json::base64Encode(v.data)},
            {"sha256", v.sha256}};
}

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

json::Value toJSON(const SyncEvent& v) {
    return {{"time", v.time}, {"direction", v.direction}, {"kind", v.kind}, {"summary", v.summary}};
}

json::Value toJSON(const HealthInfo& v) {
    return {{"hostname", v.hostname},       {"listen_addr", v.listenAddr}, {"clip_enabled", v.clipEnabled},
            {"desktop_dir", v.desktopDir},  {"downloads_dir", v.downloads}, {"documents_dir", v.documents},
            {"recv_dir", v.recvDir},        {"os", v.os},                   {"arch", v.arch},
            {"screen_w", v.screenW},        {"screen_h", v.screenH},        {"apollo_installed", v.apolloInstalled},
            {"timestamp", v.timestamp}};
}

json::Value toJSON(const FileEntry& v) {
    return {{"name", v.name}, {"path", v.path}, {"is_dir", v.isDir}, {"size", v.size}, {"mod_time", v.modTime}};
}

json::Value toJSON(const SavedFile& v) {
    return {{"name", v.name}, {"path", v.path}, {"size", v.size}, {"sha256", v.sha256}};
}

Status fromJSON(const json::Value& j, ClipPayload& v) {
    return json::Reader(j)("seq", v.seq)("source", v.source)("kind", v.kind).bytes("data", v.data)(
        "sha256", v.sha256).status();
}

Status fromJSON(const json::Value& j, SyncEvent& v) {
    return json::Reader(j)("time", v.time)("direction", v.direction)("kind", v.kind)("summary", v.summary).status();
}

Status fromJSON(const json::Value& j, HealthInfo& v) {
    return json::Reader(j)("hostname", v.hostname)("listen_addr", v.listenAddr)("clip_enabled", v.clipEnabled)(
               "desktop_dir", v.desktopDir)("downloads_dir", v.downloads)("documents_dir", v.documents)(
               "recv_dir", v.recvDir)("os", v.os)("arch", v.arch)("screen_w", v.screenW)("screen_h", v.screenH)(
               "apollo_installed", v.apolloInstalled)("timestamp", v.timestamp)
        .status();
}

Status fromJSON(const json::Value& j, FileEntry& v) {
    return json::Reader(j)("name", v.name)("path", v.path)("is_dir", v.isDir)("size", v.size)("mod_time", v.modTime)
        .status();
}

Status fromJSON(const json::Value& j, SavedFile& v) {
    return json::Reader(j)("name", v.name)("path", v.path)("size", v.size)("sha256", v.sha256).status();
}

}  // namespace wendaro::proto
