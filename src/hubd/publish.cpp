#include "hubd/publish.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <vector>

#include "core/files.h"
#include "core/hexrand.h"
#include "core/json.h"
#include "core/strings.h"
#include "core/timefmt.h"
#include "hubd/clock.h"
#include "hubd/release_key.h"
#include "hubd/releases.h"
#include "proto/release.h"

namespace wendaro::hubd {

namespace fs = std::filesystem;

namespace {

// The older hubs' small files (the key, current.json) are refused unread
// past these.
constexpr std::size_t kKeyFileLimit = 64 << 10;
constexpr std::size_t kPointerLimit = 1 << 20;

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

// Streams a file into the staged release, chunk by chunk, hashing as it
// goes, so that the digest is that of what was stored.
Result<proto::ReleaseFile> stageFile(Store& store, const std::string& release, const std::string& rel,
                                     const fs::path& from, std::string& chunk) {
    auto in = InFile::open(utf8Path(from));
    if (!in) return fail(in.error());
    Sha256 h;
    proto::ReleaseFile file{.Path = rel, .URL = proto::ReleaseFileURL(rel)};
    for (std::int64_t index = 0;; ++index) {
        chunk.resize(static_cast<std::size_t>(kReleaseChunkBytes));
        auto n = in->readFull(chunk.data(), chunk.size());
        if (!n) return fail(n.error());
        if (*n == 0) break;
        chunk.resize(*n);
        h.update(chunk);
        if (auto st = store.AddReleaseChunk(release, rel, index, chunk, UnixMillis()); !st) return fail(st.error());
        file.Size += static_cast<std::int64_t>(*n);
        if (static_cast<std::int64_t>(*n) < kReleaseChunkBytes) break;
    }
    file.SHA256 = h.hexDigest();
    return file;
}

// Agents take only signed releases, so there is none without the key.
Result<std::string> releaseKey(Store& store, const PublishRequest& req) {
    auto pem = LoadReleaseKey(store, req.secretFile);
    if (!pem) return fail(pem.error());
    if (!*pem)
        return fail(ErrorKind::notFound, "no release key in " + req.storeName +
                                             ": run \"wendaro-hub keygen\" on the same store first; agents install "
                                             "signed releases only");
    return std::move(**pem);
}

// Stages a release under a new name, runs fill on it and publishes what it
// lists; a failure anywhere takes the staged release away again.
template <class Fill>
Result<std::string> stageAndSwitch(Store& store, Fill&& fill, bool onlyFirst) {
    const std::string name = newReleaseName();
    if (auto st = store.StageRelease(name, UnixMillis()); !st) return fail(st.error());
    auto publish = [&]() -> Status {
        PublishedRelease release{.name = name, .publishedMs = UnixMillis()};
        std::vector<StoredReleaseFile> files;
        if (auto st = fill(name, release, files); !st) return st;
        auto switched = store.SwitchRelease(release, files, onlyFirst);
        if (!switched) return fail(switched.error());
        return {};
    };
    if (auto st = publish(); !st) {
        (void)store.DropStagedRelease(name);  // else the next release clears it
        return fail(st.error());
    }
    return name;
}

// ------------------------------------------------- the older hubs' files

std::string releaseKeyFile(const std::string& dataDir) { return joinPath(dataDir, "release_key.pem"); }

// A small file, refused unread when it is larger than limit; none when it
// does not exist.
Result<std::optional<std::string>> readSmall(const std::string& path, std::size_t limit) {
    std::error_code ec;
    if (!fs::exists(fsPath(path), ec)) return std::optional<std::string>();
    auto size = fs::file_size(fsPath(path), ec);
    if (ec) return fail(pathError("stat", path, ec));
    if (size > limit) return fail(ErrorKind::invalidInput, path + ": too large");
    auto text = readFile(path);
    if (!text) return fail(text.error());
    return std::optional<std::string>(std::move(*text));
}

bool validReleaseName(std::string_view name) {
    return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
    });
}

// The release an older hub served: releases/current.json named its folder
// under releases/published, which held its manifest as desktop.json and its
// files under desktop/.
Result<std::optional<std::string>> importRelease(Store& store, const std::string& dataDir) {
    const std::string root = joinPath(dataDir, "releases");
    const std::string pointerFile = joinPath(root, "current.json");
    auto pointer = readSmall(pointerFile, kPointerLimit);
    if (!pointer) return fail(pointer.error());
    if (!*pointer) return std::optional<std::string>();
    auto served = store.Current();
    if (!served) return fail(served.error());
    if (*served) return std::optional<std::string>();
    auto doc = json::parse(**pointer);
    if (!doc) return fail(doc.error().wrap(pointerFile));
    std::string old;
    if (auto st = json::Reader(*doc)("release", old).status(); !st) return fail(st.error().wrap(pointerFile));
    if (!validReleaseName(old)) return fail(ErrorKind::invalidInput, pointerFile + ": invalid release name");
    const fs::path folder = fsPath(joinPath(joinPath(root, "published"), old));
    const std::string manifestFile = utf8Path(folder / "desktop.json");
    auto text = readSmall(manifestFile, proto::kManifestLimit);
    if (!text) return fail(text.error());
    if (!*text) return fail(ErrorKind::notFound, manifestFile + ": missing");
    auto desktop = json::parse(**text);
    if (!desktop || !desktop->is_object()) return fail(ErrorKind::invalidInput, manifestFile + ": not an object");
    proto::ReleaseDesktop listed;
    if (auto st = proto::fromJSON(*desktop, listed); !st) return fail(st.error().wrap(manifestFile));
    std::string chunk;
    auto fill = [&](const std::string& name, PublishedRelease& release, std::vector<StoredReleaseFile>& files) -> Status {
        for (const auto& f : listed.Files) {
            if (!proto::IsPublishablePath(f.Path))
                return fail(ErrorKind::invalidInput, manifestFile + ": path the agents refuse: " + quoteGo(f.Path));
            auto stored = stageFile(store, name, f.Path, folder / "desktop" / fsPath(f.Path), chunk);
            if (!stored) return fail(stored.error().wrap("import " + f.Path));
            if (stored->Size != f.Size || stored->SHA256 != f.SHA256)
                return fail(ErrorKind::invalidInput, "import " + f.Path + ": not the file its manifest lists");
            files.push_back({f.Path, f.Size});
        }
        // The manifest as the older hub served it, signature and all.
        release.manifest = std::move(**text);
        release.signedMs = listed.SignedAt;
        return {};
    };
    auto name = stageAndSwitch(store, fill, true);
    // Another hub of the store imported it (or published) meanwhile.
    if (!name && name.error().is(ErrorKind::exists)) return std::optional<std::string>();
    if (!name) return fail(name.error());
    return std::optional<std::string>("imported the release published as " + old + " from " + root +
                                      " into the store; " + pointerFile + " and " +
                                      utf8Path(folder.parent_path()) + " are no longer used");
}

Result<std::optional<std::string>> importKey(Store& store, const std::string& dataDir, const std::string& secretFile) {
    const std::string keyFile = releaseKeyFile(dataDir);
    auto pem = readSmall(keyFile, kKeyFileLimit);
    if (!pem) return fail(pem.error());
    if (!*pem) return std::optional<std::string>();
    auto held = store.ReleaseKey();
    if (!held) return fail(held.error());
    if (*held) return std::optional<std::string>();
    auto stored = StoreReleaseKey(store, **pem, secretFile, UnixMillis());
    OPENSSL_cleanse(pem->value().data(), pem->value().size());
    if (!stored && stored.error().is(ErrorKind::exists)) return std::optional<std::string>();
    if (!stored) return fail(stored.error().wrap("import " + keyFile));
    return std::optional<std::string>("imported the release key " + keyFile + " (public key " + *stored +
                                      ") into the store, sealed with the release secret " + secretFile +
                                      "; the file is no longer used and holds the key in the clear: delete it "
                                      "once the secret is kept safe");
}

}  // namespace

bool ValidReleaseVersion(std::string_view version) {
    if (startsWith(version, "v")) version.remove_prefix(1);
    auto parts = split(version, '.');
    if (parts.size() > 3) return false;
    return std::all_of(parts.begin(), parts.end(), [](const std::string& p) {
        return !p.empty() && p.size() <= 9 && std::all_of(p.begin(), p.end(), [](char c) { return c >= '0' && c <= '9'; });
    });
}

Result<Published> PublishRelease(Store& store, const PublishRequest& req) {
    if (!ValidReleaseVersion(req.version))
        return fail(refuse("version must be dotted numbers (at most three, optional leading v): " + req.version));
    if (req.build <= 0) return fail(refuse("build must be a positive integer"));
    if (!validUTF8(req.notes)) return fail(refuse("notes are not UTF-8 text"));

    auto pem = releaseKey(store, req);
    if (!pem) return fail(pem.error());
    Published result;
    auto sources = listInstallation(req.folder, result.warnings);
    if (!sources) return fail(sources.error());

    std::string chunk;
    auto fill = [&](const std::string& name, PublishedRelease& stored, std::vector<StoredReleaseFile>& files) -> Status {
        proto::ReleaseDesktop release;
        release.Version = req.version;
        release.Build = req.build;
        if (!trimSpace(req.notes).empty()) release.Notes = req.notes;
        for (const auto& src : *sources) {
            auto file = stageFile(store, name, src.rel, src.path, chunk);
            if (!file) return fail(file.error().wrap("copy " + src.rel));
            file->Mode = PublishedMode(src.perms);
            files.push_back({file->Path, file->Size});
            result.files++;
            result.bytes += file->Size;
            release.Files.push_back(std::move(*file));
        }
        release.UpdatedAt = FormatUpdatedAt(std::chrono::system_clock::now());
        json::Value desktop = proto::toJSON(release);
        const auto now = std::chrono::system_clock::now();
        if (auto st = proto::SignReleaseAt(*pem, desktop, now); !st) return fail(st.error().wrap("release key"));
        stored.manifest = json::encodeIndent(desktop);
        if (stored.manifest.size() > proto::kManifestLimit) return fail(refuse("manifest larger than the agents read"));
        stored.signedMs = unixMillis(now);
        return {};
    };
    auto name = stageAndSwitch(store, fill, false);
    OPENSSL_cleanse(pem->data(), pem->size());
    if (!name) return fail(name.error());
    result.name = std::move(*name);
    return result;
}

Result<std::vector<std::string>> ImportFileReleases(Store& store, const std::string& dataDir,
                                                    const std::string& secretFile) {
    std::vector<std::string> done;
    auto key = importKey(store, dataDir, secretFile);
    if (!key) return fail(key.error());
    if (*key) done.push_back(std::move(**key));
    auto release = importRelease(store, dataDir);
    if (!release) return fail(release.error());
    if (*release) done.push_back(std::move(**release));
    return done;
}

}  // namespace wendaro::hubd
