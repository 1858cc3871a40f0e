// The peer API: every endpoint the agent serves under /api/, with the method
// it takes and the most of a request body it holds. The node registers its
// routes from this table and the controlling side (the console's forwarding,
// the one-shot mode, the clipboard push, the screen calls) builds its
// requests from it, so that a path is written once.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "net/http.h"

namespace wendaro::proto {

// A body the endpoint streams to files as it arrives, never holding it.
inline constexpr std::size_t kStreamedBody = SIZE_MAX;

struct PeerEndpoint {
    const char* path;
    const char* method;  // the one method it takes; empty: every method
    // The most bytes of a request body it reads into memory: 0 when it reads
    // none, kStreamedBody when it streams the body.
    std::size_t bodyLimit = 0;
};

inline constexpr PeerEndpoint kPeerHealth{"/api/health", "", 0};
inline constexpr PeerEndpoint kPeerUpload{"/api/upload", "POST", kStreamedBody};
inline constexpr PeerEndpoint kPeerFSList{"/api/fs/list", "", 0};
// Any method; HEAD answers the headers only. A folder comes as a ZIP archive
// made while it streams, so of type kFolderArchiveType and without a length;
// a file always comes with its length.
inline constexpr PeerEndpoint kPeerFSDownload{"/api/fs/download", "", 0};
inline constexpr const char* kFolderArchiveType = "application/zip";
// Text up to 8 MiB or a gzipped image of up to 32 MiB, in Base64.
inline constexpr PeerEndpoint kPeerClip{"/api/clip", "POST", 34 << 20};
inline constexpr PeerEndpoint kPeerClipFiles{"/api/clip-files", "POST", kStreamedBody};
inline constexpr PeerEndpoint kPeerExec{"/api/exec", "POST", 1 << 20};
inline constexpr PeerEndpoint kPeerLaunch{"/api/launch", "POST", 1 << 20};
inline constexpr PeerEndpoint kPeerScreenFrame{"/api/screen/frame", "GET", 0};
inline constexpr PeerEndpoint kPeerScreenStream{"/api/screen/stream", "GET", 0};
inline constexpr PeerEndpoint kPeerInput{"/api/input", "POST", 64 << 10};
inline constexpr PeerEndpoint kPeerQuickApps{"/api/quick-apps", "GET", 0};
inline constexpr PeerEndpoint kPeerQuickAppRun{"/api/quick-apps/run", "POST", 64 << 10};

inline constexpr std::array kPeerEndpoints{
    kPeerHealth, kPeerUpload, kPeerFSList, kPeerFSDownload, kPeerClip, kPeerClipFiles, kPeerExec,
    kPeerLaunch, kPeerScreenFrame, kPeerScreenStream, kPeerInput, kPeerQuickApps, kPeerQuickAppRun,
};

// Registers handler for the endpoint's path and method.
void Route(net::Router& router, const PeerEndpoint& endpoint, net::Handler handler);

// Request targets with the query their handlers read.
std::string ListTarget(std::string_view path);                   // fs/list?path=
std::string DownloadTarget(std::string_view path);               // fs/download?path=
std::string UploadTarget(std::string_view dir, bool overwrite);  // upload?dir=[&overwrite=1]

// A download reply that is a folder's archive.
bool IsFolderArchive(const net::ClientResponse& resp);

}  // namespace wendaro::proto
