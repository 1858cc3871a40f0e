#include "platform/win32/browser.h"

namespace wendaro::platform::win32 {

const std::vector<std::string>& EdgeCandidates() {
    static const std::vector<std::string> candidates = {
        "C:\\Program Files (x86)\\Microsoft\\Edge\\Application\\msedge.exe",
        "C:\\Program Files\\Microsoft\\Edge\\Application\\msedge.exe",
    };
    return candidates;
}

void OpenBrowserWith(const std::string& url, const BrowserActions& actions) {
    const std::vector<std::string> appArgs = {"--app=" + url, "--window-size=1180,760"};
    for (const auto& candidate : EdgeCandidates()) {
        if (!actions.isFile(candidate)) continue;
        if (actions.start(candidate, appArgs)) return;
        break;
    }
    if (auto edge = actions.lookPath("msedge.exe"); !edge.empty()) {
        if (actions.start(edge, appArgs)) return;
    }
    actions.start("rundll32.exe", {"url.dll,FileProtocolHandler", url});
}

}  // namespace wendaro::platform::win32
