// The update routes: the release check and the apply, which ends this
// process once the update script has taken over.
#include <chrono>
#include <thread>

#include "console/routes.h"
#include "core/files.h"
#include "core/format.h"
#include "proto/sync.h"
#include "update/updater.h"

namespace wendaro::console {

namespace {

constexpr auto kCheckTimeout = std::chrono::seconds(120);
// The whole download may take long; it goes on when the browser leaves.
constexpr auto kApplyTimeout = std::chrono::seconds(1800);
// Time for the reply to reach the page before the process ends.
constexpr auto kExitDelay = std::chrono::milliseconds(1200);

update::Updater localUpdater(node::Node& node) {
    update::Updater u = update::newLocalUpdater(node.system(), node.hub().hubState().HubURL);
    u.releaseKey = node.settings().Snapshot().hubReleaseKey;
    u.dataDir = node.dataDir();
    u.stateFile = joinPath(u.dataDir, update::kUpdateStateFile);
    u.logger = node.logger() ? node.logger() : defaultLogger();
    return u;
}

void handleCheck(node::Node& node, net::Request& req, net::ResponseWriter& w) {
    update::Updater u = localUpdater(node);
    auto result = u.check(Context::withTimeout(req.ctx, kCheckTimeout));
    if (!result) {
        u.logger->logf("检查更新失败: {}", result.error().message());
        return writeError(w, 502, result.error().message());
    }
    if (!result->HasUpdate)
        u.logger->logf("检查更新: 当前 {} (build {}) 已是最新", result->CurrentVersion, result->CurrentBuild);
    else
        u.logger->logf("检查更新: 当前 {} (build {})，可更新到 {} (build {})，{} 个文件 ({})", result->CurrentVersion,
                       result->CurrentBuild, result->Latest ? result->Latest->Version : "",
                       result->Latest ? result->Latest->Build : 0, result->DeltaCount,
                       formatBytes(result->DeltaBytes));
    proto::WriteJSON(w, 200, toJSON(*result));
}

void handleApply(node::Node& node, net::Request&, net::ResponseWriter& w) {
    update::Updater u = localUpdater(node);
    const auto start = std::chrono::steady_clock::now();
    auto result = u.apply(Context::withTimeout(Context::background(), kApplyTimeout));
    const std::string took = formatElapsed(std::chrono::steady_clock::now() - start);
    if (!result) {
        u.logger->logf("应用更新失败，用时 {}: {}", took, result.error().message());
        return writeError(w, 502, result.error().message());
    }
    u.logger->logf("应用更新: 下载 {} 个文件 ({})，{}，用时 {}", result->DownloadedFiles,
                   formatBytes(result->DownloadedBytes), result->Incremental ? "增量" : "完整包", took);
    proto::WriteJSON(w, 200, toJSON(*result));
    (void)w.flush();
    if (result->DownloadedFiles <= 0) return;
    LoggerPtr logger = node.logger() ? node.logger() : defaultLogger();
    std::thread([logger] {
        std::this_thread::sleep_for(kExitDelay);
        logger->log("更新文件已就绪，wendaro 即将退出以便热替换");
        update::processExit(0);
    }).detach();
}

}  // namespace

void registerUpdateRoutes(net::Router& router, node::Node& node) {
    router.handle("/ui/update/check", "GET", bindNode(node, handleCheck));
    router.handle("/ui/update/apply", "POST", bindNode(node, handleApply));
}

}  // namespace wendaro::console
