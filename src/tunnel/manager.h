// The tunnel manager: the forwarding rules kept in tunnels.json in the node's
// data directory, one loopback listener for every enabled rule, and the live
// state of each listener for the console.
//
// A rule's listener accepts on 127.0.0.1:localPort; each client connection
// gets a connection to remoteHost:remotePort (8 s to connect) and bytes are
// copied both ways, each direction until its sender closes, counted as they
// pass. Once one direction has closed, the connection is released when it
// moves no byte for the idle limit (60 s unless options say otherwise). Stopping a listener (Save, Toggle, Delete, CloseAll) closes it, ends
// every connection it forwards and joins every thread it started before it
// returns, so nothing outlives it.
//
// Thread-safe. Lock order: the manager's mutex before a listener's own; the
// listener's threads take only the listener's. Counters are atomics read
// without a lock.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/log.h"
#include "core/mutex.h"
#include "tunnel/options.h"
#include "tunnel/records.h"

namespace wendaro::tunnel {

class TunnelRuntime;

class TunnelManager {
public:
    // Reads <dataDir>/tunnels.json (bare "tunnels.json" when dataDir is
    // empty) and starts every enabled rule; a missing file is created with
    // the default rules, all disabled, aimed at the host of peerAddr (or
    // 127.0.0.1). A file that cannot be read is logged and left alone, and
    // the manager starts without rules. Problems go to logger (the default
    // logger when null); the manager is returned in every case. Every
    // listener it starts runs with options.
    static std::unique_ptr<TunnelManager> NewTunnelManager(const std::string& dataDir, const std::string& peerAddr,
                                                           LoggerPtr logger, TunnelOptions options = {});
    ~TunnelManager();
    TunnelManager(const TunnelManager&) = delete;
    TunnelManager& operator=(const TunnelManager&) = delete;

    // Every rule with its live state, in list order. An enabled rule whose
    // listener could not start shows the listen error as its lastError.
    std::vector<TunnelView> List() const;
    // Stores a new or changed rule (matched by id; an empty id gets a new
    // one) and restarts its listener when it is enabled. Returns the rule's
    // view with the first error: a port out of range (nothing changes, empty
    // view), the listen error (the rule is stored all the same) or the write
    // error of tunnels.json.
    std::pair<TunnelView, Status> Save(TunnelRule rule);
    // Sets a rule's enabled flag; enabling a running rule restarts its
    // listener. The write error wins over the listen error.
    Status Toggle(const std::string& id, bool enabled);
    Status Delete(const std::string& id);
    // Stops every listener and connection, once; rules and file stay.
    void CloseAll();

    const std::string& path() const { return path_; }

    // The rules a first start writes, aimed at remoteHost.
    static std::vector<TunnelRule> defaultRules(const std::string& remoteHost);

private:
    TunnelManager(std::string path, std::string peerAddr, LoggerPtr logger, TunnelOptions options);

    Status persistLocked() REQUIRES(mu_);
    TunnelView viewLocked(const TunnelRule& rule) const REQUIRES(mu_);
    Result<TunnelRuntime*> startLocked(const TunnelRule& rule) REQUIRES(mu_);
    void stopLocked(const std::string& id) REQUIRES(mu_);
    std::string defaultHost() const;

    mutable Mutex mu_;
    const std::string path_;
    const std::string peerAddr_;
    const LoggerPtr logger_;
    const TunnelOptions options_;
    std::vector<TunnelRule> rules_ GUARDED_BY(mu_);
    std::map<std::string, std::unique_ptr<TunnelRuntime>> runs_ GUARDED_BY(mu_);
    // Why an enabled rule has no listener, by rule id, until it is stopped
    // or started again: the list shows it in place of the runtime's error.
    std::map<std::string, std::string> startErrs_ GUARDED_BY(mu_);
    std::once_flag closeOnce_;
};

}  // namespace wendaro::tunnel
