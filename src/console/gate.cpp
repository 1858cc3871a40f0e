#include "console/gate.h"

#include <fmt/format.h>

#include "console/console_key.h"
#include "console/routes.h"
#include "core/hexrand.h"
#include "core/strings.h"
#include "proto/sync.h"

namespace wendaro::console {

namespace {

bool isLoopbackHost(std::string_view host) {
    std::string h = toLowerASCII(host);
    if (h == "localhost" || h == "::1" || h == "[::1]") return true;
    // 127.0.0.0/8 in dotted form.
    auto parts = split(h, '.');
    if (parts.size() != 4 || parts[0] != "127") return false;
    for (const auto& p : parts) {
        if (p.empty() || p.size() > 3 || p.find_first_not_of("0123456789") != std::string::npos) return false;
        if (std::stoi(p) > 255) return false;
    }
    return true;
}

bool stateChanging(std::string_view method) { return method != "GET" && method != "HEAD" && method != "OPTIONS"; }

bool listed(const std::vector<std::string>& hosts, std::string_view value) {
    std::string v = toLowerASCII(value);
    for (const auto& h : hosts)
        if (h == v) return true;
    return false;
}

}  // namespace

std::string loopbackListenAddress(std::string_view configured) {
    auto parts = splitHostPort(configured);
    if (!parts) return std::string(configured);  // the listener reports the error
    if (isLoopbackHost(parts->first)) return std::string(configured);
    return "127.0.0.1:" + parts->second;
}

std::vector<std::string> consoleHosts(std::string_view boundAddress) {
    auto parts = splitHostPort(boundAddress);
    if (!parts) return {};
    const std::string& port = parts->second;
    std::string host = toLowerASCII(parts->first);
    bool v6 = host.find(':') != std::string::npos;
    std::vector<std::string> names{v6 ? "[" + host + "]" : host, "localhost", v6 ? "[::1]" : "127.0.0.1"};
    std::vector<std::string> out;
    for (const auto& name : names) {
        if (!listed(out, name + ":" + port)) out.push_back(name + ":" + port);
        if (port == "80" && !listed(out, name)) out.push_back(name);
    }
    return out;
}

std::optional<std::string> refusal(const net::Request& req, const std::vector<std::string>& hosts) {
    constexpr const char* otherSite = "拒绝访问: 不接受其他网站发起的请求";
    if (!listed(hosts, req.headers.get("Host"))) return "拒绝访问: 请求的主机名不是本机控制台地址";
    // Reads too: a picture on another site must not make the peer capture
    // its screen, nor a script there read the replies.
    if (equalFoldASCII(req.headers.get("Sec-Fetch-Site"), "cross-site")) return otherSite;
    if (!stateChanging(req.method)) return std::nullopt;
    if (req.headers.has("Origin")) {
        std::string origin = req.headers.get("Origin");
        bool own = false;
        if (startsWith(toLowerASCII(origin), "http://")) own = listed(hosts, origin.substr(7));
        if (!own) return otherSite;
    }
    return std::nullopt;
}

std::string presentedKey(const net::Request& req) {
    if (std::string key = trimSpace(req.headers.get(kConsoleKeyHeader)); !key.empty()) return key;
    for (const auto& header : req.headers.values("Cookie")) {
        for (const auto& pair : split(header, ';')) {
            std::string item = trimSpace(pair);
            auto eq = item.find('=');
            if (eq != std::string::npos && item.substr(0, eq) == kConsoleKeyCookie) return item.substr(eq + 1);
        }
    }
    return "";
}

LoopbackGate::LoopbackGate(std::string key) : key_(std::move(key)) {}

void LoopbackGate::bind(std::string_view boundAddress) {
    std::lock_guard lock(mu_);
    hosts_ = consoleHosts(boundAddress);
}

std::string LoopbackGate::IssueOpenTicket() {
    constexpr std::size_t kMaxTickets = 16;
    std::string ticket = newToken();
    auto now = std::chrono::steady_clock::now();
    std::lock_guard lock(mu_);
    std::erase_if(tickets_, [&](const auto& t) { return t.second <= now; });
    if (tickets_.size() >= kMaxTickets) tickets_.erase(tickets_.begin());
    tickets_[ticket] = now + kTicketLife;
    return ticket;
}

bool LoopbackGate::opens(std::string_view presented) {
    if (proto::constantTimeEqual(presented, key_)) return true;
    auto now = std::chrono::steady_clock::now();
    std::lock_guard lock(mu_);
    // Tickets are random and used once: a plain lookup leaks nothing worth
    // timing.
    auto it = tickets_.find(std::string(presented));
    if (it == tickets_.end()) return false;
    bool alive = it->second > now;
    tickets_.erase(it);
    return alive;
}

bool LoopbackGate::answered(net::Request& req, net::ResponseWriter& w) {
    std::optional<std::string> refused;
    {
        std::lock_guard lock(mu_);
        refused = refusal(req, hosts_);
    }
    if (refused) {
        writeError(w, 403, *refused);
        return true;
    }
    auto refuseKey = [&w] {
        w.header().set("WWW-Authenticate", std::string(kConsoleKeyHeader));
        writeError(w, 401, kKeyRefusal);
        return true;
    };
    if (req.path == "/" && req.hasQuery(kConsoleKeyQuery)) {
        // The owner's way in: the key becomes a cookie the page's calls carry.
        if (!opens(req.query(kConsoleKeyQuery))) return refuseKey();
        w.header().set("Set-Cookie",
                       fmt::format("{}={}; HttpOnly; SameSite=Strict; Path=/", kConsoleKeyCookie, key_));
        w.header().set("Location", "/");
        w.header().set("Cache-Control", "no-store");
        w.writeHeader(303);
        return true;
    }
    if (startsWith(req.path, "/ui/") && !proto::constantTimeEqual(presentedKey(req), key_)) return refuseKey();
    if (req.path == kOpenTicketPath) {
        if (req.method != "POST") {
            refuseMethod(w, "POST");
        } else {
            writeOK(w, {{"ticket", IssueOpenTicket()}});
        }
        return true;
    }
    return false;
}

net::Handler LoopbackGate::guard(net::Handler next) {
    return [self = shared_from_this(), next = std::move(next)](net::Request& req, net::ResponseWriter& w) {
        auto& h = w.header();
        h.set("X-Frame-Options", "DENY");
        h.set("Content-Security-Policy", std::string(kContentSecurityPolicy));
        h.set("Cross-Origin-Resource-Policy", "same-origin");
        h.set("X-Content-Type-Options", "nosniff");
        if (!self->answered(req, w)) next(req, w);
    };
}

}  // namespace wendaro::console
