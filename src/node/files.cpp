#include "node/files.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>

#include "core/file_info.h"
#include "core/files.h"
#include "core/format.h"
#include "core/strings.h"
#include "core/timefmt.h"
#include "net/multipart.h"
#include "net/serve_file.h"
#include "net/zip.h"
#include "core/format.h"
#include "proto/peer_api.h"
#include "proto/receive.h"
#include "proto/sync.h"

namespace wendaro::node {

namespace fs = std::filesystem;

namespace {

SystemTime toSystemTime(fs::file_time_type t) {
    return std::chrono::time_point_cast<SystemTime::duration>(std::chrono::file_clock::to_sys(t));
}

bool isDirectory(const std::string& path) {
    std::error_code ec;
    return fs::is_directory(fsPath(path), ec);
}

// The size (0 for anything but a regular file) and modification time of a
// listed entry. A symbolic link is followed; a dangling one is described by
// the link itself.
std::optional<FileInfo> entryInfo(const fs::path& p, fs::file_status status, const std::string& path) {
    std::error_code e;
    if (fs::is_symlink(status)) {
        status = fs::status(p, e);
        if (e || !fs::exists(status)) {
            auto own = linkInfo(path);
            return own ? std::optional<FileInfo>(*own) : std::nullopt;
        }
    }
    FileInfo info;
    if (fs::is_regular_file(status)) {
        auto size = fs::file_size(p, e);
        if (e) return std::nullopt;
        info.size = static_cast<std::int64_t>(size);
    }
    auto mtime = fs::last_write_time(p, e);
    if (e) return std::nullopt;
    info.modTime = toSystemTime(mtime);
    return info;
}

proto::FileEntry rootEntry(const std::string& name, const std::string& path) { return {name, path, true, 0, ""}; }

}  // namespace

void FileEndpoints::registerRoutes(net::Router& router) {
    proto::Route(router, proto::kPeerUpload,
                 [this](net::Request& req, net::ResponseWriter& w) { handleUpload(req, w); });
    proto::Route(router, proto::kPeerFSList,
                 [this](net::Request& req, net::ResponseWriter& w) { handleFSList(req, w); });
    proto::Route(router, proto::kPeerFSDownload,
                 [this](net::Request& req, net::ResponseWriter& w) { handleFSDownload(req, w); });
}

std::string FileEndpoints::resolveUploadDir(const std::string& value) const {
    std::string key = toLowerASCII(trimSpace(value));
    if (key.empty() || key == "recv") return live_.RecvDir();
    auto dirs = system_.KnownFolders();
    if (key == "desktop") return dirs.desktop;
    if (key == "downloads") return dirs.downloads;
    if (key == "documents") return dirs.documents;
    return cleanFilePath(value);
}

void FileEndpoints::handleUpload(net::Request& req, net::ResponseWriter& w) {
    const auto start = std::chrono::steady_clock::now();
    std::string folder = resolveUploadDir(req.query("dir"));
    bool overwrite = req.query("overwrite") == "1";
    // Logged here, where a failed upload ends; the name is the part being
    // received when there is one.
    auto refuse = [&](int status, const std::string& name, const std::string& message) {
        events_.logger().logf("接收上传失败{} → {}，用时 {}: {}", name.empty() ? "" : " " + name, folder,
                             formatElapsed(std::chrono::steady_clock::now() - start), message);
        proto::WriteJSONError(w, status, message);
    };
    auto reader = net::MultipartReader::create(req.headers.get("Content-Type"), *req.body);
    if (!reader) return refuse(400, "", "multipart: " + reader.error().message());

    std::vector<proto::SavedFile> saved;
    std::int64_t total = 0;
    for (;;) {
        auto part = reader->nextPart();
        if (!part) return refuse(400, "", "read part: " + part.error().message());
        if (!*part) break;
        if ((*part)->fileName().empty()) continue;
        auto file = proto::StreamToFile(**part, folder, (*part)->fileName(), overwrite);
        if (!file) return refuse(500, (*part)->fileName(), file.error().message());
        total += file->size;
        saved.push_back(std::move(*file));
    }
    if (saved.empty()) return refuse(400, "", "no files in upload");
    std::string names;
    for (const auto& f : saved) names += (names.empty() ? "" : ", ") + f.name;
    events_.logger().logf("收到上传 {} ({}) → {}，用时 {}", names, formatBytes(total), folder,
                         formatElapsed(std::chrono::steady_clock::now() - start));
    events_.AddEvent("upload", "file", fmt::format("收到 {} 个文件 ({}) → {}", saved.size(), formatBytes(total), folder));
    proto::WriteJSON(w, 200, {{"dir", folder}, {"files", proto::toJSON(saved)}, {"ok", true}});
}

void FileEndpoints::handleFSList(net::Request& req, net::ResponseWriter& w) {
    std::string path = trimSpace(req.query("path"));
    if (path.empty() || path == "__roots__") {
        auto dirs = system_.KnownFolders();
        std::vector<proto::FileEntry> entries;
        const std::pair<const char*, std::string> places[] = {{"接收目录 (RemoteFiles)", live_.RecvDir()},
                                                              {"桌面 (Desktop)", dirs.desktop},
                                                              {"下载 (Downloads)", dirs.downloads},
                                                              {"文档 (Documents)", dirs.documents}};
        for (const auto& [name, dir] : places)
            if (isDirectory(dir)) entries.push_back(rootEntry(name, dir));
        for (const auto& root : system_.DriveRoots()) entries.push_back(rootEntry(root, root));
        return proto::WriteJSON(w, 200, {{"entries", proto::toJSON(entries)}, {"ok", true}, {"path", ""}});
    }

    std::string dir = cleanFilePath(path);
    std::error_code ec;
    fs::directory_iterator it(fsPath(dir), ec);
    if (ec) return proto::WriteJSONError(w, 400, pathError("open", dir, ec).message());
    std::vector<proto::FileEntry> entries;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        std::error_code e;
        auto status = it->symlink_status(e);
        if (e) continue;
        std::string name = utf8Path(it->path().filename());
        std::string path = joinPath(dir, name);
        auto info = entryInfo(it->path(), status, path);
        if (!info) continue;
        entries.push_back({name, path, fs::is_directory(status), info->size, localDateMinutes(info->modTime)});
    }
    std::sort(entries.begin(), entries.end(), [](const proto::FileEntry& a, const proto::FileEntry& b) {
        if (a.isDir != b.isDir) return a.isDir;
        return toLowerUTF8(a.name) < toLowerUTF8(b.name);
    });
    fs::path p = fsPath(dir);
    fs::path parent = p == p.root_path() ? p : p.parent_path();
    proto::WriteJSON(w, 200, {{"entries", proto::toJSON(entries)},
                              {"ok", true},
                              {"parent", parent.empty() ? std::string(".") : utf8Path(parent)},
                              {"path", dir}});
}

void FileEndpoints::handleFSDownload(net::Request& req, net::ResponseWriter& w) {
    std::string raw = trimSpace(req.query("path"));
    if (raw.empty()) return proto::WriteJSONError(w, 400, "missing path");
    std::string path = cleanFilePath(raw);
    std::error_code ec;
    auto status = fs::status(fsPath(path), ec);
    if (ec || !fs::exists(status))
        return proto::WriteJSONError(
            w, 404, pathError("stat", path, ec ? ec : std::make_error_code(std::errc::no_such_file_or_directory)).message());
    std::string base = utf8Path(fsPath(path).filename());
    if (base.empty()) base = path;

    if (fs::is_directory(status)) {
        w.header().set("Content-Type", proto::kFolderArchiveType);
        w.header().set("Content-Disposition", net::contentDisposition("attachment", base + ".zip"));
        w.writeHeader(200);
        if (req.method == "HEAD") return;
        const auto start = std::chrono::steady_clock::now();
        auto st = net::zipDirectory(path, [&w](std::string_view data) { return w.write(data); }, req.ctx);
        const std::string took = formatElapsed(std::chrono::steady_clock::now() - start);
        if (!st) {
            events_.logger().logf("打包发送目录中断: {}，用时 {}: {}", path, took, st.error().message());
            return;
        }
        events_.logger().logf("打包发送目录: {}，用时 {}", path, took);
        events_.AddEvent("download", "dir", "打包发送目录: " + path);
        return;
    }

    auto file = net::SeekableFile::open(path);
    // A FIFO or a device is refused before it is opened: the caller asked
    // for something that cannot be served, not a failure of this machine.
    if (!file)
        return proto::WriteJSONError(w, file.error().is(ErrorKind::invalidInput) ? 400 : 500, file.error().message());
    std::int64_t size = static_cast<std::int64_t>(fs::file_size(fsPath(path), ec));
    if (ec) return proto::WriteJSONError(w, 500, pathError("stat", path, ec).message());
    auto mtime = fs::last_write_time(fsPath(path), ec);
    w.header().set("Content-Disposition", net::contentDisposition("attachment", base));
    const auto start = std::chrono::steady_clock::now();
    net::serveContent(req, w, base, ec ? SystemTime{} : toSystemTime(mtime), size, *file);
    // A client that went away cancels the request's context.
    events_.logger().logf("{}: {} ({})，用时 {}", req.ctx->done() ? "发送文件中断" : "发出文件", path, formatBytes(size),
                         formatElapsed(std::chrono::steady_clock::now() - start));
    events_.AddEvent("download", "file", fmt::format("发出文件: {} ({})", base, formatBytes(size)));
}

}  // namespace wendaro::node
