// The console's gate, in front of every route. Only this machine reaches
// the loopback listener, but that is not enough:
//   - another account on the machine (or a service running as another
//     user) reaches it too, so every /ui/ request must carry the owner's
//     console key (console_key.h): the X-Console-Key header or the cookie
//     that opening "/?key=KEY" sets (or "/?key=TICKET", a one-time stand-in
//     for the key, for the browser the agent starts). Without it: 401. The
//     page files load without the key; the page's calls carry the cookie;
//   - a page the user visits can make the browser send requests: through a
//     host name of its own that resolves to 127.0.0.1 (DNS rebinding), as a
//     cross-site request (a form post, a fetch, an <img>), or by framing
//     the console. Refused with 403: a Host header that is not the
//     console's own loopback address or "localhost" with the console's
//     port; any request whose Sec-Fetch-Site is "cross-site"; a
//     state-changing request (any method but GET, HEAD and OPTIONS) whose
//     Origin is present and not the console's own. Every response forbids
//     framing and reads from other origins.
// Curl and scripts that send the key and no Origin are unaffected.
#pragma once

#include <chrono>
#include <map>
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

// Why the request is refused (403) for its host or the site that sent it;
// nullopt when it may go on.
std::optional<std::string> refusal(const net::Request& req, const std::vector<std::string>& hosts);

// The key the request carries: the X-Console-Key header, else the
// velkaro_console cookie; "" when neither is there.
std::string presentedKey(const net::Request& req);

// The page's scripts, styles and pictures come from the console alone, and
// no other page may frame it.
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data: blob:; connect-src 'self'; "
    "object-src 'none'; base-uri 'none'; form-action 'self'; frame-ancestors 'none'";

// The refusal of a request without the right key.
inline constexpr std::string_view kKeyRefusal =
    "控制台需要访问密钥：请从托盘菜单打开控制台，或再次启动程序，它会带着密钥打开控制台";

// The route where a program that holds the key (a second start) gets a
// ticket to open the console with.
inline constexpr std::string_view kOpenTicketPath = "/ui/open-ticket";

class LoopbackGate : public std::enable_shared_from_this<LoopbackGate> {
public:
    // `key` is the console key every /ui/ request must carry.
    explicit LoopbackGate(std::string key);
    // Called once the listener is bound, before it serves.
    void bind(std::string_view boundAddress);
    // next behind the gate; the gate must be held by a shared_ptr.
    net::Handler guard(net::Handler next);

    // A one-time stand-in for the key in "/?key=", good for one use within
    // kTicketLife: a browser started with the address on its command line
    // shows that line to every local user, the key must not be on it.
    std::string IssueOpenTicket();
    static constexpr std::chrono::seconds kTicketLife{120};

private:
    // Handles what the gate answers itself; false when next may run.
    bool answered(net::Request& req, net::ResponseWriter& w);
    // Whether `presented` is the key or an open ticket (which it uses up).
    bool opens(std::string_view presented);

    const std::string key_;
    std::mutex mu_;
    std::vector<std::string> hosts_;
    std::map<std::string, std::chrono::steady_clock::time_point> tickets_;  // ticket -> end of life
};

}  // namespace wendaro::console
