// The helpers the start-up sequence needs: paths, the default hub, the log
// file, the single-instance name and listening. config.json itself is read
// and written by node/settings.h.
#pragma once

#include <chrono>
#include <string>

#include "core/error.h"
#include "core/log.h"
#include "net/http.h"
#include "platform/system.h"

namespace wendaro::app {

// The hub used when "hub_url" is empty. Overridable by WENDARO_DEFAULT_HUB_URL
// in system's environment.
std::string defaultHubURL(platform::System& system);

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
