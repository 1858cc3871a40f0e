#include "platform/win32/desktop.h"

#include <windows.h>

#include "platform/apollo.h"
#include "platform/platform.h"
#include "platform/win32/browser.h"
#include "platform/win32/clipboard.h"
#include "platform/win32/message_loop.h"
#include "platform/win32/screen.h"
#include "platform/win32/wide.h"

namespace wendaro::platform::win32 {

namespace {

std::string joinPath(const std::string& dir, const std::string& name) {
    if (dir.empty()) return name;
    if (dir.back() == '\\' || dir.back() == '/') return dir + name;
    return dir + "\\" + name;
}

DWORD attributes(const std::string& path) { return GetFileAttributesW(Widen(path).c_str()); }

bool isFile(const std::string& path) {
    const DWORD attrs = attributes(path);
    return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

}  // namespace

Win32Desktop::Win32Desktop() : clipboard_(std::make_shared<Win32Clipboard>()) {}

Result<desktop::Snapshot> Win32Desktop::ReadSnapshot() { return clipboard_.ReadSnapshot(); }
Result<std::uint32_t> Win32Desktop::WriteText(std::string_view utf8) { return clipboard_.WriteText(utf8); }
Result<std::uint32_t> Win32Desktop::WriteDIB(std::string_view dib) { return clipboard_.WriteDIB(dib); }
Result<std::uint32_t> Win32Desktop::WriteFiles(const std::vector<std::string>& paths) {
    return clipboard_.WriteFiles(paths);
}
std::uint32_t Win32Desktop::SequenceNumber() { return clipboard_.SequenceNumber(); }

Result<ScreenDims> Win32Desktop::ScreenSize() { return screenSize(); }
Result<ScreenFrame> Win32Desktop::CaptureScreenJPEG(int maxWidth, int quality) {
    return captureScreenJPEG(frameBuffers_, maxWidth, quality);
}

Status Win32Desktop::InjectInput(const desktop::InputEvent& event) { return desktop::InjectInput(input_, event); }

Status Win32Desktop::RunMessageLoop(const LoopCallbacks& callbacks,
                                    const std::function<void(std::shared_ptr<MessageLoop>)>& onReady) {
    return runMessageLoop(callbacks, onReady);
}

KnownDirs Win32Desktop::KnownFolders() {
    const std::string home = HomeDir();
    return KnownDirs{joinPath(home, "Desktop"), joinPath(home, "Downloads"), joinPath(home, "Documents")};
}

std::vector<std::string> Win32Desktop::DriveRoots() {
    std::vector<std::string> roots;
    for (char d = 'C'; d <= 'Z'; ++d) {
        std::string root = std::string(1, d) + ":\\";
        if (attributes(root) != INVALID_FILE_ATTRIBUTES) roots.push_back(root);
    }
    return roots;
}

bool Win32Desktop::ApolloInstalled() { return ApolloInstalledWith("sunshine.exe", LookPath, Getenv); }

void Win32Desktop::OpenBrowser(const std::string& url) {
    BrowserActions actions{
        .isFile = isFile,
        .lookPath = LookPath,
        .start = [](const std::string& p, const std::vector<std::string>& a) { return StartDetached(p, a).has_value(); },
    };
    OpenBrowserWith(url, actions);
}

Status Win32Desktop::OpenFolder(const std::string& path) {
    if (auto pid = StartDetached("explorer.exe", {path}); !pid) return fail(pid.error());
    return {};
}

}  // namespace wendaro::platform::win32
