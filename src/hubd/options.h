// The wendaro-hub command line:
//   wendaro-hub [-listen ADDR] [-data DIR] [-db CONNINFO [-db-conns N]] [-release-secret FILE]
//               [-tls-cert FILE -tls-key FILE] [-server-peer URI]... [-idle-timeout SECONDS]
//               [-header-timeout SECONDS] [-max-conns N] [-max-conns-per-addr N] [-max-threads N]
//               [-trusted-proxy ADDR[/BITS][,...]]...
//   wendaro-hub invite [-data DIR | -db CONNINFO]
//   wendaro-hub keygen [-data DIR | -db CONNINFO] [-release-secret FILE]
//   wendaro-hub revoke [-data DIR | -db CONNINFO] -user NAME
//   wendaro-hub release [-data DIR | -db CONNINFO] [-release-secret FILE] -version V -build N [-notes TEXT] FOLDER
//   wendaro-hub migrate [-data DIR] [-release-secret FILE] -db CONNINFO
// Options take "-name value" or "-name=value", with one dash or two.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/error.h"
#include "hubd/ip_address.h"
#include "platform/system.h"

namespace wendaro::hubd {

enum class HubCommand {
    serve,
    invite,   // print one new invitation code and exit
    keygen,   // create the release signing key, print its public key
    release,  // publish a built installation
    revoke,   // end every login token of one account
    migrate,  // copy DIR/hub.db, releases included, into an empty PostgreSQL database
};

struct HubCommandLine {
    bool help = false;
    HubCommand command = HubCommand::serve;
    std::string listen = "127.0.0.1:7900";
    std::string dataDir;
    // The shared PostgreSQL store instead of DIR/hub.db; empty: SQLite.
    std::string db;
    int dbConns = 8;
    // The secret that seals the release key in the store (release_key.h):
    // every hub of one store needs the same. Empty: DIR/release_secret.
    std::string releaseSecret;
    std::string tlsCert;
    std::string tlsKey;
    std::vector<std::string> serverPeers;
    // How long a keep-alive connection may wait for its next request: longer
    // than the agents' heartbeat interval (25 s), so that each agent keeps
    // one connection (and one TLS handshake) for all its heartbeats.
    std::chrono::seconds idleTimeout{60};
    // How long a request header may take to arrive, and a new connection's
    // first request to begin (the agent's own server waits as long).
    std::chrono::seconds headerTimeout{15};
    // Open connections in all: one per agent, each waiting for its next
    // heartbeat without a thread, so far more than the agent's own server
    // takes. Each costs a descriptor (the hub raises its own limit to the
    // most it may) and some 16 KiB.
    std::size_t maxConns = 50000;
    // Per remote address: high enough for the agents behind one NAT or one
    // load balancer's address, low enough that one host cannot take every
    // place. Behind a load balancer that is the only client, raise it to
    // maxConns.
    std::size_t maxConnsPerAddr = 20000;
    // Requests served at once, each on a thread of its own; connections
    // whose requests arrive beyond that wait their turn. Heartbeats wait
    // for the store, so more threads only crowd it: 20,000 agents sending
    // at once are served sooner by 64 threads than by 1,024; the room left
    // is for relayed transfers, which hold theirs while they last.
    std::size_t maxThreads = 256;
    // The load balancers in front of the hub whose X-Forwarded-For is
    // believed (HubOptions::trustedProxies).
    std::vector<IPNetwork> trustedProxies;
    // release
    std::string version;
    std::int64_t build = 0;
    std::string notes;
    std::string folder;
    // revoke
    std::string user;
    // Not in the help text: tests shorten the window in which a device counts
    // as online ("-online-window-ms").
    std::chrono::milliseconds onlineWindow{75000};
    // Not in the help text either: tests move the hub's clock ahead
    // ("-time-offset-ms") to see login tokens end.
    std::chrono::milliseconds timeOffset{0};
};

// $XDG_DATA_HOME/Velkaro/hub, with ~/.local/share for XDG_DATA_HOME, as
// system's environment and home folder give them.
std::string DefaultHubDataDir(platform::System& system);
// Creates the data folder, owner-only, when it is missing.
Status EnsureDataDir(const std::string& dataDir);
// defaultDataDir is the data folder without -data.
Result<HubCommandLine> ParseHubCommandLine(const std::vector<std::string>& args, const std::string& defaultDataDir);
std::string HubUsage(const std::string& program, const std::string& defaultDataDir);

}  // namespace wendaro::hubd
