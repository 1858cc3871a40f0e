#include "hubd/releases.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <filesystem>
#include <vector>

#include "core/files.h"
#include "core/hexrand.h"
#include "core/strings.h"
#include "hubd/api.h"
#include "proto/release.h"

namespace wendaro::hubd {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMetaLimit = 1 << 20;
constexpr std::size_t kHashBuffer = 1 << 20;

struct Area {
    std::string_view prefix;
    std::string_view folder;
};
constexpr Area kAreas[] = {{proto::kReleaseFilesPrefix, "desktop"}, {proto::kReleasePackagesPrefix, "packages"}};

std::int64_t mtimeNs(const fs::file_time_type& t) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// A small file, refused unread when it is larger than limit.
Result<std::string> readBounded(const std::string& path, std::size_t limit) {
    std::error_code ec;
    auto size = fs::file_size(fsPath(path), ec);
    if (ec) return fail(pathError("stat", path, ec));
    if (size > limit) return fail(ErrorKind::invalidInput, path + ": too large");
    return readFile(path);
}

// The release key file, which is small.
constexpr std::size_t kKeyLimit = 64 << 10;

}  // namespace

std::int64_t PublishedMode(fs::perms perms) {
    const auto bits = static_cast<unsigned>(perms & fs::perms::all);
    return (bits & 0111) != 0 ? bits : 0;
}

Result<std::optional<std::string>> ReadReleaseKey(const std::string& keyFile) {
    std::error_code ec;
    if (keyFile.empty() || !fs::exists(fsPath(keyFile), ec)) return std::optional<std::string>();
    auto pem = readBounded(keyFile, kKeyLimit);
    if (!pem) return fail(pem.error());
    return std::optional<std::string>(std::move(*pem));
}

std::string CurrentReleaseFile(const std::string& root) { return joinPath(root, "current.json"); }
std::string PublishedDir(const std::string& root) { return joinPath(root, "published"); }

bool ValidReleaseName(std::string_view name) {
    return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
    });
}

Result<std::optional<std::string>> CurrentRelease(const std::string& root) {
    std::string path = CurrentReleaseFile(root);
    std::error_code ec;
    if (!fs::exists(fsPath(path), ec)) return std::optional<std::string>();
    auto text = readBounded(path, kMetaLimit);
    if (!text) return fail(text.error());
    auto doc = json::parse(*text);
    if (!doc) return fail(doc.error().wrap(path));
    std::string name;
    if (auto st = json::Reader(*doc)("release", name).status(); !st) return fail(st.error().wrap(path));
    if (!ValidReleaseName(name)) return fail(ErrorKind::invalidInput, path + ": invalid release name");
    return std::optional<std::string>(name);
}

std::string FormatUpdatedAt(std::chrono::system_clock::time_point t) {
    std::time_t secs = std::chrono::system_clock::to_time_t(t);
    std::tm tm{};
    gmtime_r(&secs, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buf;
}

Releases::Releases(std::string root, std::string keyFile)
    : root_(std::move(root)), keyFile_(std::move(keyFile)) {}

Result<std::string> Releases::sha256Of(const std::string& path, std::int64_t size, std::int64_t mtime) {
    {
        std::lock_guard lk(mu_);
        if (auto it = hashes_.find(path); it != hashes_.end() && it->second.size == size && it->second.mtimeNs == mtime)
            return it->second.sha256;
    }
    auto in = InFile::open(path);
    if (!in) return fail(in.error());
    Sha256 h;
    std::vector<char> buf(kHashBuffer);
    for (;;) {
        auto n = in->read(buf.data(), buf.size());
        if (!n) return fail(n.error());
        if (*n == 0) break;
        h.update(buf.data(), *n);
    }
    std::string digest = h.hexDigest();
    std::lock_guard lk(mu_);
    hashes_[path] = Hashed{size, mtime, digest};
    return digest;
}

Result<std::optional<json::Value>> Releases::Manifest() {
    auto manifest = currentManifest();
    if (!manifest) return fail(internalError("发布目录有误: " + manifest.error().message()));
    return manifest;
}

Result<std::optional<json::Value>> Releases::currentManifest() {
    auto current = CurrentRelease(root_);
    if (!current) return fail(current.error());
    if (!*current) return handLaidManifest();
    auto desktop = publishedDesktop(**current);
    if (!desktop) return fail(desktop.error());
    return std::optional<json::Value>(std::move(*desktop));
}

std::string Releases::publishedManifestFile(const std::string& name) const {
    return joinPath(joinPath(PublishedDir(root_), name), "desktop.json");
}

Result<json::Value> Releases::publishedDesktop(const std::string& name) {
    const std::string path = publishedManifestFile(name);
    // A new signature replaces the file, so a new inode tells it apart even
    // within the file system's time stamp granularity.
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return fail(pathError("stat", path, errno));
    const std::int64_t mtime = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    {
        std::lock_guard lk(mu_);
        if (published_ && published_->path == path && published_->inode == st.st_ino &&
            published_->size == st.st_size && published_->mtimeNs == mtime)
            return published_->desktop;
    }
    auto text = readBounded(path, proto::kManifestLimit);
    if (!text) return fail(text.error());
    auto desktop = json::parse(*text);
    if (!desktop) return fail(desktop.error().wrap(path));
    if (!desktop->is_object()) return fail(ErrorKind::invalidInput, path + ": not an object");
    std::lock_guard lk(mu_);
    published_ = PublishedManifest{path, static_cast<std::uint64_t>(st.st_ino), st.st_size, mtime, *desktop};
    return std::move(*desktop);
}

Status Releases::Resign(std::chrono::system_clock::time_point now) {
    auto pem = ReadReleaseKey(keyFile_);
    if (!pem) return fail(pem.error());
    if (!*pem) return {};
    auto current = CurrentRelease(root_);
    if (!current) return fail(current.error());
    if (!*current) return {};
    auto desktop = publishedDesktop(**current);
    if (!desktop) return fail(desktop.error());
    if (auto st = proto::SignReleaseAt(**pem, *desktop, now); !st) return fail(st.error().wrap(keyFile_));
    auto suffix = randomBytes(6);
    if (!suffix) return fail(suffix.error());
    const std::string path = publishedManifestFile(**current);
    return writeFileAtomic(path, path + ".tmp-" + hexEncode(*suffix), json::encodeIndent(*desktop), false);
}

Result<std::string> Releases::desktopFolder() {
    auto current = CurrentRelease(root_);
    if (!current) return fail(current.error());
    if (!*current) return joinPath(root_, "desktop");
    return joinPath(joinPath(PublishedDir(root_), **current), "desktop");
}

Result<std::optional<json::Value>> Releases::handLaidManifest() {
    std::string metaPath = joinPath(root_, "desktop.json");
    std::error_code ec;
    if (!fs::exists(fsPath(metaPath), ec)) return std::nullopt;
    auto text = readBounded(metaPath, kMetaLimit);
    if (!text) return fail(text.error());
    auto meta = json::parse(*text);
    if (!meta) return fail(meta.error().wrap(metaPath));
    std::string version, notes, package;
    std::int64_t build = 0;
    if (auto st = json::Reader(*meta)("version", version)("build", build)("notes", notes)("package", package).status();
        !st)
        return fail(st.error().wrap(metaPath));
    if (trimSpace(version).empty()) return std::nullopt;

    auto newest = fs::last_write_time(fsPath(metaPath), ec);
    proto::ReleaseDesktop desktop;
    desktop.Version = trimSpace(version);
    if (build > 0) desktop.Build = build;

    package = trimSpace(package);
    if (!package.empty()) {
        if (!proto::IsCleanRelativePath(package) || package.find('/') != std::string::npos)
            return fail(ErrorKind::invalidInput, metaPath + ": package must be a file name");
        std::string path = joinPath(joinPath(root_, "packages"), package);
        auto st = fs::symlink_status(fsPath(path), ec);
        if (ec || !fs::is_regular_file(st)) return fail(ErrorKind::notFound, "package missing: " + path);
        auto size = static_cast<std::int64_t>(fs::file_size(fsPath(path), ec));
        auto mtime = fs::last_write_time(fsPath(path), ec);
        auto sha = sha256Of(path, size, mtimeNs(mtime));
        if (!sha) return fail(sha.error());
        newest = std::max(newest, mtime);
        desktop.Filename = package;
        desktop.Size = size;
        desktop.SHA256 = *sha;
        desktop.URL = std::string(proto::kReleasePackagesPrefix) + proto::EscapeReleasePath(package);
    }
    if (!trimSpace(notes).empty()) desktop.Notes = notes;

    // Regular files only: a symbolic link could point anywhere.
    std::vector<std::pair<std::string, fs::path>> files;
    fs::path tree = fsPath(joinPath(root_, "desktop"));
    if (fs::is_directory(tree, ec)) {
        for (auto it = fs::recursive_directory_iterator(tree, ec); !ec && it != fs::recursive_directory_iterator();
             it.increment(ec)) {
            if (!it->is_regular_file(ec) || it->is_symlink(ec)) continue;
            std::string rel = utf8Path(it->path().lexically_relative(tree));
            if (proto::IsPublishablePath(rel)) files.emplace_back(rel, it->path());
        }
        if (ec) return fail(fromErrorCode(ec).wrap("list " + utf8Path(tree)));
    }
    std::sort(files.begin(), files.end());
    for (const auto& [rel, path] : files) {
        auto size = static_cast<std::int64_t>(fs::file_size(path, ec));
        if (ec) return fail(fromErrorCode(ec).wrap(rel));
        auto mtime = fs::last_write_time(path, ec);
        auto sha = sha256Of(utf8Path(path), size, mtimeNs(mtime));
        if (!sha) return fail(sha.error());
        auto perms = fs::status(path, ec).permissions();
        if (ec) return fail(fromErrorCode(ec).wrap(rel));
        newest = std::max(newest, mtime);
        desktop.Files.push_back({.Path = rel,
                                 .Size = size,
                                 .SHA256 = *sha,
                                 .URL = proto::ReleaseFileURL(rel),
                                 .Mode = PublishedMode(perms)});
    }
    desktop.UpdatedAt = FormatUpdatedAt(std::chrono::time_point_cast<std::chrono::system_clock::duration>(
        std::chrono::file_clock::to_sys(newest)));
    json::Value signedDesktop = proto::toJSON(desktop);
    auto pem = ReadReleaseKey(keyFile_);
    if (!pem) return fail(pem.error());
    if (*pem)
        if (auto st = proto::SignReleaseAt(**pem, signedDesktop, std::chrono::system_clock::now()); !st)
            return fail(st.error().wrap(keyFile_));
    return std::optional<json::Value>(std::move(signedDesktop));
}

Result<std::string> Releases::PublicKey() {
    auto pem = ReadReleaseKey(keyFile_);
    if (!pem) return fail(internalError("读取发布密钥失败: " + pem.error().message()));
    if (!*pem) return fail(ErrorKind::notFound, "Hub 未配置发布密钥");
    auto pub = proto::ReleasePublicKey(**pem);
    if (!pub) return fail(internalError("读取发布密钥失败: " + pub.error().message()));
    return pub;
}

Result<std::string> Releases::DownloadFile(std::string_view urlPath) {
    for (const auto& area : kAreas) {
        if (!startsWith(urlPath, area.prefix)) continue;
        std::string_view rel = urlPath.substr(area.prefix.size());
        if (!proto::IsCleanRelativePath(rel)) break;
        auto folder = area.folder == "desktop" ? desktopFolder() : Result<std::string>(joinPath(root_, area.folder));
        if (!folder) break;
        std::error_code ec;
        fs::path base = fs::canonical(fsPath(*folder), ec);
        if (ec) break;
        // Resolving links as well: the file must really lie inside the folder.
        fs::path full = fs::canonical(base / fsPath(rel), ec);
        if (ec) break;
        auto inside = full.lexically_relative(base);
        if (inside.empty() || *inside.begin() == ".." || !fs::is_regular_file(full, ec)) break;
        return utf8Path(full);
    }
    return fail(ErrorKind::notFound, "文件不存在");
}

}  // namespace wendaro::hubd
