// The quick app catalogue: named launch targets kept in quick_apps.json in the
// node's data directory. Memory is the reference once loaded; every change
// rewrites the whole file. Thread-safe.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/json.h"

namespace wendaro::remote {

struct QuickApp {
    std::string id;
    std::string name;
    std::string icon;
    std::string target;
    std::optional<std::vector<std::string>> args;  // absent: written as null
};

json::Value toJSON(const QuickApp& app);
Status fromJSON(const json::Value& v, QuickApp& app);

class QuickAppStore {
public:
    // Loads the catalogue from dataDir (empty: the current directory), seeding
    // it when the file is absent.
    static std::unique_ptr<QuickAppStore> NewQuickAppStore(const std::string& dataDir);

    std::vector<QuickApp> List() const;
    std::optional<QuickApp> Get(const std::string& id) const;
    Result<QuickApp> Save(QuickApp app);
    Status Delete(const std::string& id);

private:
    explicit QuickAppStore(std::string path) : path_(std::move(path)) {}

    mutable std::mutex mu_;
    std::string path_;
    std::vector<QuickApp> apps_;
};

}  // namespace wendaro::remote
