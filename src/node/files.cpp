// The file endpoints of the peer API: upload into a folder, list a folder or
// the starting places, download a file (with ranges) or a folder as a ZIP.
#include <fmt/format.h>

#include <algorithm>
#include <filesystem>

#include "core/files.h"
#include "core/strings.h"
#include "core/timefmt.h"
#include "net/multipart.h"
#include "net/serve_file.h"
#include "net/zip.h"
#include "node/format.h"
#include "node/node.h"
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

proto::FileEntry rootEntry(const std::string& name, const std::string& path) { return {name, path, true, 0, ""}; }

// The file-system roots offered after the known folders.
std::vector<proto::FileEntry> driveRoots() {
    std::vector<proto::FileEntry> roots;
#ifdef _WIN32
    for (char d = 'C'; d <= 'Z'; ++d) {
        std::string root = std::string(1, d) + ":\\";
        std::error_code ec;
        if (fs::exists(fsPath(root), ec)) roots.push_back(rootEntry(root, root));
    }
#else
    roots.push_back(rootEntry("/", "/"));
#endif
    return roots;
}

}  // namespace

std::string Node::resolveUploadDir(const std::string& value) const {
    std::string key = toLowerASCII(trimSpace(value));
    if (key.empty() || key == "recv") return RecvDir();
    auto dirs = knownDirs();
    if (key == "desktop") return dirs.desktop;
    if (key == "downloads") return dirs.downloads;
    if (key == "documents") return dirs.documents;
    return cleanFilePath(value);
}

void Node::handleUpload(net::Request& req, net::ResponseWriter& w) {
    if (req.method != "POST") return proto::WriteJSONError(w, 405, "POST required");
    std::string folder = resolveUploadDir(req.query("dir"));
    bool overwrite = req.query("overwrite") == "1";
    auto reader = net::MultipartReader::create(req.headers.get("Content-Type"), *req.body);
    if (!reader) return proto::WriteJSONError(w, 400, "multipart: " + reader.error().message());

    std::vector<proto::SavedFile> saved;
    std::int64_t total = 0;
    for (;;) {
        auto part = reader->nextPart();
        if (!part) return proto::WriteJSONError(w, 400, "read part: " + part.error().message());
        if (!*part) break;
        if ((*part)->fileName().empty()) continue;
        auto file = proto::StreamToFile(**part, folder, (*part)->fileName(), overwrite);
        if (!file) return proto::WriteJSONError(w, 500, file.error().message());
        total += file->size;
        saved.push_back(std::move(*file));
    }
    if (saved.empty()) return proto::WriteJSONError(w, 400, "no files in upload");
    Guard.AddEvent("upload", "file", fmt::format("收到 {} 个文件 ({}) → {}", saved.size(), formatBytes(total), folder));
    proto::WriteJSON(w, 200, {{"dir", folder}, {"files", proto::toJSON(saved)}, {"ok", true}});
}

void Node::handleFSList(net::Request& req, net::ResponseWriter& w) {
    std::string path = trimSpace(req.query("path"));
    if (path.empty() || path == "__roots__") {
        auto dirs = knownDirs();
        std::vector<proto::FileEntry> entries;
        const std::pair<const char*, std::string> places[] = {{"接收目录 (RemoteFiles)", RecvDir()},
                                                              {"桌面 (Desktop)", dirs.desktop},
                                                              {"下载 (Downloads)", dirs.downloads},
                                                              {"文档 (Documents)", dirs.documents}};
        for (const auto& [name, dir] : places)
            if (isDirectory(dir)) entries.push_back(rootEntry(name, dir));
        for (auto& root : driveRoots()) entries.push_back(std::move(root));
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
        // A link is described by the link itself, as lstat would.
        bool isDir = fs::is_directory(status);
        std::int64_t size = 0;
        if (fs::is_regular_file(status)) {
            auto sz = it->file_size(e);
            if (e) continue;
            size = static_cast<std::int64_t>(sz);
        }
        auto mtime = fs::is_symlink(status) ? fs::file_time_type{} : it->last_write_time(e);
        if (e) continue;
        std::string name = utf8Path(it->path().filename());
        entries.push_back({name, joinPath(dir, name), isDir, size, localDateMinutes(toSystemTime(mtime))});
    }
    std::sort(entries.begin(), entries.end(), [](const proto::FileEntry& a, const proto::FileEntry& b) {
        if (a.isDir != b.isDir) return a.isDir;
        return toLowerASCII(a.name) < toLowerASCII(b.name);
    });
    fs::path p = fsPath(dir);
    fs::path parent = p == p.root_path() ? p : p.parent_path();
    proto::WriteJSON(w, 200, {{"entries", proto::toJSON(entries)},
                              {"ok", true},
                              {"parent", parent.empty() ? std::string(".") : utf8Path(parent)},
                              {"path", dir}});
}

void Node::handleFSDownload(net::Request& req, net::ResponseWriter& w) {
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
        w.header().set("Content-Type", "application/zip");
        w.header().set("Content-Disposition", net::contentDisposition("attachment", base + ".zip"));
        w.writeHeader(200);
        if (req.method == "HEAD") return;
        auto st = net::zipDirectory(path, [&w](std::string_view data) { return w.write(data); }, req.ctx);
        if (st) Guard.AddEvent("download", "dir", "打包发送目录: " + path);
        return;
    }

    auto file = net::SeekableFile::open(path);
    if (!file) return proto::WriteJSONError(w, 500, file.error().message());
    std::int64_t size = static_cast<std::int64_t>(fs::file_size(fsPath(path), ec));
    if (ec) return proto::WriteJSONError(w, 500, pathError("stat", path, ec).message());
    auto mtime = fs::last_write_time(fsPath(path), ec);
    w.header().set("Content-Disposition", net::contentDisposition("attachment", base));
    net::serveContent(req, w, base, ec ? SystemTime{} : toSystemTime(mtime), size, *file);
    Guard.AddEvent("download", "file", fmt::format("发出文件: {} ({})", base, formatBytes(size)));
}

}  // namespace wendaro::node
