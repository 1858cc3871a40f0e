// A child process this program starts and owns: hidden, its standard input,
// output and error on the null device, in a working directory of its own
// choosing. The owner can read its process id, wait for it to end and kill
// it. System::StartChild (system.h) starts one. Unlike System::StartDetached
// the child belongs to the owner; unlike System::RunCommand nothing is
// collected and nobody has to wait at once.
//
// Linux: posix_spawn into a process group of the child's own; Kill sends
// SIGKILL to that group. Windows: CreateProcessW with CREATE_NO_WINDOW and a
// hidden first window; Kill is TerminateProcess.
//
// Thread safety: Pid and Kill may be called from any thread at any time, also
// while another thread waits; Wait is for one thread (the watcher). Kill
// never reaches another process that took the child's id after it was
// reaped.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/error.h"

namespace wendaro::platform {

class ChildProcess {
public:
    struct Command {
        std::string program;  // a path; no search path look-up
        std::vector<std::string> args;
        std::string dir;  // working directory; empty: ours
    };

    // Kills and reaps a child that is still running: the owner going away
    // takes its child along.
    virtual ~ChildProcess() = default;

    virtual int Pid() const = 0;
    // Blocks until the child has ended and returns its exit code (-1 when a
    // signal ended it). Later calls return the same code at once.
    virtual int Wait() = 0;
    // Ends the child at once; does nothing once it has ended.
    virtual void Kill() = 0;
};

// The file name of a program: base + ".exe" on Windows, base elsewhere.
std::string ExecutableFileName(const std::string& base);

}  // namespace wendaro::platform
