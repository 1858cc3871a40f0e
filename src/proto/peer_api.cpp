#include "proto/peer_api.h"

namespace wendaro::proto {

void Route(net::Router& router, const PeerEndpoint& endpoint, net::Handler handler) {
    router.handle(endpoint.path, endpoint.method, std::move(handler));
}

std::string ListTarget(std::string_view path) {
    return std::string(kPeerFSList.path) + "?path=" + net::queryEscape(path);
}

std::string DownloadTarget(std::string_view path) {
    return std::string(kPeerFSDownload.path) + "?path=" + net::queryEscape(path);
}

std::string UploadTarget(std::string_view dir, bool overwrite) {
    std::string target = std::string(kPeerUpload.path) + "?dir=" + net::queryEscape(dir);
    if (overwrite) target += "&overwrite=1";
    return target;
}

bool IsFolderArchive(const net::ClientResponse& resp) {
    return resp.contentLength < 0 && resp.headers.get("Content-Type") == kFolderArchiveType;
}

}  // namespace wendaro::proto
