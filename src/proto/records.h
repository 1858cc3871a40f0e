// The records that peers exchange, with their JSON forms (keys in the order
// listed; readers are lenient, see core/json.h).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/record_fields.h"

namespace wendaro::proto {

// Kinds of clipboard payloads.
inline constexpr const char* kClipText = "text";
inline constexpr const char* kClipDibGz = "dib_gz";

struct ClipPayload {
    std::int64_t seq = 0;
    std::string source;
    std::string kind;
    std::string data;  // raw bytes; Base64 on the wire
    std::string sha256;
};

constexpr auto recordFields(std::type_identity<ClipPayload>) {
    return json::fields(json::field("seq", &ClipPayload::seq),
                        json::field("source", &ClipPayload::source),
                        json::field("kind", &ClipPayload::kind),
                        json::field("data", &ClipPayload::data).bytes(),
                        json::field("sha256", &ClipPayload::sha256));
}

struct SyncEvent {
    std::string time;
    std::string direction;
    std::string kind;
    std::string summary;
};

constexpr auto recordFields(std::type_identity<SyncEvent>) {
    return json::fields(json::field("time", &SyncEvent::time),
                        json::field("direction", &SyncEvent::direction),
                        json::field("kind", &SyncEvent::kind),
                        json::field("summary", &SyncEvent::summary));
}

struct HealthInfo {
    std::string hostname;
    std::string listenAddr;
    bool clipEnabled = false;
    std::string desktopDir;
    std::string downloads;
    std::string documents;
    std::string recvDir;
    std::string os;
    std::string arch;
    std::int64_t screenW = 0;
    std::int64_t screenH = 0;
    bool apolloInstalled = false;
    std::int64_t timestamp = 0;

    bool operator==(const HealthInfo&) const = default;
};

constexpr auto recordFields(std::type_identity<HealthInfo>) {
    return json::fields(json::field("hostname", &HealthInfo::hostname),
                        json::field("listen_addr", &HealthInfo::listenAddr),
                        json::field("clip_enabled", &HealthInfo::clipEnabled),
                        json::field("desktop_dir", &HealthInfo::desktopDir),
                        json::field("downloads_dir", &HealthInfo::downloads),
                        json::field("documents_dir", &HealthInfo::documents),
                        json::field("recv_dir", &HealthInfo::recvDir),
                        json::field("os", &HealthInfo::os),
                        json::field("arch", &HealthInfo::arch),
                        json::field("screen_w", &HealthInfo::screenW),
                        json::field("screen_h", &HealthInfo::screenH),
                        json::field("apollo_installed", &HealthInfo::apolloInstalled),
                        json::field("timestamp", &HealthInfo::timestamp));
}

struct FileEntry {
    std::string name;
    std::string path;
    bool isDir = false;
    std::int64_t size = 0;
    std::string modTime;
};

constexpr auto recordFields(std::type_identity<FileEntry>) {
    return json::fields(json::field("name", &FileEntry::name),
                        json::field("path", &FileEntry::path),
                        json::field("is_dir", &FileEntry::isDir),
                        json::field("size", &FileEntry::size),
                        json::field("mod_time", &FileEntry::modTime));
}

struct SavedFile {
    std::string name;
    std::string path;
    std::int64_t size = 0;
    std::string sha256;
};

constexpr auto recordFields(std::type_identity<SavedFile>) {
    return json::fields(json::field("name", &SavedFile::name),
                        json::field("path", &SavedFile::path),
                        json::field("size", &SavedFile::size),
                        json::field("sha256", &SavedFile::sha256));
}


json::Value toJSON(const ClipPayload& v);
// The bytes json::encode(toJSON(v)) gives, built without putting the Base64
// text into a JSON document (the data can be tens of megabytes).
std::string encodeClipPayload(std::int64_t seq, std::string_view source, std::string_view kind,
                              std::string_view data, std::string_view sha256);
json::Value toJSON(const SyncEvent& v);
json::Value toJSON(const HealthInfo& v);
json::Value toJSON(const FileEntry& v);
json::Value toJSON(const SavedFile& v);

Status fromJSON(const json::Value& j, ClipPayload& v);
Status fromJSON(const json::Value& j, SyncEvent& v);
Status fromJSON(const json::Value& j, HealthInfo& v);
Status fromJSON(const json::Value& j, FileEntry& v);
Status fromJSON(const json::Value& j, SavedFile& v);

template <class T>
json::Value toJSON(const std::vector<T>& list) {
    json::Value arr = json::Value::array();
    for (const auto& item : list) arr.push_back(toJSON(item));
    return arr;
}

}  // namespace wendaro::proto
