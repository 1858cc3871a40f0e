// Systems for unit tests. SystemWrapper hands every call to another system,
// so that a test overrides only the calls it changes; FakeSystem is this
// machine with the facts a test sets instead of the real ones. Every member
// is safe from any thread, as the real ones are.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/system.h"

namespace wendaro::testing {

class SystemWrapper : public platform::System {
public:
    explicit SystemWrapper(platform::SystemPtr target) : target_(std::move(target)) {}

    std::string HostName() override { return target_->HostName(); }
    std::string OSName() override { return target_->OSName(); }
    std::string ArchName() override { return target_->ArchName(); }
    std::string HomeDir() override { return target_->HomeDir(); }
    platform::KnownDirs KnownFolders() override { return target_->KnownFolders(); }
    std::vector<std::string> DriveRoots() override { return target_->DriveRoots(); }
    std::string DefaultConfigPath() override { return target_->DefaultConfigPath(); }
    std::string DefaultDataDir() override { return target_->DefaultDataDir(); }
    std::string ExecutablePath() override { return target_->ExecutablePath(); }
    std::string Getenv(const std::string& name) override { return target_->Getenv(name); }
    std::string LookPath(const std::string& program) override { return target_->LookPath(program); }
    bool ApolloInstalled() override { return target_->ApolloInstalled(); }
    Result<platform::RunOutcome> RunCommand(const ContextPtr& ctx, const platform::Command& cmd,
                                            const platform::OutputSink& out,
                                            const platform::OutputSink& err) override {
        return target_->RunCommand(ctx, cmd, out, err);
    }
    Result<int> StartDetached(const std::string& program, const std::vector<std::string>& args,
                              platform::Console console) override {
        return target_->StartDetached(program, args, console);
    }
    Result<std::unique_ptr<platform::ChildProcess>> StartChild(
        const platform::ChildProcess::Command& cmd) override {
        return target_->StartChild(cmd);
    }
    void OpenBrowser(const std::string& url) override { target_->OpenBrowser(url); }
    Status OpenFolder(const std::string& path) override { return target_->OpenFolder(path); }

private:
    platform::SystemPtr target_;
};

// This machine, except that the known folders, the drives and the Apollo
// check are the test's, the browser and the file manager are only recorded,
// and the names, the home and data folders, the environment, the search
// path, the executable's path and process starts are the test's where it
// set them. Fields are set before the system is shared and read under mu_.
class FakeSystem final : public SystemWrapper {
public:
    FakeSystem() : SystemWrapper(platform::NewSystem()) {}

    std::string HostName() override {
        std::lock_guard lock(mu_);
        return hostName ? *hostName : SystemWrapper::HostName();
    }
    std::string OSName() override {
        std::lock_guard lock(mu_);
        return osName ? *osName : SystemWrapper::OSName();
    }
    std::string HomeDir() override {
        std::lock_guard lock(mu_);
        return homeDir ? *homeDir : SystemWrapper::HomeDir();
    }
    platform::KnownDirs KnownFolders() override {
        std::lock_guard lock(mu_);
        return dirs;
    }
    std::vector<std::string> DriveRoots() override {
        std::lock_guard lock(mu_);
        return roots;
    }
    std::string DefaultDataDir() override {
        std::lock_guard lock(mu_);
        return dataDir ? *dataDir : SystemWrapper::DefaultDataDir();
    }
    std::string ExecutablePath() override {
        std::lock_guard lock(mu_);
        return executablePath ? *executablePath : SystemWrapper::ExecutablePath();
    }
    // A variable the test set, "" for one it unset, else the real one.
    std::string Getenv(const std::string& name) override {
        std::lock_guard lock(mu_);
        if (auto it = env.find(name); it != env.end()) return it->second.value_or("");
        return SystemWrapper::Getenv(name);
    }
    std::string LookPath(const std::string& program) override {
        std::lock_guard lock(mu_);
        if (auto it = programs.find(program); it != programs.end()) return it->second;
        return SystemWrapper::LookPath(program);
    }
    bool ApolloInstalled() override {
        std::lock_guard lock(mu_);
        ++apolloChecks;
        return apollo;
    }
    // Every start is recorded; with startError set it fails with that error
    // and starts nothing.
    Result<int> StartDetached(const std::string& program, const std::vector<std::string>& args,
                              platform::Console console) override {
        if (auto refused = recordStart({program, args, console})) return std::unexpected(*refused);
        return SystemWrapper::StartDetached(program, args, console);
    }
    Result<std::unique_ptr<platform::ChildProcess>> StartChild(
        const platform::ChildProcess::Command& cmd) override {
        if (auto refused = recordStart({cmd.program, cmd.args})) return std::unexpected(*refused);
        return SystemWrapper::StartChild(cmd);
    }
    void OpenBrowser(const std::string& url) override {
        std::lock_guard lock(mu_);
        opened.push_back(url);
    }
    Status OpenFolder(const std::string& path) override {
        std::lock_guard lock(mu_);
        opened.push_back(path);
        return {};
    }

    struct Start {
        std::string program;
        std::vector<std::string> args;
        platform::Console console = platform::Console::hidden;  // owned children have none
        bool operator==(const Start&) const = default;
    };

    std::mutex mu_;
    std::optional<std::string> hostName;
    std::optional<std::string> osName;
    std::optional<std::string> homeDir;
    std::optional<std::string> dataDir;
    std::optional<std::string> executablePath;
    std::map<std::string, std::optional<std::string>> env;
    std::map<std::string, std::string> programs;  // LookPath's answers ("": not found)
    platform::KnownDirs dirs;
    std::vector<std::string> roots{"/"};
    bool apollo = false;
    int apolloChecks = 0;  // calls of ApolloInstalled
    std::optional<Error> startError;
    std::vector<Start> starts;         // StartDetached and StartChild, in order
    std::vector<std::string> opened;   // OpenBrowser's URLs and OpenFolder's paths

private:
    std::optional<Error> recordStart(Start start) {
        std::lock_guard lock(mu_);
        starts.push_back(std::move(start));
        return startError;
    }
};

}  // namespace wendaro::testing
