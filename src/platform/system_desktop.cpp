// The desktop of this build over the platform's free functions.
#include <filesystem>

#include "core/files.h"
#include "platform/platform.h"

namespace wendaro::platform {

namespace fs = std::filesystem;

namespace {

bool isFile(const fs::path& p) {
    std::error_code ec;
    auto st = fs::status(p, ec);
    return !ec && fs::exists(st) && !fs::is_directory(st);
}

class SystemDesktop final : public Desktop {
public:
    std::string_view Name() const override {
#ifdef _WIN32
        return "win32";
#else
        return "headless";
#endif
    }
    Result<desktop::Snapshot> ReadSnapshot() override { return platform::ReadSnapshot(); }
    Result<std::uint32_t> WriteText(std::string_view utf8) override { return platform::WriteText(utf8); }
    Result<std::uint32_t> WriteDIB(std::string_view dib) override { return platform::WriteDIB(dib); }
    Result<std::uint32_t> WriteFiles(const std::vector<std::string>& paths) override {
        return platform::WriteFiles(paths);
    }
    std::uint32_t SequenceNumber() override { return platform::SequenceNumber(); }
    Result<ScreenDims> ScreenSize() override { return platform::ScreenSize(); }
    Result<ScreenFrame> CaptureScreenJPEG(int maxWidth, int quality) override {
        return platform::CaptureScreenJPEG(maxWidth, quality);
    }
    Status InjectInput(const desktop::InputEvent& event) override { return platform::InjectInput(event); }
    Status RunMessageLoop(const LoopCallbacks& callbacks,
                          const std::function<void(std::shared_ptr<MessageLoop>)>& onReady) override {
        return platform::RunMessageLoop(callbacks, onReady);
    }
    KnownDirs KnownFolders() override { return platform::KnownFolders(); }
    std::vector<std::string> DriveRoots() override {
        std::vector<std::string> roots;
#ifdef _WIN32
        for (char d = 'C'; d <= 'Z'; ++d) {
            std::string root = std::string(1, d) + ":\\";
            std::error_code ec;
            if (fs::exists(fsPath(root), ec)) roots.push_back(root);
        }
#else
        roots.push_back("/");
#endif
        return roots;
    }
    bool ApolloInstalled() override {
#ifdef _WIN32
        const char* program = "sunshine.exe";
#else
        const char* program = "sunshine";
#endif
        if (!LookPath(program).empty()) return true;
        for (const char* var : {"ProgramFiles", "ProgramFiles(x86)", "LOCALAPPDATA"}) {
            std::string base = Getenv(var);
            if (base.empty()) continue;
            for (const auto& rel : {std::vector<std::string>{"Apollo", "sunshine.exe"},
                                    std::vector<std::string>{"Apollo", "apollo.exe"},
                                    std::vector<std::string>{"Programs", "Apollo", "sunshine.exe"}}) {
                fs::path p = fsPath(base);
                for (const auto& part : rel) p /= fsPath(part);
                if (isFile(p)) return true;
            }
        }
        return false;
    }
    void OpenBrowser(const std::string& url) override { platform::OpenBrowser(url); }
    Status OpenFolder(const std::string& path) override { return platform::OpenFolder(path); }
};

}  // namespace

Result<DesktopPtr> NewDesktop(std::string_view backend) {
    auto desktop = std::make_shared<SystemDesktop>();
    if (!backend.empty() && backend != desktop->Name())
        return fail(ErrorKind::invalidInput, "desktop backend \"" + std::string(backend) + "\" is not built in");
    return desktop;
}

}  // namespace wendaro::platform
