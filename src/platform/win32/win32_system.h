// The System of Windows. Its members are defined beside the calls they make:
// system.cpp (names, folders, environment, detached starts, the user's
// programs), process.cpp (RunCommand) and child_process.cpp (StartChild).
#pragma once

#include "platform/system.h"

namespace wendaro::platform::win32 {

class Win32System final : public System {
public:
    std::string HostName() override;
    std::string OSName() override { return "windows"; }
    std::string ArchName() override;
    std::string HomeDir() override;
    KnownDirs KnownFolders() override;
    std::vector<std::string> DriveRoots() override;
    std::string DefaultConfigPath() override;
    std::string DefaultDataDir() override;
    std::string ExecutablePath() override;
    std::string Getenv(const std::string& name) override;
    std::string LookPath(const std::string& program) override;
    bool ApolloInstalled() override;
    Result<RunOutcome> RunCommand(const ContextPtr& ctx, const Command& cmd, const OutputSink& out,
                                  const OutputSink& err) override;
    Result<int> StartDetached(const std::string& program, const std::vector<std::string>& args,
                              Console console) override;
    Result<std::unique_ptr<ChildProcess>> StartChild(const ChildProcess::Command& cmd) override;
    void OpenBrowser(const std::string& url) override;
    Status OpenFolder(const std::string& path) override;
};

}  // namespace wendaro::platform::win32
