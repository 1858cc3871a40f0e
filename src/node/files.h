// The file endpoints of the peer API: upload into a folder, list a folder or
// the starting places, download a file (with ranges) or a folder as a ZIP.
// Stateless besides what it is given; requests run concurrently.
#pragma once

#include <string>

#include "net/http.h"
#include "peer/event_log.h"
#include "peer/live_settings.h"
#include "platform/system.h"

namespace wendaro::node {

class FileEndpoints {
public:
    // system gives the known folders and the drives.
    FileEndpoints(platform::System& system, peer::EventLog& events, const peer::LiveSettings& live)
        : system_(system), events_(events), live_(live) {}

    void registerRoutes(net::Router& router);

    void handleUpload(net::Request& req, net::ResponseWriter& w);
    void handleFSList(net::Request& req, net::ResponseWriter& w);
    void handleFSDownload(net::Request& req, net::ResponseWriter& w);
    // "recv" (or empty), "desktop", "downloads", "documents" after trimming
    // and lower-casing; anything else is a path, lexically cleaned.
    std::string resolveUploadDir(const std::string& value) const;

private:
    platform::System& system_;
    peer::EventLog& events_;
    const peer::LiveSettings& live_;
};

}  // namespace wendaro::node
