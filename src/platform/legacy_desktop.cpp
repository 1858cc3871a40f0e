// The desktop functions of platform.h over a process-wide Desktop made by
// NewDesktop(), for callers that are not handed a Desktop yet. Those callers
// (and their tests) may still switch the headless desktop through its
// environment variables at run time, as the free functions allowed: a
// desktop is made anew whenever they change. Desktops once made are kept for
// the life of the process, since tasks may still use them while it exits.
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "platform/platform.h"

namespace wendaro::platform {

namespace {

Desktop& processDesktop() {
    static std::mutex mu;
    static std::string madeFor;
    static Desktop* current = nullptr;
    const std::string key = Getenv("WENDARO_HEADLESS_DIR") + '\n' + Getenv("WENDARO_HEADLESS_SCREEN") + '\n' +
                            Getenv("WENDARO_HEADLESS_SCREEN_IMAGE");
    std::lock_guard lock(mu);
    if (!current || key != madeFor) {
        auto made = NewDesktop();
        if (!made) {
            std::fprintf(stderr, "desktop: %s\n", made.error().message().c_str());
            std::abort();
        }
        current = (new DesktopPtr(std::move(*made)))->get();
        madeFor = key;
    }
    return *current;
}

}  // namespace

KnownDirs KnownFolders() { return processDesktop().KnownFolders(); }
void OpenBrowser(const std::string& url) { processDesktop().OpenBrowser(url); }
Status OpenFolder(const std::string& path) { return processDesktop().OpenFolder(path); }
Result<ScreenDims> ScreenSize() { return processDesktop().ScreenSize(); }
Result<ScreenFrame> CaptureScreenJPEG(int maxWidth, int quality) {
    return processDesktop().CaptureScreenJPEG(maxWidth, quality);
}
Result<desktop::Snapshot> ReadSnapshot() { return processDesktop().ReadSnapshot(); }
Result<std::uint32_t> WriteText(std::string_view utf8) { return processDesktop().WriteText(utf8); }
Result<std::uint32_t> WriteDIB(std::string_view dib) { return processDesktop().WriteDIB(dib); }
Result<std::uint32_t> WriteFiles(const std::vector<std::string>& paths) { return processDesktop().WriteFiles(paths); }
std::uint32_t SequenceNumber() { return processDesktop().SequenceNumber(); }
Status InjectInput(const desktop::InputEvent& event) { return processDesktop().InjectInput(event); }
Status RunMessageLoop(const LoopCallbacks& callbacks,
                      const std::function<void(std::shared_ptr<MessageLoop>)>& onReady) {
    return processDesktop().RunMessageLoop(callbacks, onReady);
}

}  // namespace wendaro::platform
