// The quick app catalogue: named launch targets kept in quick_apps.json in the
// node's data directory, and its two peer API endpoints. Memory is the
// reference once loaded; every change rewrites the whole file. Thread-safe.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "core/log.h"
#include "core/mutex.h"
#include "core/record_fields.h"
#include "net/http.h"
#include "peer/event_log.h"
#include "platform/system.h"

namespace wendaro::remote {

struct QuickApp {
    std::string id;
    std::string name;
    std::string icon;
    std::string target;
    std::optional<std::vector<std::string>> args;  // absent: written as null

    bool operator==(const QuickApp&) const = default;
};

constexpr auto recordFields(std::type_identity<QuickApp>) {
    using json::field;
    return json::fields(field("id", &QuickApp::id), field("name", &QuickApp::name), field("icon", &QuickApp::icon),
                        field("target", &QuickApp::target), field("args", &QuickApp::args));
}

json::Value toJSON(const QuickApp& app);
Status fromJSON(const json::Value& v, QuickApp& app);
Status fromJSON(const json::Value& v, std::vector<QuickApp>& apps);

// The catalogue a new node starts with.
std::vector<QuickApp> seededQuickApps();

// What Save stored, and whether the file could be written. A failed write
// still leaves the change in memory, so the stored entry comes back with the
// error; a refused entry (blank name or target) comes back as given.
struct SaveOutcome {
    QuickApp app;
    Status status;
};

class QuickAppStore {
public:
    // Loads the catalogue from dataDir (empty: the current directory), seeding
    // it when the file is absent. Read and write problems are logged on
    // logger; the store is returned in every case.
    static std::unique_ptr<QuickAppStore> NewQuickAppStore(const std::string& dataDir, const LoggerPtr& logger);

    // Copies, in display order.
    std::vector<QuickApp> List() const;
    // The first entry whose id equals id exactly.
    std::optional<QuickApp> Get(const std::string& id) const;
    // Trims id, name and target; an empty id gets a new one ("app-..."); an
    // existing id is replaced in place, a new one appended.
    SaveOutcome Save(QuickApp app);
    Status Delete(const std::string& id);
    const std::string& path() const { return path_; }

    // /api/quick-apps (the list) and /api/quick-apps/run (launch one on
    // system, recorded in the event log).
    void registerRoutes(net::Router& router, platform::System& system, peer::EventLog& events);

private:
    explicit QuickAppStore(std::string path) : path_(std::move(path)) {}
    void handleQuickAppRun(net::Request& req, net::ResponseWriter& w, platform::System& system,
                           peer::EventLog& events);

    mutable Mutex mu_;
    std::string path_;
    std::vector<QuickApp> apps_ GUARDED_BY(mu_);
};

}  // namespace wendaro::remote
