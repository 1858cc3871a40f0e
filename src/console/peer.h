// The console's pure pieces of the peer proxy, apart from their routes so
// that they can be tested without a server.
#pragma once

#include <functional>
#include <string>

#include "core/error.h"
#include "platform/system.h"

namespace wendaro::console {

// What findMoonlight consults, so that tests can hand in their own.
struct MoonlightEnv {
    bool windows = false;                                     // the Windows search rules only
    std::function<std::string(const std::string&)> getenv;    // "" when unset
    std::function<bool(const std::string&)> isFile;           // exists and is not a folder
    std::function<std::string(const std::string&)> lookPath;  // "" when not on the search path
};
// As system sees it.
MoonlightEnv systemMoonlightEnv(platform::System& system);

// The local Moonlight client: elsewhere than Windows first "moonlight" and
// "moonlight-qt" on the search path; then Moonlight.exe in the folder
// "Moonlight Game Streaming" (also below "Programs") of ProgramFiles,
// ProgramFiles(x86) and LOCALAPPDATA, the default installation folder, and
// "Moonlight.exe" on the search path.
Result<std::string> findMoonlight(const MoonlightEnv& env);

}  // namespace wendaro::console
