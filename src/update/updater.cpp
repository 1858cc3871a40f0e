// The release check: the manifest, version comparison, path acceptance and
// the hashing of installed files.
#include "update/updater.h"

#include <array>
#include <filesystem>
#include <mutex>

#include "core/files.h"
#include "core/hexrand.h"
#include "core/strings.h"
#include "core/timefmt.h"
#include "core/version.h"
#include "proto/hub_api.h"

namespace wendaro::update {

namespace fs = std::filesystem;

// ------------------------------------------------------------ records

json::Value toJSON(const UpdateCheckResult& r) { return json::writeRecord(r); }

json::Value toJSON(const ApplyUpdateResult& r) { return json::writeRecord(r); }

// ------------------------------------------------------------ construction

std::string defaultInstallDir(platform::System& system) {
    std::string exe = system.ExecutablePath();
    if (trimSpace(exe).empty()) return ".";
    std::string dir = utf8Path(fsPath(exe).parent_path());
    return trimSpace(dir).empty() ? "." : dir;
}

Updater newUpdater(std::shared_ptr<net::Client> client, std::string_view hubURL, std::string_view installDir,
                   std::string_view version, std::int64_t build) {
    Updater u;
    u.client = client ? std::move(client) : std::make_shared<net::Client>();
    u.hubURL = trimSpace(hubURL);
    u.installDir = installDir;
    u.version = version;
    u.build = build;
    u.logger = defaultLogger();
    u.startScript = startDetachedUpdateScript;
    return u;
}

Updater newLocalUpdater(platform::System& system, std::string_view hubURL) {
    return newUpdater(nullptr, hubURL, defaultInstallDir(system), AppVersion(), AppBuild());
}

// ------------------------------------------------------------ manifest

namespace {

std::string hubBase(std::string_view hubURL) {
    std::string base = trimSpace(hubURL);
    while (!base.empty() && base.back() == '/') base.pop_back();
    return base;
}

constexpr std::string_view kLastSignedAtKey = "last_signed_at";

// Serialises the read and the write of the state file between attempts.
std::mutex stateMu;

Result<std::int64_t> readLastSignedAt(const std::string& stateFile) {
    auto text = readFile(stateFile);
    if (!text) {
        if (text.error().is(ErrorKind::notFound)) return 0;
        return fail(text.error().wrap("读取更新状态失败"));
    }
    auto value = json::parse(*text);
    if (!value) return fail(value.error().wrap("读取更新状态失败: " + stateFile));
    std::int64_t last = 0;
    if (auto st = json::Reader(*value)(kLastSignedAtKey, last).status(); !st)
        return fail(st.error().wrap("读取更新状态失败: " + stateFile));
    return last;
}

std::string signingTimeText(std::int64_t unixMs) {
    return localDateMinutes(SystemTime(std::chrono::milliseconds(unixMs)));
}

// Takes a signed manifest's signing time: refused when missing, too far
// ahead, too old, or earlier than the last accepted one; else recorded as
// the last accepted one.
Status acceptSigningTime(const std::string& stateFile, std::int64_t signedAt) {
    using std::chrono::milliseconds;
    if (signedAt <= 0) return fail(ErrorKind::peer, "更新清单缺少签名时间，已拒绝");
    const std::int64_t now = unixMillis();
    if (signedAt > now + milliseconds(kSigningClockSkew).count())
        return fail(ErrorKind::peer,
                    fmt::format("更新清单的签名时间 {} 晚于本机时间，请检查系统时间", signingTimeText(signedAt)));
    if (now - signedAt > milliseconds(kMaxSignatureAge).count())
        return fail(ErrorKind::peer, fmt::format("更新清单签名于 {}，已超过 14 天，可能是被截留的旧清单，已拒绝",
                                                 signingTimeText(signedAt)));
    std::lock_guard lock(stateMu);
    auto last = readLastSignedAt(stateFile);
    if (!last) return fail(last.error());
    if (signedAt < *last)
        return fail(ErrorKind::peer, fmt::format("更新清单签名于 {}，早于已接受过的 {}，可能是重放的旧清单，已拒绝",
                                                 signingTimeText(signedAt), signingTimeText(*last)));
    if (signedAt == *last) return {};
    const json::Value state = {{std::string(kLastSignedAtKey), signedAt}};
    if (auto st = writeFileAtomic(stateFile, stateFile + ".tmp", json::encodeIndent(state), true); !st)
        return fail(st.error().wrap("记录更新状态失败"));
    return {};
}

}  // namespace

Result<std::optional<proto::ReleaseDesktop>> Updater::fetchLatest(const ContextPtr& ctx) {
    const std::string base = hubBase(hubURL);
    if (base.empty()) return fail(ErrorKind::invalidInput, "尚未配置 Hub 地址，无法检查更新");
    if (trimSpace(releaseKey).empty())
        return fail(ErrorKind::permission,
                    "未配置发布公钥，无法验证更新：请登录账号中心，或在 config.json 中设置 hub_release_key");
    net::ClientRequest req;
    req.url = base + proto::kHubLatestRelease.path;
    req.headers.set("Cache-Control", "no-cache");
    auto reqCtx = Context::withTimeout(ctx, requestTimeout);
    auto resp = client->send(reqCtx, std::move(req));
    if (!resp) return fail(resp.error().wrap("连接 Hub 检查更新失败"));
    auto text = resp->body->readUpTo(proto::kManifestLimit);
    if (!text) return fail(text.error());

    if (resp->status >= 300) {
        return fail(ErrorKind::peer, "检查更新失败: " + proto::HubRefusalText(resp->status, *text));
    }
    auto value = json::parse(*text);
    if (!value) return fail(Error(ErrorKind::peer, value.error().message()).wrap("解析更新清单失败"));
    proto::LatestRelease latest;
    if (auto st = fromJSON(*value, latest); !st)
        return fail(Error(ErrorKind::peer, st.error().message()).wrap("解析更新清单失败"));
    if (latest.desktop.is_null()) return std::optional<proto::ReleaseDesktop>{};
    // The signature covers the object as published, so it is checked before
    // anything is read from it.
    if (auto st = proto::VerifyRelease(trimSpace(releaseKey), latest.desktop); !st)
        return fail(ErrorKind::peer, "更新清单签名校验失败: " + st.error().message());
    proto::ReleaseDesktop release;
    if (auto st = fromJSON(latest.desktop, release); !st)
        return fail(Error(ErrorKind::peer, st.error().message()).wrap("解析更新清单失败"));
    if (auto st = acceptSigningTime(stateFile, release.SignedAt); !st) return fail(st.error());
    return std::optional<proto::ReleaseDesktop>{std::move(release)};
}

// ------------------------------------------------------------ check

Result<UpdateCheckResult> Updater::check(const ContextPtr& ctx) {
    UpdateCheckResult r;
    r.CurrentVersion = version;
    r.CurrentBuild = build;
    auto latest = fetchLatest(ctx);
    if (!latest) return fail(latest.error());
    if (!*latest) {
        r.Message = "服务端暂未发布桌面版更新";
        return r;
    }
    const proto::ReleaseDesktop& release = **latest;
    r.Latest = release;
    r.HasUpdate = versionIsNewer(release.Version, release.Build, version, build);

    const auto files = validReleaseFiles(release.Files, *logger);
    if (files.empty()) {
        r.TotalBytes = release.Size;
        if (r.HasUpdate) {
            r.DeltaBytes = release.Size;
            r.Message = "服务端未提供逐文件清单，将下载全量安装包更新";
        } else {
            r.SkippedBytes = release.Size;
            r.Message = "当前已是最新版本";
        }
        return r;
    }

    r.IsIncremental = true;
    for (const auto& f : files) r.TotalBytes += f.Size;
    if (!r.HasUpdate) {
        r.SkippedBytes = r.TotalBytes;
        r.Message = "当前已是最新版本";
        return r;
    }
    for (const auto& f : files) {
        if (proto::IsProtectedUpdateFile(f.Path)) {
            r.SkippedBytes += f.Size;
            continue;
        }
        std::string local = hashLocalFile(installDir, f.Path).value_or("");
        if (!local.empty() && equalFoldASCII(local, f.SHA256)) {
            r.SkippedBytes += f.Size;
            continue;
        }
        proto::ReleaseFile changed = f;
        changed.LocalSHA256 = local;
        r.DeltaFiles.push_back(std::move(changed));
        r.DeltaBytes += f.Size;
    }
    r.DeltaCount = static_cast<int>(r.DeltaFiles.size());
    r.Message = r.DeltaFiles.empty()
                    ? "文件校验一致，无需下载"
                    : fmt::format("增量更新：仅需下载 {} 个改动文件，共 {}（已跳过 {} 未变组件）", r.DeltaCount,
                                  HumanBytes(r.DeltaBytes), HumanBytes(r.SkippedBytes));
    return r;
}

std::vector<proto::ReleaseFile> validReleaseFiles(const std::vector<proto::ReleaseFile>& files, Logger& logger) {
    std::vector<proto::ReleaseFile> out;
    for (const auto& f : files) {
        auto clean = proto::CleanReleasePath(f.Path);
        if (!clean) {
            logger.log("更新清单中的路径不安全，已忽略: " + quoteGo(f.Path));
            continue;
        }
        if (trimSpace(f.SHA256).empty()) {
            logger.log("更新清单中的文件缺少 SHA-256，已忽略: " + quoteGo(*clean));
            continue;
        }
        proto::ReleaseFile kept = f;
        kept.Path = *clean;
        if (kept.Size < 0) kept.Size = 0;
        out.push_back(std::move(kept));
    }
    return out;
}

// ------------------------------------------------------------ versions

namespace {

std::optional<std::int64_t> parseInt(std::string_view s) {
    if (s.empty()) return std::nullopt;
    std::size_t i = 0;
    bool negative = false;
    if (s[0] == '+' || s[0] == '-') {
        negative = s[0] == '-';
        i = 1;
    }
    if (i == s.size()) return std::nullopt;
    std::int64_t v = 0;
    for (; i < s.size(); ++i) {
        if (s[i] < '0' || s[i] > '9') return std::nullopt;
        if (v > (INT64_MAX - (s[i] - '0')) / 10) return std::nullopt;
        v = v * 10 + (s[i] - '0');
    }
    return negative ? -v : v;
}

}  // namespace

Version3 parseVersion(std::string_view text) {
    std::string v = trimSpace(text);
    if (startsWith(v, "v")) v.erase(0, 1);
    v = trimSpace(v);
    std::array<std::int64_t, 3> parts{};
    auto fields = split(v, '.');
    for (std::size_t i = 0; i < fields.size() && i < parts.size(); ++i) {
        auto n = parseInt(trimSpace(fields[i]));
        if (!n) break;
        parts[i] = *n;
    }
    return {parts[0], parts[1], parts[2]};
}

bool versionIsNewer(std::string_view latest, std::int64_t latestBuild, std::string_view current,
                    std::int64_t currentBuild) {
    const Version3 a = parseVersion(latest), b = parseVersion(current);
    if (a.major != b.major) return a.major > b.major;
    if (a.minor != b.minor) return a.minor > b.minor;
    if (a.patch != b.patch) return a.patch > b.patch;
    return latestBuild > 0 && latestBuild > currentBuild;
}

// ------------------------------------------------------------ paths and files

Result<std::string> fileSHA256(const std::string& path) {
    auto file = InFile::open(path);
    if (!file) return fail(file.error());
    Sha256 sum;
    std::vector<char> buf(256 << 10);
    for (;;) {
        auto n = file->read(buf.data(), buf.size());
        if (!n) return fail(n.error());
        if (*n == 0) break;
        sum.update(buf.data(), *n);
    }
    return sum.hexDigest();
}

Result<std::string> hashLocalFile(const std::string& installDir, std::string_view relPath) {
    auto full = safeUpdatePath(installDir, relPath);
    if (!full) return fail(ErrorKind::invalidInput, "非法路径");
    return fileSHA256(*full);
}

std::optional<std::string> safeUpdatePath(const std::string& base, std::string_view relPath) {
    auto clean = proto::CleanReleasePath(relPath);
    if (!clean) return std::nullopt;
    std::error_code ec;
    const fs::path absBase = fs::absolute(fsPath(base), ec);
    if (ec) return std::nullopt;
    const fs::path full = absBase / fsPath(*clean).make_preferred();
    const fs::path rel = full.lexically_normal().lexically_relative(absBase.lexically_normal());
    if (rel.empty()) return std::nullopt;
    const std::string relText = utf8Path(rel);
    const std::string upSep = std::string("..") + static_cast<char>(fs::path::preferred_separator);
    if (relText == ".." || startsWith(relText, upSep)) return std::nullopt;
    return utf8Path(full);
}

std::string Updater::releaseURL(std::string_view url, std::string_view relPath) const {
    std::string u = trimSpace(url);
    if (u.empty() && !relPath.empty()) u = proto::ReleaseFileURL(relPath);
    if (startsWith(u, "http://") || startsWith(u, "https://")) return u;
    const std::string base = hubBase(hubURL);
    return startsWith(u, "/") ? base + u : base + "/" + u;
}

std::string HumanBytes(std::int64_t n) {
    if (n < 1) return "0 B";
    if (n < 1024) return fmt::format("{} B", n);
    static constexpr std::string_view kUnits = "KMGTP";
    double value = static_cast<double>(n) / 1024;
    std::size_t unit = 0;
    while (value >= 1024 && unit + 1 < kUnits.size()) {
        value /= 1024;
        ++unit;
    }
    return fmt::format("{:.1f} {}B", value, kUnits[unit]);
}

}  // namespace wendaro::update
