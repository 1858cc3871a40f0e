// Installing an update: staging and verifying the files, then the script
// that copies them over the installation once this process has ended.
#include "update/updater.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "core/files.h"
#include "core/hexrand.h"
#include "core/strings.h"
#include "platform/update_script.h"

namespace wendaro::update {

namespace fs = std::filesystem;

std::function<void(int)> processExit = [](int status) { std::_Exit(status); };

namespace {

// Removes the staging folder, with a script written into it that never
// ran, unless the update script took it over.
class StagingCleanup {
public:
    explicit StagingCleanup(std::string dir) : dir_(std::move(dir)) {}
    ~StagingCleanup() {
        if (handedOver_) return;
        std::error_code ignored;
        fs::remove_all(fsPath(dir_), ignored);
    }
    StagingCleanup(const StagingCleanup&) = delete;
    StagingCleanup& operator=(const StagingCleanup&) = delete;
    void handOver() { handedOver_ = true; }

private:
    std::string dir_;
    bool handedOver_ = false;
};

std::int64_t unixNanos() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace

Result<ApplyUpdateResult> Updater::apply(const ContextPtr& ctx) {
    auto checked = check(ctx);
    if (!checked) return fail(checked.error());
    const UpdateCheckResult& c = *checked;
    ApplyUpdateResult r;
    r.Incremental = c.IsIncremental;
    if (!c.HasUpdate || (c.IsIncremental && c.DeltaFiles.empty())) {
        r.Message = "当前已是最新版本，无需更新";
        return r;
    }

    auto root = stagingRoot.empty() ? platform::UpdateStagingRoot(dataDir) : Result<std::string>(stagingRoot);
    if (!root) return fail(root.error().wrap("创建更新临时目录失败"));
    auto stage = platform::MakePrivateDir(*root, kStagingPrefix);
    if (!stage) return fail(stage.error().wrap("创建更新临时目录失败"));
    StagingCleanup cleanup(*stage);

    std::vector<std::string> files;
    if (c.IsIncremental) {
        auto got = downloadDelta(ctx, *stage, c.DeltaFiles);
        if (!got) return fail(got.error());
        r.DownloadedFiles = got->files;
        r.DownloadedBytes = got->bytes;
        for (const auto& f : c.DeltaFiles) files.push_back(f.Path);
    } else {
        if (!c.Latest || trimSpace(c.Latest->URL).empty())
            return fail(ErrorKind::peer, "服务端未提供全量安装包下载地址");
        const proto::ReleaseDesktop& release = *c.Latest;
        const std::string package = joinPath(*stage, kFullPackageName);
        auto got = downloadFile(ctx, releaseURL(release.URL, ""), package, release.Size);
        if (!got) return fail(got.error().wrap("下载全量安装包失败"));
        if (trimSpace(release.SHA256).empty() || !equalFoldASCII(got->sha256, trimSpace(release.SHA256)))
            return fail(ErrorKind::peer,
                        fmt::format("全量安装包校验失败（期望 {}，实际 {}）", release.SHA256, got->sha256));
        auto extracted = extractZip(package, *stage, [this](const std::string& rel, std::int64_t archivedMode) {
            return stagedFileMode(installDir, rel, archivedMode);
        });
        if (!extracted) return fail(extracted.error().wrap("解压安装包失败"));
        std::error_code ignored;
        fs::remove(fsPath(package), ignored);
        r.DownloadedFiles = 1;
        r.DownloadedBytes = got->bytes;
        files = std::move(*extracted);
    }

    const bool powershell = platform::UpdateScriptShell() == platform::ScriptShell::powershell;
    // Beside the staged files: no one else can reach it there, and the
    // script's removal of the staging folder takes it along.
    const std::string scriptPath =
        joinPath(*stage, fmt::format("velkaro_apply_update_{}.{}", unixNanos(), powershell ? "ps1" : "sh"));
    const std::string script =
        powershell ? buildApplyScript(installDir, *stage, findRestartExe(installDir), files)
                   : buildShellApplyScript(installDir, *stage, joinPath(installDir, kProgramFile),
                                           platform::OwnArguments(), platform::CurrentProcessID(), files);
    if (auto st = writeScriptFile(scriptPath, script, powershell); !st)
        return fail(st.error().wrap("写入更新脚本失败"));
    if (auto st = startScript(scriptPath); !st) return fail(st.error().wrap("启动更新脚本失败"));
    cleanup.handOver();
    r.Message = c.IsIncremental ? "已完成增量下载，软件将在数秒内自动重启升级"
                                : "已完成全量下载，软件将在数秒内自动重启升级";
    return r;
}

Result<Updater::Downloaded> Updater::downloadDelta(const ContextPtr& ctx, const std::string& stageDir,
                                                   const std::vector<proto::ReleaseFile>& files) {
    Downloaded total;
    for (const auto& f : files) {
        if (proto::IsProtectedUpdateFile(f.Path)) continue;
        auto dest = safeUpdatePath(stageDir, f.Path);
        if (!dest) return fail(ErrorKind::invalidInput, "更新文件路径不安全: " + quoteGo(f.Path));
        std::error_code ec;
        fs::create_directories(fsPath(*dest).parent_path(), ec);
        if (ec) return fail(pathError("mkdir", utf8Path(fsPath(*dest).parent_path()), ec));
        auto got = downloadFile(ctx, releaseURL(f.URL, f.Path), *dest, f.Size,
                                stagedFileMode(installDir, f.Path, f.Mode));
        if (!got) return fail(got.error().wrap("下载 " + f.Path + " 失败"));
        if (!equalFoldASCII(got->sha256, trimSpace(f.SHA256))) {
            fs::remove(fsPath(*dest), ec);
            return fail(ErrorKind::peer,
                        fmt::format("{} 校验失败（期望 {}，实际 {}）", f.Path, f.SHA256, got->sha256));
        }
        ++total.files;
        total.bytes += got->bytes;
    }
    return total;
}

Result<Updater::Fetched> Updater::downloadFile(const ContextPtr& ctx, const std::string& url,
                                               const std::string& dest, std::int64_t declaredSize, unsigned perms) {
    auto reqCtx = Context::withTimeout(ctx, requestTimeout);
    net::ClientRequest req;
    req.url = url;
    auto resp = client->send(reqCtx, std::move(req));
    if (!resp) return fail(resp.error());
    if (resp->status > 299) return fail(ErrorKind::peer, fmt::format("HTTP {}", resp->status));
    const bool limited = declaredSize > 0;
    const auto overrun = [&] {
        return fail(ErrorKind::peer, fmt::format("文件大小超出清单声明的 {} 字节", declaredSize));
    };
    // A length announced beyond the limit is refused before anything is written.
    if (limited && resp->contentLength > declaredSize) return overrun();

    const std::string part = dest + ".part";
    auto out = OutFile::createNew(part, perms);
    if (!out) return fail(out.error());
    Sha256 sum;
    std::int64_t count = 0;
    std::vector<char> buf(256 << 10);
    Status copied;
    for (;;) {
        auto n = resp->body->read(buf.data(), buf.size());
        if (!n) {
            copied = fail(n.error());
            break;
        }
        if (*n == 0) break;
        if (limited && count + static_cast<std::int64_t>(*n) > declaredSize) {
            copied = overrun();
            break;
        }
        sum.update(buf.data(), *n);
        count += static_cast<std::int64_t>(*n);
        if (auto st = out->write(buf.data(), *n); !st) {
            copied = st;
            break;
        }
    }
    auto closed = out->close();
    std::error_code ignored;
    if (!copied || !closed) {
        fs::remove(fsPath(part), ignored);
        return fail(!copied ? copied.error() : closed.error());
    }
    std::error_code ec;
    fs::rename(fsPath(part), fsPath(dest), ec);
    if (ec) {
        fs::remove(fsPath(part), ignored);
        return fail(pathError("rename", part, ec));
    }
    return Fetched{sum.hexDigest(), count};
}

unsigned stagedFileMode(const std::string& installDir, std::string_view relPath, std::int64_t publishedMode) {
    constexpr unsigned kExecutable = 0755, kPlain = 0644, kOwnerRead = 0400;
    if (relPath == kProgramFile) return kExecutable;
    if (auto installed = safeUpdatePath(installDir, relPath)) {
        std::error_code ec;
        const fs::file_status st = fs::status(fsPath(*installed), ec);
        if (!ec && fs::is_regular_file(st)) return (static_cast<unsigned>(st.permissions()) & 0777) | kOwnerRead;
    }
    return (publishedMode & 0111) != 0 ? kExecutable : kPlain;
}

std::string findRestartExe(const std::string& installDir) {
    const auto isFile = [](const std::string& p) {
        std::error_code ec;
        return fs::is_regular_file(fsPath(p), ec);
    };
    const std::string here = joinPath(installDir, "Velkaro.exe");
    if (isFile(here)) return here;
    const std::string parent = utf8Path(fsPath(cleanFilePath(installDir)).parent_path());
    const std::string above = joinPath(parent.empty() ? "." : parent, "Velkaro.exe");
    if (isFile(above)) return above;
    return joinPath(installDir, "wendaro.exe");
}

Status writeScriptFile(const std::string& path, std::string_view script, bool bom) {
    auto out = OutFile::createNew(path, 0600);
    if (!out) return fail(out.error());
    if (bom)
        if (auto st = out->write("\xEF\xBB\xBF"); !st) return st;
    if (auto st = out->write(script); !st) return st;
    return out->close();
}

ScriptLauncher powershellLauncher(const std::string& scriptPath) {
    return {"powershell.exe",
            {"-NoProfile", "-ExecutionPolicy", "Bypass", "-WindowStyle", "Hidden", "-Command",
             "Start-Process -FilePath 'powershell.exe' -WindowStyle Hidden -ArgumentList "
             "@('-NoProfile','-ExecutionPolicy','Bypass','-File'," +
                 psQuote(scriptPath) + ")"}};
}

ScriptLauncher shellLauncher(const std::string& scriptPath) { return {"/bin/sh", {scriptPath}}; }

Status startDetachedUpdateScript(const std::string& scriptPath) {
    const ScriptLauncher l = platform::UpdateScriptShell() == platform::ScriptShell::powershell
                                 ? powershellLauncher(scriptPath)
                                 : shellLauncher(scriptPath);
    return platform::StartUpdateScript(l.program, l.args);
}

}  // namespace wendaro::update
