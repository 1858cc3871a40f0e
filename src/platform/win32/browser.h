// The choice of browser for the console window, apart from the Win32 calls
// so that the order of fallbacks can be tested with fakes.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace wendaro::platform::win32 {

struct BrowserActions {
    // True when the path names an existing file (not a directory).
    std::function<bool(const std::string&)> isFile;
    // A full path on the search path, or "".
    std::function<std::string(const std::string&)> lookPath;
    // Starts a program detached; true when it started.
    std::function<bool(const std::string&, const std::vector<std::string>&)> start;
};

// The Edge installations tried first, in order.
const std::vector<std::string>& EdgeCandidates();

// Opens url: the first Edge candidate that exists, in app mode (a failure to
// start it skips the remaining candidates, which would fail the same way),
// then msedge.exe on the search path, then the URL protocol handler.
void OpenBrowserWith(const std::string& url, const BrowserActions& actions);

}  // namespace wendaro::platform::win32
