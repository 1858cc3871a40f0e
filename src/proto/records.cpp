#include "proto/records.h"

namespace wendaro::proto {

json::Value toJSON(const ClipPayload& v) {
    return {{"seq", v.seq}, {"source", v.source}, {"kind", v.kind}, {"data", json::base64Encode(v.data)},
            {"sha256", v.sha256}};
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
