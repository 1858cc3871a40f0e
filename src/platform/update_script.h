// What the self-updater needs from the operating system: which script
// language runs its apply script, how that script is started so that it
// outlives this process, and the facts about this process the script needs
// (its id, to wait for it; its arguments, to start it again the same way).
#pragma once

#include <string>
#include <vector>

#include "core/error.h"

namespace wendaro::platform {

// Windows runs a PowerShell script; Linux a POSIX sh script.
enum class ScriptShell { powershell, posixShell };
ScriptShell UpdateScriptShell();

// Starts the program that runs the update script, detached and hidden, and
// does not wait for it. Windows: a hidden window and the creation flags
// DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP. Linux: a session of its own
// with the standard streams on /dev/null. Fails when it cannot start.
Status StartUpdateScript(const std::string& program, const std::vector<std::string>& args);

int CurrentProcessID();

// The arguments this process was started with, without the program name.
// Windows restarts the program without arguments, so it answers none.
std::vector<std::string> OwnArguments();

}  // namespace wendaro::platform
