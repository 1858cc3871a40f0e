// The updater's pure rules: versions, sizes, paths, addresses and the two
// apply scripts' texts.
#include <gtest/gtest.h>

#include "core/strings.h"
#include "update/updater.h"

namespace wendaro::update {
namespace {

TEST(UpdateVersion, ParseVersion) {
    struct Case {
        const char* text;
        Version3 want;
    } cases[] = {
        {"1.0.1", {1, 0, 1}},   {"v1.2", {1, 2, 0}},        {" v 3.4.5 ", {3, 4, 5}}, {"1.x.5", {1, 0, 0}},
        {"2.0.1-beta", {2, 0, 0}}, {"1. 2 .3", {1, 2, 3}}, {"", {0, 0, 0}},         {"V1.2", {0, 0, 0}},
        {"1.2.3.4", {1, 2, 3}}, {"10.20.30", {10, 20, 30}},
    };
    for (const auto& c : cases) EXPECT_EQ(parseVersion(c.text), c.want) << c.text;
}

TEST(UpdateVersion, VersionIsNewer) {
    struct Case {
        const char* latest;
        std::int64_t latestBuild;
        const char* current;
        std::int64_t currentBuild;
        bool newer;
    } cases[] = {
        {"1.0.1", 3, "1.0.1", 2, true},   // same version, later build
        {"1.0.1", 0, "1.0.1", 2, false},  // no build published
        {"v1.1", 0, "1.0.1", 2, true},    // minor wins, build ignored
        {"1.0.0", 99, "1.0.1", 2, false}, // lower version, whatever the build
        {"1.0.1", 2, "1.0.1", 2, false},  // equal
        {"1.0.1", 1, "1.0.1", 2, false},  // earlier build
        {"2.0.0", 0, "1.9.9", 9, true},   // major
        {"1.0.2", 3, "1.0.1", 2, true},   // patch
        {"0.9.9", 100, "1.0.1", 2, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(versionIsNewer(c.latest, c.latestBuild, c.current, c.currentBuild), c.newer)
            << c.latest << " b" << c.latestBuild << " vs " << c.current << " b" << c.currentBuild;
}

TEST(UpdateSizes, HumanBytes) {
    struct Case {
        std::int64_t n;
        const char* text;
    } cases[] = {
        {-5, "0 B"},
        {0, "0 B"},
        {1, "1 B"},
        {1023, "1023 B"},
        {1024, "1.0 KB"},
        {1536, "1.5 KB"},
        {1048576, "1.0 MB"},
        {5LL << 30, "5.0 GB"},
        {3LL << 40, "3.0 TB"},
        {2048LL << 50, "2048.0 PB"},  // P is the last unit
    };
    for (const auto& c : cases) EXPECT_EQ(HumanBytes(c.n), c.text) << c.n;
}

TEST(UpdatePaths, SafeUpdatePathStaysInsideTheBase) {
    auto base = std::filesystem::absolute("stage-base");
    auto got = safeUpdatePath("stage-base", "lib/x.dll");
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(fsPath(*got), base / "lib" / "x.dll");
    for (const char* bad : {"../x", "/etc/passwd", "a/../../x", "C:\\x.dll", ""})
        EXPECT_FALSE(safeUpdatePath("stage-base", bad).has_value()) << bad;
}

TEST(UpdateURLs, ReleaseURL) {
    Updater u = newUpdater(nullptr, "  http://hub.test:9/ ", "inst", "1.0.1", 2);
    struct Case {
        const char* url;
        const char* rel;
        const char* want;
    } cases[] = {
        {"", "lib/a b.dll", "http://hub.test:9/downloads/desktop/lib/a%20b.dll"},
        {"  ", "x.dll", "http://hub.test:9/downloads/desktop/x.dll"},
        {"https://cdn.test/x.zip", "", "https://cdn.test/x.zip"},
        {"http://cdn.test/y", "y", "http://cdn.test/y"},
        {"/downloads/packages/full.zip", "", "http://hub.test:9/downloads/packages/full.zip"},
        {"files/z.dll", "z.dll", "http://hub.test:9/files/z.dll"},
        {"", "", "http://hub.test:9/"},
    };
    for (const auto& c : cases) EXPECT_EQ(u.releaseURL(c.url, c.rel), c.want) << c.url << " " << c.rel;
}

TEST(UpdateRecords, ApplyResultWritesEveryField) {
    EXPECT_EQ(json::encode(toJSON(ApplyUpdateResult{})),
              R"({"ok":true,"incremental":false,"downloaded_files":0,"downloaded_bytes":0,"message":""})");
    EXPECT_EQ(json::encode(toJSON(ApplyUpdateResult{false, true, 2, 300, "m"})),
              R"({"ok":false,"incremental":true,"downloaded_files":2,"downloaded_bytes":300,"message":"m"})");
}

TEST(UpdateRecords, CheckResultKeepsAnEmptyDeltaListAndOmitsEmptyFields) {
    UpdateCheckResult r;
    r.CurrentVersion = "1.0.1";
    r.CurrentBuild = 2;
    EXPECT_EQ(json::encode(toJSON(r)),
              R"({"ok":true,"current_version":"1.0.1","current_build":2,"has_update":false,"is_incremental":false,)"
              R"("delta_count":0,"delta_bytes":0,"total_bytes":0,"skipped_bytes":0,"delta_files":[]})");
    r.Latest = proto::ReleaseDesktop{.Version = "1.0.2", .Build = 3};
    r.DeltaFiles.push_back({.Path = "a.dll", .Size = 4, .SHA256 = "ab"});
    r.Message = "m";
    EXPECT_EQ(json::encode(toJSON(r)),
              R"({"ok":true,"current_version":"1.0.1","current_build":2,"has_update":false,"is_incremental":false,)"
              R"("delta_count":0,"delta_bytes":0,"total_bytes":0,"skipped_bytes":0,)"
              R"("delta_files":[{"path":"a.dll","size":4,"sha256":"ab","url":""}],)"
              R"("latest":{"version":"1.0.2","build":3},"message":"m"})");
}

// ------------------------------------------------------------ scripts

TEST(ApplyScript, PowerShellTextLineByLine) {
    const std::string script = buildApplyScript(R"(C:\Bob's Apps)", R"(C:\Temp\VelkaroUpdate_1700000000)",
                                                R"(C:\Bob's Apps\Velkaro.exe)", {"wendaro.exe", "lib/a'b.dll"});
    const std::vector<std::string> want = {
        "# Velkaro自动更新脚本（由 wendaro 生成）",
        "$ErrorActionPreference = 'SilentlyContinue'",
        "$install = 'C:\\Bob''s Apps'",
        "$stage = 'C:\\Temp\\VelkaroUpdate_1700000000'",
        "$startExe = 'C:\\Bob''s Apps\\Velkaro.exe'",
        "$protected = @('config.json','tunnels.json','quick_apps.json')",
        "$files = @('wendaro.exe','lib/a''b.dll')",
        "$watch = [Diagnostics.Stopwatch]::StartNew()",
        "while ($watch.Elapsed.TotalSeconds -lt 10) {",
        "  $running = @(Get-Process -Name 'Velkaro','wendaro' -ErrorAction SilentlyContinue)",
        "  if ($running.Count -eq 0) { break }",
        "  Start-Sleep -Milliseconds 200",
        "}",
        "Start-Sleep -Milliseconds 500",
        "foreach ($rel in $files) {",
        "  if ([string]::IsNullOrWhiteSpace($rel)) { continue }",
        "  $leaf = [IO.Path]::GetFileName($rel).ToLowerInvariant()",
        "  if ($protected -contains $leaf) { continue }",
        "  $src = Join-Path $stage $rel",
        "  if (-not (Test-Path -LiteralPath $src -PathType Leaf)) { continue }",
        "  $dst = Join-Path $install $rel",
        "  $parent = Split-Path -Parent $dst",
        "  if ($parent -and -not (Test-Path -LiteralPath $parent)) {",
        "    New-Item -ItemType Directory -Force -Path $parent | Out-Null",
        "  }",
        "  Copy-Item -LiteralPath $src -Destination $dst -Force",
        "}",
        "if (Test-Path -LiteralPath $startExe -PathType Leaf) {",
        "  Start-Process -FilePath $startExe -WorkingDirectory (Split-Path -Parent $startExe)",
        "}",
        "Start-Sleep -Milliseconds 300",
        "Remove-Item -LiteralPath $stage -Recurse -Force",
        "Remove-Item -LiteralPath $PSCommandPath -Force",
    };
    ASSERT_TRUE(endsWith(script, "\n"));
    EXPECT_EQ(script.find('\r'), std::string::npos);
    const auto lines = split(std::string_view(script).substr(0, script.size() - 1), '\n');
    ASSERT_EQ(lines.size(), want.size()) << script;
    for (std::size_t i = 0; i < want.size(); ++i) EXPECT_EQ(lines[i], want[i]) << "line " << i + 1;
}

TEST(ApplyScript, PowerShellEmptyFileList) {
    const std::string script = buildApplyScript("C:\\A", "C:\\S", "C:\\A\\wendaro.exe", {});
    EXPECT_NE(script.find("\n$files = @()\n"), std::string::npos) << script;
}

TEST(ApplyScript, Quoting) {
    EXPECT_EQ(psQuote("C:\\Bob's Apps"), "'C:\\Bob''s Apps'");
    EXPECT_EQ(psQuote(""), "''");
    EXPECT_EQ(shQuote("/opt/Bob's Apps"), "'/opt/Bob'\\''s Apps'");
    EXPECT_EQ(shQuote("$HOME `x` \"y\""), "'$HOME `x` \"y\"'");
}

TEST(ApplyScript, PowerShellLauncherIsTheTwoStepStart) {
    const ScriptLauncher l = powershellLauncher("C:\\Users\\Bob's\\Temp\\velkaro_apply_update_1.ps1");
    EXPECT_EQ(l.program, "powershell.exe");
    const std::vector<std::string> want = {
        "-NoProfile", "-ExecutionPolicy", "Bypass", "-WindowStyle", "Hidden", "-Command",
        "Start-Process -FilePath 'powershell.exe' -WindowStyle Hidden -ArgumentList "
        "@('-NoProfile','-ExecutionPolicy','Bypass','-File','C:\\Users\\Bob''s\\Temp\\velkaro_apply_update_1.ps1')"};
    EXPECT_EQ(l.args, want);
    EXPECT_EQ(shellLauncher("/tmp/x.sh").program, "/bin/sh");
    EXPECT_EQ(shellLauncher("/tmp/x.sh").args, std::vector<std::string>{"/tmp/x.sh"});
}

}  // namespace
}  // namespace wendaro::update
