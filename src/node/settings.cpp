#include "node/settings.h"

#include <filesystem>
#include <map>

#include "core/files.h"
#include "core/state_files.h"

namespace wendaro::node {

namespace fs = std::filesystem;

json::Value toJSON(const Settings& s) { return json::writeRecord(s); }

Status fromJSON(const json::Value& j, Settings& s) { return json::readRecord(j, s); }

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
    json::mergeRecord(merged, current);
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
