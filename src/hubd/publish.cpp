#include "hubd/publish.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <vector>

#include "core/files.h"
#include "core/hexrand.h"
#include "core/json.h"
#include "core/strings.h"
#include "hubd/releases.h"
#include "platform/posix/file_lock.h"
#include "proto/release.h"

namespace wendaro::hubd {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kCopyBuffer = 1 << 20;

Error refuse(std::string text) { return Error(ErrorKind::invalidInput, std::move(text)); }

// Sorts by time first (UTC to the nanosecond, fixed width), so that names
// compare in publishing order.
std::string newReleaseName() {
    auto now = std::chrono::system_clock::now();
    std::time_t secs = std::chrono::system_clock::to_time_t(now);
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count() % 1000000000;
    std::tm tm{};
    gmtime_r(&secs, &tm);
    char buf[48];
    std::size_t n = std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%S", &tm);
    std::snprintf(buf + n, sizeof buf - n, "%09lldZ", static_cast<long long>(ns));
    return std::string(buf) + "-" + hexEncode(*randomBytes(4));
}

struct Source {
    std::string rel;
    fs::path path;
    fs::perms perms;
};

// Every file to publish, sorted by path; refuses what cannot be published.
Result<std::vector<Source>> listInstallation(const std::string& folder, std::vector<std::string>& warnings) {
    std::error_code ec;
    fs::path root = fsPath(folder);
    if (trimSpace(folder).empty() || !fs::is_directory(root, ec))
        return fail(refuse("not a folder: " + folder));
    std::vector<Source> out;
    std::vector<std::string> leftOut;
    for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        std::string rel = utf8Path(it->path().lexically_relative(root));
        auto st = it->symlink_status(ec);
        if (ec) break;
        if (fs::is_symlink(st)) return fail(refuse("symbolic link in the release: " + rel));
        if (fs::is_directory(st)) continue;
        if (!fs::is_regular_file(st)) return fail(refuse("not a regular file: " + rel));
        if (!proto::IsPublishablePath(rel)) return fail(refuse("path the agents refuse: " + quoteGo(rel)));
        if (proto::IsProtectedUpdateFile(rel)) {
            leftOut.push_back(rel);
            continue;
        }
        out.push_back({rel, it->path(), st.permissions()});
    }
    if (ec) return fail(fromErrorCode(ec).wrap("list " + folder));
    if (out.empty()) return fail(refuse("no file to publish in " + folder));
    std::sort(out.begin(), out.end(), [](const Source& a, const Source& b) { return a.rel < b.rel; });
    std::sort(leftOut.begin(), leftOut.end());
    for (const auto& rel : leftOut) warnings.push_back("left out (updates never replace it): " + rel);
    return out;
}

struct Copied {
    std::int64_t size = 0;
    std::string sha256;
};

// Copies and hashes in one pass, so that the digest is that of the copy.
Result<Copied> copyHashed(const fs::path& from, const std::string& to, std::vector<char>& buf) {
    auto in = InFile::open(utf8Path(from));
    if (!in) return fail(in.error());
    auto out = OutFile::open(to, OutFile::Mode::exclusive);
    if (!out) return fail(out.error());
    Sha256 h;
    Copied c;
    for (;;) {
        auto n = in->read(buf.data(), buf.size());
        if (!n) return fail(n.error());
        if (*n == 0) break;
        h.update(buf.data(), *n);
        if (auto st = out->write(buf.data(), *n); !st) return fail(st.error());
        c.size += static_cast<std::int64_t>(*n);
    }
    if (auto st = out->close(); !st) return fail(st.error());
    c.sha256 = h.hexDigest();
    return c;
}

Status makeDir(const fs::path& dir) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return fail(pathError("mkdir", utf8Path(dir), ec));
    return {};
}

// Every release stages under a shared lock on releases/staging.lock. One that
// gets the lock exclusively knows that no other is staging, so whatever lies
// in staging/ was left by a run that died: it clears that first.
Result<platform::posix::FileLock> lockStaging(const std::string& root, std::vector<std::string>& warnings) {
    using platform::posix::FileLock;
    if (auto st = makeDir(fsPath(root)); !st) return fail(st.error());
    const std::string path = joinPath(root, "staging.lock");
    auto sole = FileLock::tryAcquire(path, FileLock::Mode::exclusive);
    if (!sole) return fail(sole.error());
    if (!*sole) return FileLock::acquire(path, FileLock::Mode::shared);
    const std::string staging = joinPath(root, "staging");
    std::error_code ec;
    fs::remove_all(fsPath(staging), ec);
    if (ec) warnings.push_back("left over from an earlier run: " + pathError("remove", staging, ec).message());
    if (auto st = (*sole)->share(); !st) return fail(st.error());
    return std::move(**sole);
}

// Copies the files into stage/desktop and returns the manifest's file list.
Result<std::vector<proto::ReleaseFile>> copyInstallation(const std::vector<Source>& sources, const fs::path& stage,
                                                         Published& result) {
    fs::path tree = stage / "desktop";
    std::vector<char> buf(kCopyBuffer);
    std::vector<proto::ReleaseFile> list;
    for (const auto& src : sources) {
        fs::path dest = tree / fsPath(src.rel);
        if (auto st = makeDir(dest.parent_path()); !st) return fail(st.error());
        auto copied = copyHashed(src.path, utf8Path(dest), buf);
        if (!copied) return fail(copied.error().wrap("copy " + src.rel));
        list.push_back({.Path = src.rel,
                        .Size = copied->size,
                        .SHA256 = copied->sha256,
                        .URL = proto::ReleaseFileURL(src.rel),
                        .Mode = PublishedMode(src.perms)});
        result.files++;
        result.bytes += copied->size;
    }
    return list;
}

// Agents take only signed releases, so there is none without the key.
Result<std::string> releaseKey(const std::string& dataDir) {
    const std::string keyFile = ReleaseKeyFile(dataDir);
    auto pem = ReadReleaseKey(keyFile);
    if (!pem) return fail(pem.error());
    if (!*pem)
        return fail(ErrorKind::notFound, "no release key (" + keyFile + "): run \"wendaro-hub keygen -data " +
                                             dataDir + "\" first; agents install signed releases only");
    return std::move(**pem);
}

// Removes the releases published before `replaced`; `replaced` itself stays
// for the downloads begun under its manifest.
void removeOlderReleases(const std::string& root, const std::string& current, const std::string& replaced) {
    std::error_code ec;
    for (auto it = fs::directory_iterator(fsPath(PublishedDir(root)), ec); !ec && it != fs::directory_iterator();
         it.increment(ec)) {
        std::string name = utf8Path(it->path().filename());
        if (ValidReleaseName(name) && name != current && name < replaced) {
            std::error_code ignored;
            fs::remove_all(it->path(), ignored);
        }
    }
}

}  // namespace

std::string ReleaseKeyFile(const std::string& dataDir) { return joinPath(dataDir, "release_key.pem"); }

Result<std::string> CreateReleaseKey(const std::string& dataDir) {
    std::string path = ReleaseKeyFile(dataDir);
    auto existing = [&]() -> Error {
        std::string text = "release key already exists, not replaced: " + path;
        if (auto pem = readFile(path))
            if (auto pub = proto::ReleasePublicKey(*pem)) text += " (public key " + *pub + ")";
        return Error(ErrorKind::exists, text);
    };
    std::error_code ec;
    if (fs::exists(fsPath(path), ec)) return fail(existing());
    auto key = proto::GenerateReleaseKey();
    if (!key) return fail(key.error());
    std::string tmp = path + ".tmp-" + hexEncode(*randomBytes(6));
    auto out = OutFile::open(tmp, OutFile::Mode::exclusive, true);
    if (!out) return fail(out.error());
    Status written = out->write(key->privatePem);
    if (Status closed = out->close(); written && !closed) written = closed;
    // A hard link appears whole and, unlike a rename, never replaces a key
    // made meanwhile by another run.
    if (written) fs::create_hard_link(fsPath(tmp), fsPath(path), ec);
    std::error_code ignored;
    fs::remove(fsPath(tmp), ignored);
    if (!written) return fail(written.error());
    if (ec == std::errc::file_exists) return fail(existing());
    if (ec) return fail(pathError("link", path, ec));
    return key->publicKey;
}

bool ValidReleaseVersion(std::string_view version) {
    if (startsWith(version, "v")) version.remove_prefix(1);
    auto parts = split(version, '.');
    if (parts.size() > 3) return false;
    return std::all_of(parts.begin(), parts.end(), [](const std::string& p) {
        return !p.empty() && p.size() <= 9 && std::all_of(p.begin(), p.end(), [](char c) { return c >= '0' && c <= '9'; });
    });
}

Result<Published> PublishRelease(const PublishRequest& req) {
    if (!ValidReleaseVersion(req.version))
        return fail(refuse("version must be dotted numbers (at most three, optional leading v): " + req.version));
    if (req.build <= 0) return fail(refuse("build must be a positive integer"));
    if (!validUTF8(req.notes)) return fail(refuse("notes are not UTF-8 text"));

    auto pem = releaseKey(req.dataDir);
    if (!pem) return fail(pem.error());
    Published result;
    auto sources = listInstallation(req.folder, result.warnings);
    if (!sources) return fail(sources.error());

    std::string root = joinPath(req.dataDir, "releases");
    auto replaced = CurrentRelease(root);
    if (!replaced) return fail(replaced.error());
    auto staging = lockStaging(root, result.warnings);
    if (!staging) return fail(staging.error());
    result.name = newReleaseName();
    fs::path stage = fsPath(joinPath(joinPath(root, "staging"), result.name));
    fs::path published = fsPath(joinPath(PublishedDir(root), result.name));
    auto publish = [&]() -> Status {
        if (auto st = makeDir(stage); !st) return st;
        auto files = copyInstallation(*sources, stage, result);
        if (!files) return fail(files.error());
        proto::ReleaseDesktop release;
        release.Version = req.version;
        release.Build = req.build;
        if (!trimSpace(req.notes).empty()) release.Notes = req.notes;
        release.UpdatedAt = FormatUpdatedAt(std::chrono::system_clock::now());
        release.Files = std::move(*files);
        json::Value desktop = proto::toJSON(release);
        if (auto st = proto::SignReleaseAt(*pem, desktop, std::chrono::system_clock::now()); !st)
            return fail(st.error().wrap(ReleaseKeyFile(req.dataDir)));
        std::string text = json::encodeIndent(desktop);
        if (text.size() > proto::kManifestLimit) return fail(refuse("manifest larger than the agents read"));
        std::string manifest = utf8Path(stage / "desktop.json");
        if (auto st = writeFileAtomic(manifest, manifest + ".tmp", text, false); !st) return st;
        if (auto st = makeDir(published.parent_path()); !st) return st;
        std::error_code ec;
        fs::rename(stage, published, ec);
        if (ec) return fail(pathError("rename", utf8Path(stage), ec));
        fs::remove(stage.parent_path(), ec);  // only when no other release is being staged
        // The switch: from here on readers get the new release.
        json::Value pointer = json::Value::object();
        pointer["release"] = result.name;
        std::string currentFile = CurrentReleaseFile(root);
        return writeFileAtomic(currentFile, currentFile + ".tmp-" + result.name, json::encodeIndent(pointer), false);
    };
    if (auto st = publish(); !st) {
        std::error_code ignored;
        fs::remove_all(stage, ignored);
        fs::remove_all(published, ignored);
        return fail(st.error());
    }
    if (*replaced) removeOlderReleases(root, result.name, **replaced);
    return result;
}

}  // namespace wendaro::hubd
