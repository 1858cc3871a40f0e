// What the self-updater needs from the operating system: a private place to
// stage an update in, which script language runs its apply script, how that
// script is started so that it outlives this process, and the facts about
// this process the script needs (its id, to wait for it; its arguments, to
// start it again the same way).
#pragma once

#include <string>
#include <string_view>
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

// The folder the staging folder of an update goes in: one that no other
// user can change, so that nobody can put files or links where the update
// is staged, nor swap a staged file before the script installs it. POSIX:
// dataDir (the agent's data folder) when it belongs to this user and no one
// else may write to it, else $XDG_RUNTIME_DIR under the same condition;
// otherwise an error. Windows: the user's own temporary folder
// (GetTempPathW), whatever dataDir.
Result<std::string> UpdateStagingRoot(const std::string& dataDir);

// Creates a new folder "<prefix>_<random>" in root that only this user can
// enter and returns its path; never a folder that existed before. POSIX:
// mkdtemp (mode 0700). Windows: CreateDirectoryW of a random name, retried
// when the name is taken; the folder takes the permissions of root.
Result<std::string> MakePrivateDir(const std::string& root, std::string_view prefix);

int CurrentProcessID();

// The arguments this process was started with, without the program name.
// Windows restarts the program without arguments, so it answers none.
std::vector<std::string> OwnArguments();

}  // namespace wendaro::platform
