// The console's guard against other web sites. The console has no login
// because only this machine reaches its loopback listener, but a page the
// user visits in a browser can still make the browser send requests to it:
// through a host name of its own that resolves to 127.0.0.1 (DNS
// rebinding), or as a cross-site form post or fetch. The gate refuses both
// with 403 and {"ok": false, "error": ...} before any route runs:
//   - a Host header that is not the console's own loopback address or
//     "localhost", with the console's port;
//   - a state-changing request (any method but GET, HEAD and OPTIONS) whose
//     Origin is present and not the console's own origin, or whose
//     Sec-Fetch-Site is "cross-site".
// The page itself, curl and scripts that send no Origin are unaffected.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/http.h"

namespace wendaro::console {

// The listen address with its host forced onto loopback: a loopback host
// (127.0.0.0/8, ::1, localhost) is kept; any other host, or none, becomes
// 127.0.0.1 with the same port.
std::string loopbackListenAddress(std::string_view configured);

// The Host header values that name the console bound at boundAddress
// ("127.0.0.1:7803"): that address, localhost and 127.0.0.1 (or [::1] for
// an IPv6 listener) with its port; for port 80 also without it. Lower case.
std::vector<std::string> consoleHosts(std::string_view boundAddress);

// Why the request is refused; nullopt when it may go on.
std::optional<std::string> refusal(const net::Request& req, const std::vector<std::string>& hosts);

class LoopbackGate : public std::enable_shared_from_this<LoopbackGate> {
public:
    // Called once the listener is bound, before it serves.
    void bind(std::string_view boundAddress);
    // next behind the gate; the gate must be held by a shared_ptr.
    net::Handler guard(net::Handler next);
private:
    mutable std::mutex mu_;
    std::vector<std::string> hosts_;
};

}  // namespace wendaro::console
