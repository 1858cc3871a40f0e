#include "console/pages.h"
#include "console/routes.h"

namespace wendaro::console {

std::optional<std::string_view> pageFile(std::string_view name) {
    for (const auto& file : embeddedPages())
        if (file.name == name) return file.bytes;
    return std::nullopt;
}

namespace {

// Written unchanged with status 200: no caching header, no compression, no
// method check. A file the build did not find is answered like any unknown
// path.
net::Handler servePage(std::string_view name, const char* contentType, bool exactRoot) {
    return [name, contentType, exactRoot](net::Request& req, net::ResponseWriter& w) {
        auto bytes = pageFile(name);
        if (!bytes || (exactRoot && req.path != "/")) {
            net::writeText(w, 404, "404 page not found\n");
            return;
        }
        w.header().set("Content-Type", contentType);
        w.header().set("Content-Length", std::to_string(bytes->size()));
        w.writeHeader(200);
        (void)w.write(*bytes);
    };
}

}  // namespace

void registerPageRoutes(net::Router& router) {
    router.handle("/", servePage("index.html", "text/html; charset=utf-8", true));
    router.handle("/app.css", servePage("app.css", "text/css; charset=utf-8", false));
    router.handle("/app.js", servePage("app.js", "application/javascript; charset=utf-8", false));
}

}  // namespace wendaro::console
