// The self-updater: the release check against the hub, the download of the
// changed files (or of the full package) into a staging folder, and the
// script that installs them once this process has ended.
//
// An Updater is one update attempt; the console makes a new one for every
// request, so nothing is shared between threads but the record of the last
// accepted manifest, which is read and written under a lock. Every network
// call takes the caller's context and is also bounded by requestTimeout.
//
// A manifest is used only when its Ed25519 signature verifies against the
// release key and it was signed recently (within kMaxSignatureAge) and no
// earlier than the last one accepted: neither a hub without the key nor
// anyone between the agent and a plain-HTTP hub can make it run a program
// the key did not sign, nor hold it on an old release. Without a key nothing is checked or
// installed. Files are installed only when their SHA-256 matches the
// manifest and no download grew past a size the manifest declares; a failed
// attempt removes its staging folder and leaves the installation as it was.
// Manifest and archive paths that could lead outside the staging or install
// folder are refused. The staging folder, and the script in it, is a new
// folder with a random name that only this user can enter, inside a folder
// no other user can change (platform::UpdateStagingRoot); staged files are
// created anew, never through anything put in their place. On POSIX systems
// each staged file carries the mode it is to be installed with
// (stagedFileMode).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "core/log.h"
#include "core/context.h"
#include "core/record_fields.h"
#include "net/http.h"
#include "platform/system.h"
#include "proto/release.h"

namespace wendaro::update {

// The reply of "/ui/update/check".
struct UpdateCheckResult {
    bool OK = true;
    std::string CurrentVersion;
    std::int64_t CurrentBuild = 0;
    bool HasUpdate = false;
    bool IsIncremental = false;
    int DeltaCount = 0;
    std::int64_t DeltaBytes = 0;
    std::int64_t TotalBytes = 0;
    std::int64_t SkippedBytes = 0;
    std::vector<proto::ReleaseFile> DeltaFiles;  // always written, [] when empty
    std::optional<proto::ReleaseDesktop> Latest;
    std::string Message;
};

// "latest" and "message" only when set.
constexpr auto recordFields(std::type_identity<UpdateCheckResult>) {
    using R = UpdateCheckResult;
    using json::field;
    return json::fields(field("ok", &R::OK), field("current_version", &R::CurrentVersion),
                        field("current_build", &R::CurrentBuild), field("has_update", &R::HasUpdate),
                        field("is_incremental", &R::IsIncremental), field("delta_count", &R::DeltaCount),
                        field("delta_bytes", &R::DeltaBytes), field("total_bytes", &R::TotalBytes),
                        field("skipped_bytes", &R::SkippedBytes), field("delta_files", &R::DeltaFiles),
                        field("latest", &R::Latest).omitIfEmpty(), field("message", &R::Message).omitIfEmpty());
}
json::Value toJSON(const UpdateCheckResult& r);

// The reply of "/ui/update/apply".
struct ApplyUpdateResult {
    bool OK = true;
    bool Incremental = false;
    int DownloadedFiles = 0;
    std::int64_t DownloadedBytes = 0;
    std::string Message;
};

constexpr auto recordFields(std::type_identity<ApplyUpdateResult>) {
    using R = ApplyUpdateResult;
    using json::field;
    return json::fields(field("ok", &R::OK), field("incremental", &R::Incremental),
                        field("downloaded_files", &R::DownloadedFiles), field("downloaded_bytes", &R::DownloadedBytes),
                        field("message", &R::Message));
}
json::Value toJSON(const ApplyUpdateResult& r);

inline constexpr std::string_view kFullPackageName = ".velkaro-full-update.zip";
inline constexpr std::string_view kStagingPrefix = "VelkaroUpdate";
// In the agent's data folder: the signing time of the last accepted manifest.
inline constexpr std::string_view kUpdateStateFile = "update_state.json";
// A manifest signed longer ago is refused: the hub signs its release again
// every day, so an older one was held back (a frozen or replayed manifest).
inline constexpr std::chrono::hours kMaxSignatureAge{14 * 24};
// A signing time this far ahead of the local clock is still taken (clocks
// differ); one further ahead is refused, since accepting it would make every
// later manifest look older than the last one accepted.
inline constexpr std::chrono::hours kSigningClockSkew{24};

class Updater {
public:
    std::shared_ptr<net::Client> client;
    std::string hubURL;      // trimmed
    std::string installDir;  // the installed program's folder
    std::string version;
    std::int64_t build = 0;
    // The hub's Ed25519 public key (base64); only a manifest signed with it
    // is used, and without it none.
    std::string releaseKey;
    // The agent's data folder, where platform::UpdateStagingRoot looks first.
    std::string dataDir;
    // Where the staging folder goes; empty: platform::UpdateStagingRoot(dataDir).
    std::string stagingRoot;
    // The record of the last accepted manifest's signing time (JSON, owner-only).
    std::string stateFile;
    // Bounds each HTTP exchange, body included.
    std::chrono::seconds requestTimeout{300};
    LoggerPtr logger;
    // Starts the written script; tests record the call instead.
    std::function<Status(const std::string& scriptPath)> startScript;

    // The published release, or nullopt when the hub has none. Errors:
    // "尚未配置 Hub 地址，无法检查更新", the refusal without a release key
    // (before anything is sent), "连接 Hub 检查更新失败: <cause>", a body read
    // error, "解析更新清单失败: <cause>", "检查更新失败: <hub's error or HTTP
    // status>", "更新清单签名校验失败: <cause>", and the refusals of a
    // manifest signed too long ago, too far ahead of the local clock, or
    // earlier than the last accepted one. An accepted manifest's signing time
    // is recorded in stateFile.
    Result<std::optional<proto::ReleaseDesktop>> fetchLatest(const ContextPtr& ctx);
    // Compares the release with the running program and, file by file, with
    // the installed files; fails only when fetchLatest does.
    Result<UpdateCheckResult> check(const ContextPtr& ctx);
    // Stages and verifies what the check found in a new private staging
    // folder, writes the apply script into it and starts it. On every
    // failure the staging folder is gone and nothing outside it was written.
    // OK is always true in the result.
    Result<ApplyUpdateResult> apply(const ContextPtr& ctx);

    struct Downloaded {
        int files = 0;
        std::int64_t bytes = 0;
    };
    // Downloads and verifies each file (protected ones passed over) into
    // stageDir, each with the mode stagedFileMode chooses; the first failure
    // ends it.
    Result<Downloaded> downloadDelta(const ContextPtr& ctx, const std::string& stageDir,
                                     const std::vector<proto::ReleaseFile>& files);

    struct Fetched {
        std::string sha256;  // lower-case hex of the received bytes
        std::int64_t bytes = 0;
    };
    // Streams url into dest + ".part" (created with perms, never through a
    // symbolic link) while hashing, then renames it onto dest. A positive
    // declaredSize is the most the body may hold: a longer one is refused as
    // soon as it shows, before or while it arrives (an absent or 0 size in a
    // manifest limits nothing; the digest decides). The ".part" file is
    // removed on every failure.
    Result<Fetched> downloadFile(const ContextPtr& ctx, const std::string& url, const std::string& dest,
                                 std::int64_t declaredSize = 0, unsigned perms = 0644);

    // The download address of a manifest URL, or of relPath on the hub when
    // the URL is empty.
    std::string releaseURL(std::string_view url, std::string_view relPath) const;
};

// An updater with the given client (a fresh one when null), install folder,
// version and build; it starts scripts with startDetachedUpdateScript. Its
// release key, data folder and state file are the caller's to set.
Updater newUpdater(std::shared_ptr<net::Client> client, std::string_view hubURL, std::string_view installDir,
                   std::string_view version, std::int64_t build);
// newUpdater for this program: no client, the folder of the executable
// system runs and this program's version.
Updater newLocalUpdater(platform::System& system, std::string_view hubURL);
// The folder of the executable system runs; "." when unknown.
std::string defaultInstallDir(platform::System& system);

std::vector<proto::ReleaseFile> validReleaseFiles(const std::vector<proto::ReleaseFile>& files, Logger& logger);

struct Version3 {
    std::int64_t major = 0, minor = 0, patch = 0;
    bool operator==(const Version3&) const = default;
};
Version3 parseVersion(std::string_view text);
bool versionIsNewer(std::string_view latest, std::int64_t latestBuild, std::string_view current,
                    std::int64_t currentBuild);

Result<std::string> hashLocalFile(const std::string& installDir, std::string_view relPath);
// Lower-case hex SHA-256 of the file, read as a stream.
Result<std::string> fileSHA256(const std::string& path);

// base joined with relPath as proto::CleanReleasePath takes it, when the
// result stays inside base.
std::optional<std::string> safeUpdatePath(const std::string& base, std::string_view relPath);
std::string HumanBytes(std::int64_t n);

// The program the Linux apply script starts again, in the install folder.
inline constexpr std::string_view kProgramFile = "wendaro";
// The permission bits a staged file is created with. The apply script's cp
// keeps an installed file's mode when it writes into it, but gives the
// staged file's mode to a file it creates, or recreates because it cannot
// write into it (a program still running, a read-only file). So a staged
// file takes the mode of the installed file it replaces; the program itself
// (kProgramFile) 0755, since the script starts it; a new file 0755 when
// publishedMode has an execute bit, else 0644. Owner read always stays, so
// that the script can copy it. Windows ignores the bits.
unsigned stagedFileMode(const std::string& installDir, std::string_view relPath, std::int64_t publishedMode);

// Chooses the permission bits of an extracted file from its clean name and
// the Unix mode its archive entry carries (0 when it carries none).
using ExtractedMode = std::function<unsigned(const std::string& relPath, std::int64_t archivedMode)>;
// Unpacks every file entry whose name is acceptable into destDir (others
// are passed over), each file created with the mode modeOf chooses and never
// through a symbolic link; returns their names sorted in byte order.
Result<std::vector<std::string>> extractZip(const std::string& archive, const std::string& destDir,
                                            const ExtractedMode& modeOf);

// Velkaro.exe in the install folder or its parent, else wendaro.exe there.
std::string findRestartExe(const std::string& installDir);
// A PowerShell single-quoted literal.
std::string psQuote(std::string_view s);
// The PowerShell apply script (Windows).
std::string buildApplyScript(const std::string& installDir, const std::string& stageDir,
                             const std::string& startExe, const std::vector<std::string>& files);

// A sh single-quoted literal.
std::string shQuote(std::string_view s);
// The same steps as a POSIX sh script (Linux): wait for process pid to end,
// copy, start startExe with args, clean up.
std::string buildShellApplyScript(const std::string& installDir, const std::string& stageDir,
                                  const std::string& startExe, const std::vector<std::string>& args, int pid,
                                  const std::vector<std::string>& files);

// Creates the script file anew (failing when anything stands at its name),
// owner-only, with the UTF-8 byte-order mark first when bom (which
// PowerShell needs to read UTF-8 and sh cannot take).
Status writeScriptFile(const std::string& path, std::string_view script, bool bom = true);

// The program and arguments that start a script file on this OS: the
// two-step hidden PowerShell on Windows, sh on Linux.
struct ScriptLauncher {
    std::string program;
    std::vector<std::string> args;
};
ScriptLauncher powershellLauncher(const std::string& scriptPath);
ScriptLauncher shellLauncher(const std::string& scriptPath);
Status startDetachedUpdateScript(const std::string& scriptPath);

// Ends the process after a staged update; replaceable (tests record the
// call instead). The default exits at once, without an orderly shut-down.
extern std::function<void(int)> processExit;

}  // namespace wendaro::update
