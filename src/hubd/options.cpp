#include "hubd/options.h"

#include <charconv>
#include <filesystem>
#include <optional>

#include "core/files.h"
#include "core/strings.h"

namespace wendaro::hubd {

namespace fs = std::filesystem;

std::string DefaultHubDataDir(platform::System& system) {
    std::string base = system.Getenv("XDG_DATA_HOME");
    if (base.empty()) base = joinPath(joinPath(system.HomeDir(), ".local"), "share");
    return joinPath(joinPath(base, "Velkaro"), "hub");
}

Status EnsureDataDir(const std::string& dataDir) {
    std::error_code ec;
    fs::create_directories(fsPath(dataDir), ec);
    if (ec) return fail(pathError("mkdir", dataDir, ec));
    fs::permissions(fsPath(dataDir), fs::perms::owner_all, ec);
    return {};
}

namespace {

constexpr std::pair<std::string_view, HubCommand> kCommands[] = {
    {"invite", HubCommand::invite}, {"keygen", HubCommand::keygen}, {"release", HubCommand::release},
    {"revoke", HubCommand::revoke}, {"migrate", HubCommand::migrate}};

// Which command a flag other than the store's and -h belongs to.
HubCommand commandOf(std::string_view flag) {
    for (std::string_view f : {"version", "build", "notes"})
        if (flag == f) return HubCommand::release;
    if (flag == "user") return HubCommand::revoke;
    return HubCommand::serve;
}

// A whole number from 1 to most, or none.
std::optional<long long> positive(const std::string& text, long long most) {
    long long v = 0;
    auto r = std::from_chars(text.data(), text.data() + text.size(), v);
    if (r.ec != std::errc{} || r.ptr != text.data() + text.size() || v <= 0 || v > most) return std::nullopt;
    return v;
}

std::string_view commandName(HubCommand c) {
    for (const auto& [name, cmd] : kCommands)
        if (cmd == c) return name;
    return "serving";
}

}  // namespace

Result<HubCommandLine> ParseHubCommandLine(const std::vector<std::string>& args, const std::string& defaultDataDir) {
    HubCommandLine cl;
    cl.dataDir = defaultDataDir;
    std::size_t i = 0;
    if (!args.empty()) {
        for (const auto& [name, cmd] : kCommands) {
            if (args[0] == name) {
                cl.command = cmd;
                i = 1;
            }
        }
    }
    bool haveBuild = false;
    for (; i < args.size(); ++i) {
        std::string arg = args[i];
        if (cl.command == HubCommand::release && (arg.size() < 2 || arg[0] != '-')) {
            if (!cl.folder.empty()) return fail(ErrorKind::invalidInput, "release takes one folder, not also " + arg);
            cl.folder = arg;
            continue;
        }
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
        bool storeFlag = name == "data" || name == "db" || name == "db-conns" || name == "release-secret";
        if (!storeFlag && commandOf(name) != cl.command)
            return fail(ErrorKind::invalidInput, std::string(commandName(cl.command)) + " does not take -" + name);
        if (name == "data") {
            cl.dataDir = *value;
        } else if (name == "db") {
            if (trimSpace(*value).empty()) return fail(ErrorKind::invalidInput, "-db needs a connection string");
            cl.db = *value;
        } else if (name == "release-secret") {
            if (trimSpace(*value).empty()) return fail(ErrorKind::invalidInput, "-release-secret must name a file");
            cl.releaseSecret = *value;
        } else if (name == "db-conns") {
            auto r = std::from_chars(value->data(), value->data() + value->size(), cl.dbConns);
            if (r.ec != std::errc{} || r.ptr != value->data() + value->size() || cl.dbConns < 1)
                return fail(ErrorKind::invalidInput, "-db-conns must be a positive integer: " + *value);
        } else if (name == "listen") {
            cl.listen = *value;
        } else if (name == "tls-cert") {
            cl.tlsCert = *value;
        } else if (name == "tls-key") {
            cl.tlsKey = *value;
        } else if (name == "server-peer") {
            if (trimSpace(*value).empty()) return fail(ErrorKind::invalidInput, "-server-peer needs a URI");
            cl.serverPeers.push_back(trimSpace(*value));
        } else if (name == "trusted-proxy") {
            for (const auto& item : split(*value, ',')) {
                auto net = ParseIPNetwork(item);
                if (!net) return fail(ErrorKind::invalidInput, "-trusted-proxy takes addresses or networks (ADDR/BITS): " + *value);
                cl.trustedProxies.push_back(*net);
            }
        } else if (name == "idle-timeout" || name == "header-timeout") {
            auto s = positive(*value, 86400);
            if (!s) return fail(ErrorKind::invalidInput, "invalid value for -" + name + ": " + *value);
            (name == "idle-timeout" ? cl.idleTimeout : cl.headerTimeout) = std::chrono::seconds(*s);
        } else if (name == "max-conns" || name == "max-conns-per-addr" || name == "max-threads") {
            auto n = positive(*value, 10'000'000);
            if (!n) return fail(ErrorKind::invalidInput, "invalid value for -" + name + ": " + *value);
            (name == "max-conns" ? cl.maxConns : name == "max-threads" ? cl.maxThreads : cl.maxConnsPerAddr) =
                static_cast<std::size_t>(*n);
        } else if (name == "online-window-ms") {
            long long ms = 0;
            auto r = std::from_chars(value->data(), value->data() + value->size(), ms);
            if (r.ec != std::errc{} || r.ptr != value->data() + value->size() || ms <= 0)
                return fail(ErrorKind::invalidInput, "invalid value for -online-window-ms: " + *value);
            cl.onlineWindow = std::chrono::milliseconds(ms);
        } else if (name == "time-offset-ms") {
            long long ms = 0;
            auto r = std::from_chars(value->data(), value->data() + value->size(), ms);
            if (r.ec != std::errc{} || r.ptr != value->data() + value->size())
                return fail(ErrorKind::invalidInput, "invalid value for -time-offset-ms: " + *value);
            cl.timeOffset = std::chrono::milliseconds(ms);
        } else if (name == "version") {
            cl.version = *value;
        } else if (name == "build") {
            auto r = std::from_chars(value->data(), value->data() + value->size(), cl.build);
            if (r.ec != std::errc{} || r.ptr != value->data() + value->size() || cl.build <= 0)
                return fail(ErrorKind::invalidInput, "-build must be a positive integer: " + *value);
            haveBuild = true;
        } else if (name == "notes") {
            cl.notes = *value;
        } else if (name == "user") {
            cl.user = trimSpace(*value);
        } else {
            return fail(ErrorKind::invalidInput, "flag provided but not defined: -" + name);
        }
    }
    if (cl.tlsCert.empty() != cl.tlsKey.empty())
        return fail(ErrorKind::invalidInput, "-tls-cert and -tls-key go together");
    if (trimSpace(cl.dataDir).empty()) return fail(ErrorKind::invalidInput, "-data must name a folder");
    if (cl.command == HubCommand::release && !cl.help) {
        if (cl.version.empty() || !haveBuild) return fail(ErrorKind::invalidInput, "release needs -version and -build");
        if (cl.folder.empty()) return fail(ErrorKind::invalidInput, "release needs the folder to publish");
    }
    if (cl.command == HubCommand::migrate && !cl.help && cl.db.empty())
        return fail(ErrorKind::invalidInput, "migrate needs -db CONNINFO, the database to copy the hub into");
    if (cl.command == HubCommand::revoke && !cl.help && cl.user.empty())
        return fail(ErrorKind::invalidInput, "revoke needs -user NAME");
    return cl;
}

std::string HubUsage(const std::string& program, const std::string& defaultDataDir) {
    return "Usage:\n"
           "  " + program + " [options]            run the account hub\n"
           "  " + program + " invite [-data DIR | -db CONNINFO]\n"
           "      create one invitation code and print it\n"
           "  " + program + " keygen [-data DIR | -db CONNINFO] [-release-secret FILE]\n"
           "      create the release signing key in the store, sealed with the release\n"
           "      secret (made when missing), and print its public key (base64) on one\n"
           "      line; an existing key is never replaced: then it exits 1 and names the\n"
           "      store and the key's public key\n"
           "  " + program + " release [-data DIR | -db CONNINFO] [-release-secret FILE]\n"
           "                -version V -build N [-notes TEXT] FOLDER\n"
           "      publish every file under FOLDER into the store as the desktop release V\n"
           "      (dotted numbers, optional leading v) build N (a positive integer), signed\n"
           "      with the key (agents install signed releases only). Every hub of the\n"
           "      store serves it at once and signs it again every 12 hours. Refused,\n"
           "      leaving the served release as it was: no key (run keygen first),\n"
           "      symbolic links or special files in FOLDER, paths with \\ or :, an empty\n"
           "      FOLDER. Files named config.json, tunnels.json or quick_apps.json are\n"
           "      left out.\n"
           "  " + program + " revoke [-data DIR | -db CONNINFO] -user NAME\n"
           "      end every login token of the account NAME at once, for a running hub\n"
           "      too: each of its devices must log in again. Tokens also end by\n"
           "      themselves after 90 days without use.\n"
           "  " + program + " migrate [-data DIR] -db CONNINFO\n"
           "      copy the hub of DIR/hub.db (accounts, invitations, login tokens,\n"
           "      devices, login limits, the releases and their key) into an empty\n"
           "      PostgreSQL database, refusing one that is not empty; stop the hub\n"
           "      first. Then serve with -db CONNINFO and the same release secret: its\n"
           "      devices go on with their tokens, ids and addresses.\n"
           "\n"
           "Options:\n"
           "  -listen ADDR       address to serve on (default 127.0.0.1:7900)\n"
           "  -data DIR          data folder: hub.db, release_secret, releases/ laid out by\n"
           "                     hand (default " + defaultDataDir + ")\n"
           "  -db CONNINFO       keep accounts, devices, releases and their key in PostgreSQL\n"
           "                     instead of DIR/hub.db (\"postgres://user@host/db\" or\n"
           "                     \"host=... dbname=...\", as libpq reads it; the password from\n"
           "                     there or PGPASSFILE). Any number of hubs with the same -db\n"
           "                     serve the same accounts and the same release\n"
           "  -db-conns N        connections to PostgreSQL per hub at most (default 8)\n"
           "  -release-secret FILE\n"
           "                     the secret that seals the release key in the store (default\n"
           "                     DIR/release_secret, made by keygen); every hub of one store\n"
           "                     needs a copy of the same file to sign\n"
           "  -tls-cert FILE     certificate chain (PEM) to serve HTTPS; needs -tls-key\n"
           "  -tls-key FILE      private key (PEM) of the certificate\n"
           "  -server-peer URI   EasyTier server peer handed to every device (repeatable)\n"
           "  -idle-timeout SECONDS\n"
           "                     how long a kept-alive connection may wait for its next\n"
           "                     request (default 60)\n"
           "  -header-timeout SECONDS\n"
           "                     how long a request header may take to arrive, and a new\n"
           "                     connection's first request to begin (default 15)\n"
           "  -max-conns N       open connections at most (default 50000); an idle one\n"
           "                     costs a descriptor and no thread. The hub raises its\n"
           "                     descriptor limit to the hard limit and warns below that\n"
           "  -max-conns-per-addr N\n"
           "                     open connections from one address at most (default\n"
           "                     20000); behind a load balancer, raise it to -max-conns\n"
           "  -max-threads N     requests served at once (default 256); those arriving\n"
           "                     beyond that wait their turn\n"
           "  -trusted-proxy ADDR[/BITS][,...]\n"
           "                     load balancers in front of the hub (repeatable): a request\n"
           "                     from one counts as from the address its X-Forwarded-For\n"
           "                     names, for the login limits and the devices' addresses\n"
           "  -h                 show this help\n"
           "\n"
           "Without a release published by the release command, releases are served from\n"
           "a folder laid out by hand in DIR/releases: desktop.json (version, build, notes,\n"
           "package), desktop/ (the program's files) and packages/ (full packages),\n"
           "signed on each request with the key when there is one.\n";
}

}  // namespace wendaro::hubd
