// Starting programs and opening folders, documents and web addresses on this
// machine (/api/launch and the quick apps). The rules that turn a target into
// a program are portable and take the file system probes as parameters, so
// that both the Windows and the Linux mapping can be checked anywhere.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "core/record_fields.h"
#include "platform/system.h"

namespace wendaro::remote {

inline constexpr const char* kDesktopTarget = "__desktop__";

struct launchRequest {
    std::string target;
    std::vector<std::string> args;
};

constexpr auto recordFields(std::type_identity<launchRequest>) {
    return json::fields(json::field("target", &launchRequest::target), json::field("args", &launchRequest::args));
}
Status fromJSON(const json::Value& v, launchRequest& r);

// The machine as launch resolution sees it.
struct LaunchSystem {
    bool windows = false;
    std::function<bool(const std::string&)> isDir;
    // Anything at all exists at the path.
    std::function<bool(const std::string&)> exists;
    // The executable for a name or path ("" when there is none); on Windows
    // with the executable extensions tried.
    std::function<std::string(const std::string&)> lookPath;
};
// The machine system stands for.
LaunchSystem hostLaunchSystem(platform::System& system);

struct ResolvedLaunch {
    std::string program;
    std::vector<std::string> args;
    std::string summary;
};

// First matching rule wins: a web address (checked by parsing), an existing
// folder, one of the system program names (cmd.exe, msedge.exe, taskmgr.exe,
// explorer.exe, powershell.exe; on Linux mapped to a terminal, browser,
// system monitor or file manager found on the search path), an executable,
// nothing at the path (an error), else a document. Web addresses, folders
// and documents go to the system's opener (rundll32 url.dll or explorer.exe
// on Windows, xdg-open on Linux) and ignore args.
Result<ResolvedLaunch> resolveLaunch(const std::string& target, const std::vector<std::string>& args,
                                     const LaunchSystem& sys);

// The Linux program behind a lower-cased system program name: the first of
// its candidates that lookPath finds; "" when none is installed.
std::string linuxSystemProgram(const std::string& windowsName,
                               const std::function<std::string(const std::string&)>& lookPath);

// Parses a web address with the usual URL grammar: control characters, bad
// percent escapes, invalid host characters and non-numeric ports are errors
// ("parse \"<url>\": <reason>").
Status checkWebAddress(std::string_view url);

struct Launched {
    int pid = 0;
    std::string summary;
};
// Resolves the target on system ("__desktop__" is its Desktop folder) and
// starts it detached there, without waiting for it. A bad or missing target
// (the caller's fault) fails with kind invalidInput; a start failure with
// any other kind.
Result<Launched> launchByTarget(platform::System& system, const std::string& target,
                                const std::vector<std::string>& args);

}  // namespace wendaro::remote
