#include "remote/quick_apps.h"

#include <fmt/format.h>

#include <algorithm>

#include "core/files.h"
#include "core/state_files.h"
#include "core/strings.h"
#include "proto/peer_api.h"
#include "proto/sync.h"
#include "remote/launch.h"

namespace wendaro::remote {

namespace {

constexpr const char* kFileName = "quick_apps.json";

json::Value listJSON(const std::vector<QuickApp>& apps) {
    json::Value list = json::Value::array();
    for (const auto& a : apps) list.push_back(toJSON(a));
    return list;
}

}  // namespace

json::Value toJSON(const QuickApp& app) { return json::writeRecord(app); }

Status fromJSON(const json::Value& v, QuickApp& app) { return json::readRecord(v, app); }

Status fromJSON(const json::Value& v, std::vector<QuickApp>& apps) {
    if (v.is_null()) return {};
    if (!v.is_array()) return fail(json::typeError("", v, "[]QuickApp"));
    // Entries decoded before a bad one are kept.
    for (const auto& item : v) {
        QuickApp app;
        if (auto st = fromJSON(item, app); !st) return st;
        apps.push_back(std::move(app));
    }
    return {};
}

std::vector<QuickApp> seededQuickApps() {
    return {
        {"app-desktop", "打开远端桌面", "\U0001F5A5\uFE0F", kDesktopTarget, std::nullopt},
        {"app-explorer", "资源管理器", "\U0001F4C1", "explorer.exe", std::nullopt},
        {"app-taskmgr", "任务管理器", "\u2699\uFE0F", "taskmgr.exe", std::nullopt},
        {"app-cmd", "CMD 命令行", "\u2328\uFE0F", "cmd.exe", std::nullopt},
        {"app-powershell", "PowerShell", "\U0001F4A0", "powershell.exe", std::nullopt},
        {"app-edge", "Edge 浏览器", "\U0001F310", "msedge.exe", std::nullopt},
    };
}

std::unique_ptr<QuickAppStore> QuickAppStore::NewQuickAppStore(const std::string& dataDir, const LoggerPtr& logger) {
    std::unique_ptr<QuickAppStore> store(new QuickAppStore(dataDir.empty() ? kFileName : joinPath(dataDir, kFileName)));
    std::vector<QuickApp> apps;
    auto read = readJSONInto(store->path_, apps);
    if (!read.status) logger->logf("read quick_apps.json: {}", read.status.error().message());
    MutexLock lock(store->mu_);
    if (read.found) {
        store->apps_ = std::move(apps);
        return store;
    }
    store->apps_ = seededQuickApps();
    // A file that exists but could not be read is left alone.
    if (!read.status) return store;
    if (auto st = writeJSONAtomic(store->path_, listJSON(store->apps_)); !st)
        logger->logf("write quick_apps.json: {}", st.error().message());
    return store;
}

std::vector<QuickApp> QuickAppStore::List() const {
    MutexLock lock(mu_);
    return apps_;
}

std::optional<QuickApp> QuickAppStore::Get(const std::string& id) const {
    MutexLock lock(mu_);
    for (const auto& a : apps_)
        if (a.id == id) return a;
    return std::nullopt;
}

SaveOutcome QuickAppStore::Save(QuickApp app) {
    app.id = trimSpace(app.id);
    app.name = trimSpace(app.name);
    app.target = trimSpace(app.target);
    if (app.name.empty()) return {std::move(app), fail("快捷应用名称不能为空")};
    if (app.target.empty()) return {std::move(app), fail("启动目标不能为空")};
    if (!app.args) app.args.emplace();

    MutexLock lock(mu_);
    if (app.id.empty()) app.id = newID("app");
    auto it = std::find_if(apps_.begin(), apps_.end(), [&](const QuickApp& a) { return a.id == app.id; });
    if (it != apps_.end()) *it = app;
    else apps_.push_back(app);
    if (auto st = writeJSONAtomic(path_, listJSON(apps_)); !st)
        return {std::move(app), fail(fmt::format("保存快捷应用失败: {}", st.error().message()))};
    return {std::move(app), {}};
}

Status QuickAppStore::Delete(const std::string& id) {
    MutexLock lock(mu_);
    auto it = std::find_if(apps_.begin(), apps_.end(), [&](const QuickApp& a) { return a.id == id; });
    if (it == apps_.end()) return fail("快捷应用不存在: " + id);
    apps_.erase(it);
    if (auto st = writeJSONAtomic(path_, listJSON(apps_)); !st)
        return fail(fmt::format("删除快捷应用失败: {}", st.error().message()));
    return {};
}

void QuickAppStore::registerRoutes(net::Router& router, platform::System& system, peer::EventLog& events) {
    proto::Route(router, proto::kPeerQuickApps, [this](net::Request&, net::ResponseWriter& w) {
        proto::WriteJSON(w, 200, {{"apps", listJSON(List())}, {"ok", true}});
    });
    proto::Route(router, proto::kPeerQuickAppRun, [this, &system, &events](net::Request& req, net::ResponseWriter& w) {
        handleQuickAppRun(req, w, system, events);
    });
}

void QuickAppStore::handleQuickAppRun(net::Request& req, net::ResponseWriter& w, platform::System& system,
                                      peer::EventLog& events) {
    std::string id;
    if (!proto::ReadJSONBody(req, w, proto::kPeerQuickAppRun,
                             [&](const json::Value& v) { return json::Reader(v)("id", id).status(); }))
        return;

    auto app = Get(trimSpace(id));
    if (!app) return proto::WriteJSONError(w, 404, "快捷应用不存在: " + id);
    auto launched = launchByTarget(system, app->target, app->args.value_or(std::vector<std::string>{}));
    if (!launched) return proto::WriteJSONError(w, 400, launched.error().message());
    events.Report("launch", "quick-app", fmt::format("已启动 {} (pid={})", launched->summary, launched->pid));
    proto::WriteJSON(w, 200, {{"ok", true}, {"pid", launched->pid}, {"summary", launched->summary}});
}

}  // namespace wendaro::remote
