#include "hubd/options.h"

#include <charconv>

#include "core/files.h"
#include "core/strings.h"
#include "platform/platform.h"

namespace wendaro::hubd {

std::string DefaultHubDataDir() {
    std::string base = platform::Getenv("XDG_DATA_HOME");
    if (base.empty()) base = joinPath(joinPath(platform::HomeDir(), ".local"), "share");
    return joinPath(joinPath(base, "Velkaro"), "hub");
}

Result<HubCommandLine> ParseHubCommandLine(const std::vector<std::string>& args) {
    HubCommandLine cl;
    cl.dataDir = DefaultHubDataDir();
    std::size_t i = 0;
    if (!args.empty() && args[0] == "invite") {
        cl.invite = true;
        i = 1;
    }
    for (; i < args.size(); ++i) {
        std::string arg = args[i];
        if (arg.size() < 2 || arg[0] != '-') return fail(ErrorKind::invalidInput, "unexpected argument: " + arg);
        std::string name = arg.substr(arg[1] == '-' ? 2 : 1);
        std::optional<std::string> value;
        if (auto eq = name.find('='); eq != std::string::npos) {
            value = name.substr(eq + 1);
            name.resize(eq);
        }
        if (name == "h" || name == "help") {
            cl.help = true;
            continue;
        }
        if (!value) {
            if (i + 1 >= args.size()) return fail(ErrorKind::invalidInput, "flag needs an argument: -" + name);
            value = args[++i];
        }
        bool serverOnly = true;
        if (name == "data") {
            cl.dataDir = *value;
            serverOnly = false;
        } else if (name == "listen") {
            cl.listen = *value;
        } else if (name == "tls-cert") {
            cl.tlsCert = *value;
        } else if (name == "tls-key") {
            cl.tlsKey = *value;
        } else if (name == "server-peer") {
            if (trimSpace(*value).empty()) return fail(ErrorKind::invalidInput, "-server-peer needs a URI");
            cl.serverPeers.push_back(trimSpace(*value));
        } else if (name == "online-window-ms") {
            long long ms = 0;
            auto r = std::from_chars(value->data(), value->data() + value->size(), ms);
            if (r.ec != std::errc{} || r.ptr != value->data() + value->size() || ms <= 0)
                return fail(ErrorKind::invalidInput, "invalid value for -online-window-ms: " + *value);
            cl.onlineWindow = std::chrono::milliseconds(ms);
        } else {
            return fail(ErrorKind::invalidInput, "flag provided but not defined: -" + name);
        }
        if (cl.invite && serverOnly) return fail(ErrorKind::invalidInput, "invite takes only -data");
    }
    if (cl.tlsCert.empty() != cl.tlsKey.empty())
        return fail(ErrorKind::invalidInput, "-tls-cert and -tls-key go together");
    if (trimSpace(cl.dataDir).empty()) return fail(ErrorKind::invalidInput, "-data must name a folder");
    return cl;
}

std::string HubUsage(const std::string& program) {
    return "Usage:\n"
           "  " + program + " [options]        run the account hub\n"
           "  " + program + " invite [-data DIR]  create one invitation code and print it\n"
           "\n"
           "Options:\n"
           "  -listen ADDR       address to serve on (default 127.0.0.1:7900)\n"
           "  -data DIR          data folder: hub.db and releases/ (default " + DefaultHubDataDir() + ")\n"
           "  -tls-cert FILE     certificate chain (PEM) to serve HTTPS; needs -tls-key\n"
           "  -tls-key FILE      private key (PEM) of the certificate\n"
           "  -server-peer URI   EasyTier server peer handed to every device (repeatable)\n"
           "  -h                 show this help\n"
           "\n"
           "Releases are published from DIR/releases: desktop.json (version, build, notes,\n"
           "package), desktop/ (the program's files) and packages/ (full packages).\n";
}

}  // namespace wendaro::hubd
