// The apply scripts. Both run the same steps in the same order: wait for
// this program to end (at most 10 s, polled every 200 ms), pause 0.5 s, copy
// the staged files except the protected ones (creating parent folders),
// restart the program, pause 0.3 s, remove the staging folder and the script.
// A failing step does not stop the ones after it.
#include <fmt/format.h>

#include "update/updater.h"

namespace wendaro::update {

namespace {

// The protected names joined by sep, each quoted by quote.
std::string protectedNames(std::string_view sep, std::string (*quote)(std::string_view)) {
    std::string out;
    for (std::string_view name : proto::kProtectedUpdateFiles) {
        if (!out.empty()) out += sep;
        out += quote(name);
    }
    return out;
}

std::string quoteWith(std::string_view s, std::string_view quoteEscape) {
    std::string out = "'";
    for (char c : s) {
        if (c == '\'')
            out += quoteEscape;
        else
            out += c;
    }
    out += '\'';
    return out;
}

}  // namespace

std::string psQuote(std::string_view s) { return quoteWith(s, "''"); }

// Closes the quote, adds an escaped quote and opens a new one.
std::string shQuote(std::string_view s) { return quoteWith(s, "'\\''"); }

std::string buildApplyScript(const std::string& installDir, const std::string& stageDir,
                             const std::string& startExe, const std::vector<std::string>& files) {
    std::string list;
    for (const auto& f : files) {
        if (!list.empty()) list += ',';
        list += psQuote(f);
    }
    std::string s;
    const auto line = [&s](std::string_view text) {
        s += text;
        s += '\n';
    };
    line("# Velkaro自动更新脚本（由 wendaro 生成）");
    line("$ErrorActionPreference = 'SilentlyContinue'");
    line("$install = " + psQuote(installDir));
    line("$stage = " + psQuote(stageDir));
    line("$startExe = " + psQuote(startExe));
    line("$protected = @(" + protectedNames(",", psQuote) + ")");
    line("$files = @(" + list + ")");
    line("$watch = [Diagnostics.Stopwatch]::StartNew()");
    line("while ($watch.Elapsed.TotalSeconds -lt 10) {");
    line("  $running = @(Get-Process -Name 'Velkaro','wendaro' -ErrorAction SilentlyContinue)");
    line("  if ($running.Count -eq 0) { break }");
    line("  Start-Sleep -Milliseconds 200");
    line("}");
    line("Start-Sleep -Milliseconds 500");
    line("foreach ($rel in $files) {");
    line("  if ([string]::IsNullOrWhiteSpace($rel)) { continue }");
    line("  $leaf = [IO.Path]::GetFileName($rel).ToLowerInvariant()");
    line("  if ($protected -contains $leaf) { continue }");
    line("  $src = Join-Path $stage $rel");
    line("  if (-not (Test-Path -LiteralPath $src -PathType Leaf)) { continue }");
    line("  $dst = Join-Path $install $rel");
    line("  $parent = Split-Path -Parent $dst");
    line("  if ($parent -and -not (Test-Path -LiteralPath $parent)) {");
    line("    New-Item -ItemType Directory -Force -Path $parent | Out-Null");
    line("  }");
    line("  Copy-Item -LiteralPath $src -Destination $dst -Force");
    line("}");
    line("if (Test-Path -LiteralPath $startExe -PathType Leaf) {");
    line("  Start-Process -FilePath $startExe -WorkingDirectory (Split-Path -Parent $startExe)");
    line("}");
    line("Start-Sleep -Milliseconds 300");
    line("Remove-Item -LiteralPath $stage -Recurse -Force");
    line("Remove-Item -LiteralPath $PSCommandPath -Force");
    return s;
}

std::string buildShellApplyScript(const std::string& installDir, const std::string& stageDir,
                                  const std::string& startExe, const std::vector<std::string>& args, int pid,
                                  const std::vector<std::string>& files) {
    std::string list;
    for (const auto& f : files) list.append(" ").append(shQuote(f));
    std::string command = "\"$startExe\"";
    for (const auto& a : args) command.append(" ").append(shQuote(a));
    std::string s;
    const auto line = [&s](std::string_view text) {
        s += text;
        s += '\n';
    };
    line("# Velkaro自动更新脚本（由 wendaro 生成）");
    line("install=" + shQuote(installDir));
    line("stage=" + shQuote(stageDir));
    line("startExe=" + shQuote(startExe));
    line(fmt::format("pid={}", pid));
    // 50 polls of 200 ms: at most 10 s, then on regardless.
    line("n=0");
    line("while [ \"$n\" -lt 50 ] && kill -0 \"$pid\" 2>/dev/null; do");
    line("  sleep 0.2");
    line("  n=$((n + 1))");
    line("done");
    line("sleep 0.5");
    line("for rel in" + list + "; do");
    line("  [ -n \"$rel\" ] || continue");
    line("  leaf=$(basename -- \"$rel\" | tr 'A-Z' 'a-z')");
    // The names are plain words, which a case pattern takes as they are.
    const auto plain = [](std::string_view name) { return std::string(name); };
    line("  case \"$leaf\" in " + protectedNames("|", plain) + ") continue ;; esac");
    line("  src=\"$stage/$rel\"");
    line("  [ -f \"$src\" ] || continue");
    line("  dst=\"$install/$rel\"");
    line("  mkdir -p -- \"$(dirname -- \"$dst\")\"");
    // cp -f replaces a destination it cannot open, such as a program that
    // is still running after the wait gave up.
    line("  cp -f -- \"$src\" \"$dst\"");
    line("done");
    line("if [ -f \"$startExe\" ]; then");
    line("  " + command + " </dev/null >/dev/null 2>&1 &");
    line("fi");
    line("sleep 0.3");
    line("rm -rf -- \"$stage\"");
    line("rm -f -- \"$0\"");
    return s;
}

}  // namespace wendaro::update
