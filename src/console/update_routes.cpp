// The update routes: the release check and the apply, which ends this
// process once the update script has taken over.
#include <chrono>
#include <thread>

#include "console/routes.h"
#include "core/files.h"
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
    update::Updater u = update::newLocalUpdater(node.hubState().HubURL);
    u.releaseKey = node.GetSettings().hubReleaseKey;
    u.dataDir = node.dataDir();
    u.stateFile = joinPath(u.dataDir, update::kUpdateStateFile);
    if (node.logger()) u.logger = node.logger();
    return u;
}

void handleCheck(node::Node& node, net::Request& req, net::ResponseWriter& w) {
    update::Updater u = localUpdater(node);
    auto result = u.check(net::Context::withTimeout(req.ctx, kCheckTimeout));
    if (!result) return writeError(w, 502, result.error().message());
    proto::WriteJSON(w, 200, toJSON(*result));
}

void handleApply(node::Node& node, net::Request&, net::ResponseWriter& w) {
    update::Updater u = localUpdater(node);
    auto result = u.apply(net::Context::withTimeout(net::Context::background(), kApplyTimeout));
    if (!result) return writeError(w, 502, result.error().message());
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
    router.handle("/ui/update/check", onlyGET(bindNode(node, handleCheck)));
    router.handle("/ui/update/apply", onlyPOST(bindNode(node, handleApply)));
}

}  // namespace wendaro::console
