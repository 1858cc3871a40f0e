#include "node/settings.h"

#include <filesystem>
#include <map>

#include "core/files.h"
#include "core/state_files.h"

namespace wendaro::node {

namespace fs = std::filesystem;

namespace {

json::Value peersJSON(const std::vector<peer::PeerTarget>& peers) {
    json::Value list = json::Value::array();
    for (const auto& p : peers) list.push_back(toJSON(p));
    return list;
}

}  // namespace

json::Value toJSON(const Settings& s) {
    json::Value j = {{"listen", s.listen},
                     {"peer", s.peer},
                     {"local_ui", s.localUI},
                     {"token", s.token},
                     {"recv_dir", s.recvDir},
                     {"auto_file_max_mb", s.autoFileMaxMB},
                     {"clip_enabled", s.clipEnabled}};
    if (!s.peers.empty()) j["peers"] = peersJSON(s.peers);
    json::setIfNotEmpty(j, "active_peer_id", s.activePeerID);
    json::setIfNotEmpty(j, "hub_url", s.hubURL);
    json::setIfNotEmpty(j, "account_user", s.accountUser);
    json::setIfNotEmpty(j, "account_token", s.accountToken);
    json::setIfNotEmpty(j, "device_id", s.deviceID);
    json::setIfNotEmpty(j, "device_name", s.deviceName);
    json::setIfNotEmpty(j, "easytier_bin", s.easyTierBin);
    json::setIfNotEmpty(j, "hub_release_key", s.hubReleaseKey);
    return j;
}

Status fromJSON(const json::Value& j, Settings& s) {
    return json::Reader(j)("listen", s.listen)("peer", s.peer)("local_ui", s.localUI)("token", s.token)(
               "recv_dir", s.recvDir)("auto_file_max_mb", s.autoFileMaxMB)("clip_enabled", s.clipEnabled)(
               "peers", s.peers)("active_peer_id", s.activePeerID)("hub_url", s.hubURL)("account_user",
                                                                                        s.accountUser)(
               "account_token", s.accountToken)("device_id", s.deviceID)("device_name", s.deviceName)(
               "easytier_bin", s.easyTierBin)("hub_release_key", s.hubReleaseKey)
        .status();
}

Result<Settings> loadSettings(const std::string& path) {
    auto text = readFile(path);
    if (!text) return fail(text.error());
    auto value = json::parse(*text);
    if (!value) return fail(value.error());
    if (!value->is_object()) return fail(ErrorKind::invalidInput, "config.json: not a JSON object");
    Settings s;
    if (auto st = fromJSON(*value, s); !st) return fail(st.error());
    return s;
}

Status saveNewSettings(const std::string& path, const Settings& s) {
    std::error_code ignored;
    fs::path dir = fsPath(path).parent_path();
    if (!dir.empty()) {
        // Only a folder made here is closed to others; an existing one (such
        // as /tmp for "-config /tmp/x.json") keeps the mode its owner chose.
        if (fs::create_directories(dir, ignored))
            fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace, ignored);
    }
    return writeFileAtomic(path, path + ".tmp", json::encodeIndent(toJSON(s)), true);
}

namespace {

// A decoded JSON object is a map: its keys are written in ascending byte
// order, at every depth.
json::Value sortedObjects(const json::Value& v) {
    if (v.is_array()) {
        json::Value out = json::Value::array();
        for (const auto& item : v) out.push_back(sortedObjects(item));
        return out;
    }
    if (!v.is_object()) return v;
    std::map<std::string, const json::Value*> keys;
    for (auto it = v.begin(); it != v.end(); ++it) keys.emplace(it.key(), &it.value());
    json::Value out = json::Value::object();
    for (const auto& [key, value] : keys) out[key] = sortedObjects(*value);
    return out;
}

}  // namespace

json::Value mergeSettings(json::Value file, const Settings& current) {
    // The device list keeps its records' field order; everything else read
    // from the file is a map.
    std::map<std::string, json::Value> merged;
    for (auto it = file.begin(); it != file.end(); ++it) merged[it.key()] = sortedObjects(it.value());
    merged["listen"] = current.listen;
    merged["peer"] = current.peer;
    merged["token"] = current.token;
    merged["recv_dir"] = current.recvDir;
    merged["auto_file_max_mb"] = current.autoFileMaxMB;
    merged["clip_enabled"] = current.clipEnabled;
    merged["active_peer_id"] = current.activePeerID;
    merged["peers"] = peersJSON(current.peers);
    merged["hub_url"] = current.hubURL;
    merged["account_user"] = current.accountUser;
    merged["account_token"] = current.accountToken;
    merged["device_id"] = current.deviceID;
    merged["device_name"] = current.deviceName;
    merged["easytier_bin"] = current.easyTierBin;
    if (!current.hubReleaseKey.empty()) {
        auto it = merged.find("hub_release_key");
        if (it == merged.end() || !it->second.is_string() || it->second.get<std::string>().empty())
            merged["hub_release_key"] = current.hubReleaseKey;
    }
    json::Value out = json::Value::object();
    for (auto& [key, value] : merged) out[key] = std::move(value);
    return out;
}

namespace {

// config.json as a key-value object; the raw value keeps foreign keys.
struct RawObject {
    json::Value value = json::Value::object();
};

Status fromJSON(const json::Value& j, RawObject& raw) {
    if (!j.is_object()) return fail(json::typeError("", j, "map[string]interface {}"));
    raw.value = j;
    return {};
}

}  // namespace

Status persistConfig(const std::string& path, const Settings& current) {
    RawObject file;
    if (auto read = readJSONInto(path, file); !read.status) return read.status;
    return writeJSONAtomic(path, mergeSettings(std::move(file.value), current), true);
}

Status SettingsStore::Persist(const Settings& current) const {
    if (configPath_.empty()) return {};
    MutexLock lock(writeMu_);
    return persistConfig(configPath_, current);
}

hub::HubSettings::PeerService HubSettingsAdapter::peerService() const {
    return store_.read([](const Settings& s) { return PeerService{s.listen, s.token}; });
}

std::string HubSettingsAdapter::releaseKey() const {
    return store_.read([](const Settings& s) { return s.hubReleaseKey; });
}

void HubSettingsAdapter::learnReleaseKey(const std::string& key) {
    store_.update([&key](Settings& s) {
        if (s.hubReleaseKey.empty()) s.hubReleaseKey = key;
    });
}

}  // namespace wendaro::node
