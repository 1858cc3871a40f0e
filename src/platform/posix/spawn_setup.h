// posix_spawn attributes and file actions for the children we start, destroyed
// on every path.
#pragma once

#include <signal.h>
#include <spawn.h>

#include <string>
#include <vector>

namespace wendaro::platform::posix {

// The child gets a process group of its own (its id is the child's pid), so
// that a kill reaches every descendant that stays in it and a terminal's
// Ctrl+C reaches only us. Our blocked signals and ignored SIGPIPE are ours,
// not the child's: both are reset.
struct SpawnSetup {
    posix_spawnattr_t attr;
    posix_spawn_file_actions_t actions;
    SpawnSetup() {
        posix_spawnattr_init(&attr);
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
        posix_spawnattr_setpgroup(&attr, 0);
        sigset_t none;
        sigemptyset(&none);
        posix_spawnattr_setsigmask(&attr, &none);
        sigset_t defaults;
        sigemptyset(&defaults);
        sigaddset(&defaults, SIGPIPE);
        posix_spawnattr_setsigdefault(&attr, &defaults);
    }
    // Closes every descriptor from 3 up in the child, so that none of ours
    // stays open there: Asio opens sockets without close-on-exec, and a
    // listening socket a child kept would hold our port after we exit. Called
    // after the actions that set up descriptors 0 to 2.
    void closeInherited() { posix_spawn_file_actions_addclosefrom_np(&actions, 3); }
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;
};

// argv for posix_spawn: the program, its arguments, a null. The pointers
// stay valid as long as the strings do.
inline std::vector<char*> spawnArgv(const std::string& program, const std::vector<std::string>& args) {
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    return argv;
}

}  // namespace wendaro::platform::posix
