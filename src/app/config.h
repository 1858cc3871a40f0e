// config.json: the record, reading, first-run writing, and the helpers the
// start-up sequence needs (paths, log file, single-instance name, listening).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "core/log.h"
#include "net/http.h"
#include "node/peer_target.h"

namespace wendaro::app {

struct fileConfig {
    std::string listen;
    std::string peer;
    std::string localUI;
    std::string token;
    std::string recvDir;
    std::int64_t autoFileMaxMB = 0;
    bool clipEnabled = false;
    std::vector<node::PeerTarget> peers;
    std::string activePeerID;
    std::string hubURL;
    std::string accountUser;
    std::string accountToken;
    std::string deviceID;
    std::string deviceName;
    std::string easyTierBin;
};

json::Value toJSON(const fileConfig& c);
Status fromJSON(const json::Value& j, fileConfig& c);

// The hub used when "hub_url" is empty. Overridable by WENDARO_DEFAULT_HUB_URL.
std::string defaultHubURL();

std::string defaultConfigPath();
// Any failure (missing, unreadable, invalid) gives an all-empty record.
Result<fileConfig> loadConfig(const std::string& path);
// Writes the record owner-only through "<path>.tmp" and a rename.
Status saveConfig(const std::string& path, const fileConfig& c);

// ASCII letters and digits kept, every other character (each non-ASCII
// character counting once) replaced by "_".
std::string sanitizeMutexName(std::string_view text);

// The log file beside config.json: deleted at start when larger than 2 MiB.
LoggerPtr openLogFile(const std::string& path);

// The port of a host:port address; "" when it does not split.
std::string portOf(std::string_view address);

// Listens on address, retrying every second for `window`; then falls back to
// 0.0.0.0 with the same port. Returns the last error when both fail.
Result<net::Listener> listenWithRetry(const std::string& address, std::chrono::milliseconds window,
                                      Logger& logger);

}  // namespace wendaro::app
