#include "remote/launch.h"

#include <fmt/format.h>

#include <cctype>
#include <filesystem>

#include "core/files.h"
#include "core/strings.h"
#include "proto/sync.h"
#include "remote/remote_control.h"

namespace wendaro::remote {

namespace {

namespace fs = std::filesystem;


bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
int hexValue(char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; }

// Checks the percent escapes of one URL component. Hosts may use them only
// for non-ASCII bytes (and %25 before a zone), and must not contain
// characters outside the host grammar.
Status checkComponent(std::string_view s, bool host) {
    for (std::size_t i = 0; i < s.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c == '%') {
            if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2]))
                return fail("invalid URL escape " + quoteGo(s.substr(i, 3)));
            if (host && hexValue(s[i + 1]) < 8 && s.substr(i, 3) != "%25")
                return fail("invalid URL escape " + quoteGo(s.substr(i, 3)));
            i += 2;
            continue;
        }
        if (!host || c >= 0x80 || std::isalnum(c)) continue;
        if (std::string_view("!$&'()*+,;=:[]<>\"-_.~").find(static_cast<char>(c)) != std::string_view::npos) continue;
        return fail("invalid character " + quoteGo(s.substr(i, 1)) + " in host name");
    }
    return {};
}

bool validOptionalPort(std::string_view port) {
    if (port.empty()) return true;
    if (port[0] != ':') return false;
    for (char c : port.substr(1))
        if (c < '0' || c > '9') return false;
    return true;
}

Status checkHost(std::string_view host) {
    std::string_view name = host;
    if (startsWith(host, "[")) {
        auto close = host.rfind(']');
        if (close == std::string_view::npos) return fail("missing ']' in host");
        std::string_view port = host.substr(close + 1);
        if (!validOptionalPort(port)) return fail("invalid port " + quoteGo(port) + " after host");
        name = host.substr(0, close + 1);
    } else if (auto colon = host.rfind(':'); colon != std::string_view::npos) {
        std::string_view port = host.substr(colon);
        if (!validOptionalPort(port)) return fail("invalid port " + quoteGo(port) + " after host");
        name = host.substr(0, colon);
    }
    return checkComponent(name, true);
}

Status checkURLParts(std::string_view url) {
    for (unsigned char c : url)
        if (c < 0x20 || c == 0x7f) return fail("net/url: invalid control character in URL");
    std::string_view rest = url;
    if (auto hash = rest.find('#'); hash != std::string_view::npos) {
        if (auto st = checkComponent(rest.substr(hash + 1), false); !st) return st;
        rest = rest.substr(0, hash);
    }
    rest = rest.substr(rest.find(':') + 1);
    rest = rest.substr(0, rest.find('?'));  // the query is not checked
    if (!startsWith(rest, "//")) return checkComponent(rest, false);
    rest.remove_prefix(2);
    std::string_view authority = rest.substr(0, rest.find('/'));
    std::string_view path = rest.substr(authority.size());
    std::string_view host = authority;
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
        std::string_view userinfo = authority.substr(0, at);
        for (unsigned char c : userinfo) {
            if (std::isalnum(c) || std::string_view("-._:~!$&'()*+,;=%@").find(static_cast<char>(c)) !=
                                       std::string_view::npos)
                continue;
            return fail("net/url: invalid userinfo");
        }
        if (auto st = checkComponent(userinfo, false); !st) return st;
        host = authority.substr(at + 1);
    }
    if (auto st = checkHost(host); !st) return st;
    return checkComponent(path, false);
}

std::string lastPathElement(const std::string& path) {
    std::string p = path;
    while (p.size() > 1 && (p.back() == '/' || p.back() == '\\')) p.pop_back();
    auto sep = p.find_last_of("/\\");
    return sep == std::string::npos ? p : p.substr(sep + 1);
}

ResolvedLaunch opener(const LaunchSystem& sys, const std::string& target, std::string summary) {
    if (sys.windows) return {"rundll32.exe", {"url.dll,FileProtocolHandler", target}, std::move(summary)};
    return {"xdg-open", {target}, std::move(summary)};
}

}  // namespace

Status fromJSON(const json::Value& v, launchRequest& r) { return json::readRecord(v, r); }

Status checkWebAddress(std::string_view url) {
    if (auto st = checkURLParts(url); !st) return fail("parse " + quoteGo(url) + ": " + st.error().message());
    return {};
}

LaunchSystem hostLaunchSystem(platform::System& system) {
    return LaunchSystem{
        .windows = system.OSName() == "windows",
        .isDir =
            [](const std::string& p) {
                std::error_code ec;
                return fs::is_directory(fsPath(p), ec);
            },
        .exists =
            [](const std::string& p) {
                std::error_code ec;
                return fs::exists(fsPath(p), ec);
            },
        .lookPath = [&system](const std::string& p) { return system.LookPath(p); },
    };
}

std::string linuxSystemProgram(const std::string& windowsName,
                               const std::function<std::string(const std::string&)>& lookPath) {
    static const std::vector<std::string> terminals = {"x-terminal-emulator", "gnome-terminal", "konsole",
                                                       "xfce4-terminal",      "mate-terminal",  "lxterminal",
                                                       "xterm"};
    static const std::vector<std::string> fileManagers = {"nautilus", "dolphin", "thunar", "nemo",
                                                          "caja",     "pcmanfm", "pcmanfm-qt"};
    static const std::vector<std::string> monitors = {"gnome-system-monitor", "plasma-systemmonitor", "ksysguard",
                                                      "xfce4-taskmanager",    "mate-system-monitor",  "lxtask"};
    static const std::vector<std::string> browsers = {"x-www-browser", "microsoft-edge", "google-chrome", "chromium",
                                                      "firefox"};
    const std::vector<std::string>* candidates = nullptr;
    if (windowsName == "cmd.exe" || windowsName == "powershell.exe") candidates = &terminals;
    else if (windowsName == "explorer.exe") candidates = &fileManagers;
    else if (windowsName == "taskmgr.exe") candidates = &monitors;
    else if (windowsName == "msedge.exe") candidates = &browsers;
    if (!candidates) return "";
    for (const auto& name : *candidates)
        if (auto found = lookPath(name); !found.empty()) return found;
    return "";
}

Result<ResolvedLaunch> resolveLaunch(const std::string& target, const std::vector<std::string>& args,
                                     const LaunchSystem& sys) {
    const std::string lower = toLowerASCII(target);
    if (startsWith(lower, "http://") || startsWith(lower, "https://")) {
        if (auto st = checkWebAddress(target); !st) return fail("无效的网址: " + st.error().message());
        return opener(sys, target, "打开网页: " + target);
    }
    if (sys.isDir(target)) {
        if (sys.windows) return ResolvedLaunch{"explorer.exe", {target}, "打开目录: " + target};
        return opener(sys, target, "打开目录: " + target);
    }
    const std::string base = toLowerASCII(lastPathElement(target));
    for (const char* name : {"cmd.exe", "msedge.exe", "taskmgr.exe", "explorer.exe", "powershell.exe"}) {
        if (base != name) continue;
        std::string program = sys.windows ? base : linuxSystemProgram(base, sys.lookPath);
        if (!program.empty()) return ResolvedLaunch{program, args, "启动系统程序: " + base};
    }
    if (auto found = sys.lookPath(target); !found.empty()) return ResolvedLaunch{found, args, "启动程序: " + target};
    if (!sys.exists(target)) return fail("找不到目标程序或路径: " + target);
    return opener(sys, target, "打开: " + target);
}

Result<Launched> launchByTarget(platform::System& system, const std::string& rawTarget,
                                const std::vector<std::string>& args) {
    std::string target = trimSpace(rawTarget);
    if (target.empty()) return fail(ErrorKind::invalidInput, "缺少 target");
    if (target == kDesktopTarget) target = system.KnownFolders().desktop;
    auto resolved = resolveLaunch(target, args, hostLaunchSystem(system));
    if (!resolved) return fail(ErrorKind::invalidInput, resolved.error().message());
    // What the user launches is meant to be seen, a command prompt included.
    auto pid = system.StartDetached(resolved->program, resolved->args, platform::Console::visible);
    if (!pid) {
        // invalidInput is kept for the caller's faults above.
        if (pid.error().is(ErrorKind::invalidInput)) return fail(ErrorKind::other, pid.error().message());
        return fail(pid.error());
    }
    return Launched{*pid, std::move(resolved->summary)};
}

void RemoteControl::handleLaunch(net::Request& req, net::ResponseWriter& w) {
    launchRequest r;
    if (!proto::ReadJSONBody(req, w, proto::kPeerLaunch, [&](const json::Value& v) { return fromJSON(v, r); }))
        return;
    if (trimSpace(r.target).empty()) return proto::WriteJSONError(w, 400, "缺少 target");

    auto launched = launchByTarget(parts_.system, r.target, r.args);
    if (!launched) {
        if (launched.error().is(ErrorKind::invalidInput))
            return proto::WriteJSONError(w, 400, launched.error().message());
        events_.logger().logf("启动 {} 失败: {}", trimSpace(r.target), launched.error().message());
        return proto::WriteJSONError(w, 500, "启动失败: " + launched.error().message());
    }
    events_.Report("launch", "app", fmt::format("已启动 {} (pid={})", launched->summary, launched->pid));
    proto::WriteJSON(w, 200, {{"ok", true}, {"pid", launched->pid}, {"summary", launched->summary}});
}

}  // namespace wendaro::remote
