// The settings record and the one place that reads and writes config.json.
//
// Settings is config.json's record: the start-up reader fills it, options
// override parts of it, the node keeps it in a SettingsStore, the device
// directory changes its device fields through that store, and the console
// writes it back with persistConfig's merge, which leaves keys it does not
// own as they are.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "core/mutex.h"
#include "core/record_fields.h"
#include "hub/node_access.h"
#include "peer/peer_target.h"

namespace wendaro::node {

struct Settings {
    std::string listen;   // peer API listen address
    std::string peer;     // single-device address; mirrors the selected device
    std::string localUI;  // console listen address
    std::string token;    // this node's token
    std::string recvDir;  // receive directory at start
    std::int64_t autoFileMaxMB = 0;
    bool clipEnabled = false;
    std::vector<peer::PeerTarget> peers;
    std::string activePeerID;
    std::string hubURL;
    std::string accountUser;
    std::string accountToken;
    std::string deviceID;
    std::string deviceName;
    std::string easyTierBin;
    // The hub's Ed25519 release key (base64): set by hand, or learned at the
    // first login to a hub when none is set; never replaced by the program,
    // and no console request sets it.
    std::string hubReleaseKey;

    bool operator==(const Settings&) const = default;
};

// config.json's keys: the first seven always written, the rest only when
// non-empty. The console's merge leaves "local_ui" as the file has it and
// fills "hub_release_key" only where the file has none.
constexpr auto recordFields(std::type_identity<Settings>) {
    using json::field;
    return json::fields(field("listen", &Settings::listen), field("peer", &Settings::peer),
                        field("local_ui", &Settings::localUI).merged(json::Merge::keep),
                        field("token", &Settings::token), field("recv_dir", &Settings::recvDir),
                        field("auto_file_max_mb", &Settings::autoFileMaxMB),
                        field("clip_enabled", &Settings::clipEnabled),
                        field("peers", &Settings::peers).omitIfEmpty(),
                        field("active_peer_id", &Settings::activePeerID).omitIfEmpty(),
                        field("hub_url", &Settings::hubURL).omitIfEmpty(),
                        field("account_user", &Settings::accountUser).omitIfEmpty(),
                        field("account_token", &Settings::accountToken).omitIfEmpty(),
                        field("device_id", &Settings::deviceID).omitIfEmpty(),
                        field("device_name", &Settings::deviceName).omitIfEmpty(),
                        field("easytier_bin", &Settings::easyTierBin).omitIfEmpty(),
                        field("hub_release_key", &Settings::hubReleaseKey).omitIfEmpty().merged(json::Merge::fillEmpty));
}

json::Value toJSON(const Settings& s);
Status fromJSON(const json::Value& j, Settings& s);

// Reads config.json. A missing, unreadable or invalid file (or one that is
// not a JSON object) is an error; start-up then goes on with an empty record.
Result<Settings> loadSettings(const std::string& path);
// The first-run writer: creates the folder owner-only (a failure there is
// ignored) and writes the record owner-only through "<path>.tmp".
Status saveNewSettings(const std::string& path, const Settings& s);

// The console's write-back merge: `file` (an object, as read from
// config.json) with the fourteen keys the program owns set from `current`
// (all of them, also when empty; "peers" as an array, possibly empty), and
// "hub_release_key" from `current` only where the file holds none (a key
// learned at login; one in the file is never replaced). "local_ui" and
// every key the program does not know stay as found.
json::Value mergeSettings(json::Value file, const Settings& current);
// Read-merge-write of config.json: a missing or blank file counts as an
// empty object; any other read failure, or a file that is not a JSON object,
// is returned and nothing is written. Written owner-only and atomically.
Status persistConfig(const std::string& path, const Settings& current);

// The node's settings, guarded by one reader-writer lock (`peerMu`). The
// device fields and a release key learned at login change through
// update(); every other field keeps its start value. Thread-safe.
class SettingsStore {
public:
    SettingsStore(Settings settings, std::string configPath)
        : settings_(std::move(settings)), configPath_(std::move(configPath)) {}

    // A copy of the record.
    Settings Snapshot() const {
        ReaderLock lock(peerMu_);
        return settings_;
    }
    // Runs fn on the record under the shared lock; fn must not call out.
    template <class F>
    auto read(F&& fn) const {
        ReaderLock lock(peerMu_);
        return fn(static_cast<const Settings&>(settings_));
    }
    // Runs fn on the record under the exclusive lock; fn must not call out.
    template <class F>
    auto update(F&& fn) {
        WriterLock lock(peerMu_);
        return fn(settings_);
    }

    // config.json's path; empty in one-shot mode.
    const std::string& ConfigPath() const { return configPath_; }
    // persistConfig of `current` when there is a configuration path; nothing
    // otherwise. Saves run one at a time.
    Status Persist(const Settings& current) const;

private:
    mutable SharedMutex peerMu_;
    Settings settings_ GUARDED_BY(peerMu_);
    const std::string configPath_;
    mutable Mutex writeMu_;  // serialises saves
};

// The store as the hub client sees it.
class HubSettingsAdapter final : public hub::HubSettings {
public:
    explicit HubSettingsAdapter(SettingsStore& store) : store_(store) {}

    PeerService peerService() const override;
    std::string releaseKey() const override;
    void learnReleaseKey(const std::string& key) override;

private:
    SettingsStore& store_;
};

}  // namespace wendaro::node
