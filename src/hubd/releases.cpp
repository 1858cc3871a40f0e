#include "hubd/releases.h"

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <vector>

#include "core/files.h"
#include "core/hexrand.h"
#include "core/strings.h"
#include "core/timefmt.h"
#include "hubd/api.h"
#include "hubd/release_key.h"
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

}  // namespace

std::int64_t PublishedMode(fs::perms perms) {
    const auto bits = static_cast<unsigned>(perms & fs::perms::all);
    return (bits & 0111) != 0 ? bits : 0;
}

std::string FormatUpdatedAt(std::chrono::system_clock::time_point t) {
    std::time_t secs = std::chrono::system_clock::to_time_t(t);
    std::tm tm{};
    gmtime_r(&secs, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buf;
}

StoredReleaseReader::StoredReleaseReader(Store& store, std::string release, std::string path, std::int64_t size)
    : store_(store), release_(std::move(release)), path_(std::move(path)), size_(size) {}

Result<std::size_t> StoredReleaseReader::read(char* buf, std::size_t n) {
    if (pos_ >= size_ || n == 0) return std::size_t{0};
    const std::int64_t chunkEnd = (pos_ / kReleaseChunkBytes + 1) * kReleaseChunkBytes;
    const auto want =
        static_cast<std::size_t>(std::min({static_cast<std::int64_t>(n), chunkEnd - pos_, size_ - pos_}));
    auto got = store_.ReadReleaseFile(release_, path_, pos_, buf, want);
    if (!got) return fail(got.error().wrap("read " + path_));
    if (*got != want) return fail(ErrorKind::io, "read " + path_ + ": the chunk at " + std::to_string(pos_) + " is short");
    pos_ += static_cast<std::int64_t>(want);
    return want;
}

Status StoredReleaseReader::seek(std::int64_t offset) {
    if (offset < 0 || offset > size_) return fail(ErrorKind::invalidInput, "seek outside " + path_);
    pos_ = offset;
    return {};
}

Releases::Releases(Store& store, std::string root, std::string secretFile)
    : store_(store), root_(std::move(root)), secretFile_(std::move(secretFile)) {}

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

Result<std::optional<std::string>> Releases::signingKey() {
    {
        std::lock_guard lk(mu_);
        if (keyPem_) return keyPem_;
    }
    auto pem = LoadReleaseKey(store_, secretFile_);
    if (!pem || !*pem) return pem;
    std::lock_guard lk(mu_);
    keyPem_ = **pem;
    return pem;
}

Result<std::optional<json::Value>> Releases::Manifest() {
    auto current = store_.Current();
    if (!current) return fail(storeFailure(current.error()));
    if (!*current) {
        auto manifest = handLaidManifest();
        if (!manifest) return fail(internalError("发布目录有误: " + manifest.error().message()));
        return manifest;
    }
    auto desktop = publishedManifest(**current);
    if (!desktop) return fail(desktop.error());
    return std::optional<json::Value>(std::move(*desktop));
}

Result<json::Value> Releases::publishedManifest(const CurrentRelease& current) {
    {
        std::lock_guard lk(mu_);
        if (published_ && published_->first == current) return published_->second;
    }
    auto release = store_.Release(current.name);
    if (!release) return fail(storeFailure(release.error()));
    auto desktop = json::parse(release->manifest);
    if (!desktop || !desktop->is_object())
        return fail(internalError("发布目录有误: release " + current.name + ": manifest is not an object"));
    std::lock_guard lk(mu_);
    published_.emplace(current, *desktop);
    return std::move(*desktop);
}

Status Releases::Resign(std::chrono::system_clock::time_point now) {
    auto current = store_.Current();
    if (!current) return fail(current.error());
    if (!*current) return {};
    auto release = store_.Release((*current)->name);
    if (!release) return fail(release.error());
    const std::int64_t nowMs = unixMillis(now);
    if (release->signedMs >= nowMs) return {};  // another hub signed it since
    auto pem = signingKey();
    if (!pem) return fail(pem.error());
    if (!*pem) return {};
    auto desktop = json::parse(release->manifest);
    if (!desktop) return fail(desktop.error().wrap("release " + release->name));
    if (auto st = proto::SignReleaseAt(**pem, *desktop, now); !st) return fail(st.error());
    auto stored = store_.ResignRelease(**current, json::encodeIndent(*desktop), nowMs);
    if (!stored) return fail(stored.error());
    return {};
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
    auto pem = signingKey();
    if (!pem) return fail(pem.error());
    if (*pem)
        if (auto st = proto::SignReleaseAt(**pem, signedDesktop, std::chrono::system_clock::now()); !st)
            return fail(st.error().wrap("release key"));
    return std::optional<json::Value>(std::move(signedDesktop));
}

Result<std::string> Releases::PublicKey() {
    auto key = store_.ReleaseKey();
    if (!key) return fail(storeFailure(key.error()));
    if (!*key) return fail(ErrorKind::notFound, "Hub 未配置发布密钥");
    return (*key)->publicKey;
}

Result<std::string> Releases::handLaidFile(std::string_view folder, std::string_view rel) {
    std::error_code ec;
    fs::path base = fs::canonical(fsPath(joinPath(root_, std::string(folder))), ec);
    if (ec) return fail(ErrorKind::notFound, "文件不存在");
    // Resolving links as well: the file must really lie inside the folder.
    fs::path full = fs::canonical(base / fsPath(std::string(rel)), ec);
    if (ec) return fail(ErrorKind::notFound, "文件不存在");
    auto inside = full.lexically_relative(base);
    if (inside.empty() || *inside.begin() == ".." || !fs::is_regular_file(full, ec))
        return fail(ErrorKind::notFound, "文件不存在");
    return utf8Path(full);
}

Result<ReleaseDownload> Releases::Download(std::string_view urlPath) {
    for (const auto& area : kAreas) {
        if (!startsWith(urlPath, area.prefix)) continue;
        std::string rel(urlPath.substr(area.prefix.size()));
        if (!proto::IsCleanRelativePath(rel)) break;
        if (area.folder == "desktop") {
            auto current = store_.Current();
            if (!current) return fail(storeFailure(current.error()));
            if (*current) {
                auto file = store_.ReleaseFile((*current)->name, rel);
                if (!file && file.error().is(ErrorKind::notFound)) break;
                if (!file) return fail(storeFailure(file.error()));
                return ReleaseDownload{.release = (*current)->name,
                                       .path = rel,
                                       .size = file->size,
                                       .modTime = std::chrono::system_clock::time_point(
                                           std::chrono::milliseconds(file->publishedMs))};
            }
        }
        auto file = handLaidFile(area.folder, rel);
        if (!file) return fail(file.error());
        return ReleaseDownload{.file = std::move(*file)};
    }
    return fail(ErrorKind::notFound, "文件不存在");
}

}  // namespace wendaro::hubd
