// The update routes. The updater is not part of this program yet; until it
// is, both answer a JSON failure that the page shows as a notice.
#include "console/routes.h"

namespace wendaro::console {

namespace {

constexpr const char* kNoUpdater = "此版本尚不支持在线更新";

void refuse(net::Request&, net::ResponseWriter& w) { writeError(w, 501, kNoUpdater); }

}  // namespace

void registerUpdateRoutes(net::Router& router) {
    router.handle("/ui/update/check", onlyGET(refuse));
    router.handle("/ui/update/apply", onlyPOST(refuse));
}

}  // namespace wendaro::console
