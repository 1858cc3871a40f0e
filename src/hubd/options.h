// The wendaro-hub command line:
//   wendaro-hub [-listen ADDR] [-data DIR] [-tls-cert FILE -tls-key FILE] [-server-peer URI]...
//   wendaro-hub invite [-data DIR]
// Options take "-name value" or "-name=value", with one dash or two.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "core/error.h"

namespace wendaro::hubd {

struct HubCommandLine {
    bool help = false;
    bool invite = false;  // print one new invitation code and exit
    std::string listen = "127.0.0.1:7900";
    std::string dataDir;
    std::string tlsCert;
    std::string tlsKey;
    std::vector<std::string> serverPeers;
    // Not in the help text: tests shorten the window in which a device counts
    // as online ("-online-window-ms").
    std::chrono::milliseconds onlineWindow{75000};
};

// $XDG_DATA_HOME/Velkaro/hub, with ~/.local/share for XDG_DATA_HOME.
std::string DefaultHubDataDir();
Result<HubCommandLine> ParseHubCommandLine(const std::vector<std::string>& args);
std::string HubUsage(const std::string& program);

}  // namespace wendaro::hubd
