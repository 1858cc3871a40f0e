// The virtual network: finding this machine's address on it, and starting
// and stopping the EasyTier program that provides it. The hub hands out the
// address, the network name and secret and the server peers at every
// check-in; when the machine has no address in 10.144.144.0/24 yet, EasyTier
// is started with a generated easytier.toml and given a moment to bring the
// address up.
//
// The decisions (address matching, search order, file contents, waiting)
// are plain functions over what the platform reports, so they are tested
// without touching the machine's interfaces.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/log.h"
#include "core/mutex.h"
#include "platform/child_process.h"
#include "platform/net_interfaces.h"
#include "platform/system.h"
#include "proto/virtual_network.h"

namespace wendaro::hub {

// This machine's addresses on the virtual network start with this.
inline constexpr std::string_view kEasyTierPrefix = proto::kVirtualNetworkPrefix;
// The display name when neither the device name nor the host name is known.
inline constexpr std::string_view kDisplayNameFallback = "velkaro-pc";

// "easytier-core" (with ".exe" on Windows).
std::string easyTierProgramName();

// The first IPv4 address of an interface that is up and not a loopback,
// that matches `prefixOrCIDR`, as dotted text; "" when none does.
// `prefixOrCIDR` (trimmed; empty means kEasyTierPrefix) is either a network
// such as 10.144.144.0/24, matched by membership (an unparsable network
// matches nothing), or a text the dotted address must start with. Only
// addresses with a prefix length count; IPv4-mapped IPv6 addresses count as
// IPv4, other IPv6 addresses, 127.0.0.0/8 and 169.254.0.0/16 never match.
// A list that could not be read matches nothing.
std::string detectEasyTierIPIn(const Result<std::vector<platform::NetInterface>>& interfaces,
                               std::string_view prefixOrCIDR);
// The same over this machine's interfaces.
std::string DetectLocalEasyTierIP(std::string_view prefixOrCIDR);

// The EasyTier program to start: the trimmed configured path, else the
// program next to `executablePath`, else in its "easytier" sub-folder; the
// first that exists and is not a folder, or "". The search path is not
// consulted.
std::string findEasyTierBinaryIn(std::string_view configured, const std::string& executablePath);
// The same next to the program system runs.
std::string FindEasyTierBinary(platform::System& system, std::string_view configured);

// What the hub assigns for the virtual network.
struct EasyTierNetwork {
    std::string ip;  // e.g. 10.144.144.7
    std::string networkName;
    std::string networkSecret;
    std::vector<std::string> serverPeers;  // EasyTier peer URIs
};

// The text of easytier.toml: instance and host name (the trimmed display
// name, or kDisplayNameFallback), the trimmed address, no listeners, the
// network identity, one [[peer]] section per non-blank server peer in the
// hub's order, and the fixed flags. Values are TOML basic strings: quote,
// backslash and control characters are escaped, everything else (Chinese
// included) is written as it is; bytes that are not UTF-8 become U+FFFD.
std::string buildEasyTierTOML(std::string_view displayName, const EasyTierNetwork& network);

// Writes easytier.toml (owner-only, replacing the old one) into configDir
// (created with its parents; empty: the program's folder) and starts the
// program on system, hidden, with "-c <file>" in the program's own folder.
Result<std::unique_ptr<platform::ChildProcess>> startEasyTierProcess(platform::System& system,
                                                                     const std::string& program,
                                                                     const std::string& configDir,
                                                                     std::string_view displayName,
                                                                     const EasyTierNetwork& network);

// The EasyTier child this node started (`etMu`, `etCmd`). `etMu` is held for
// a whole start and for a stop, so two check-ins never start two children;
// it is taken before the hub's lock. Only a child started here is ever
// killed. Thread-safe.
class EasyTier {
public:
    using InterfaceLister = std::function<Result<std::vector<platform::NetInterface>>()>;
    struct Options {
        // Where detection looks; tests hand in a list of their own.
        InterfaceLister interfaces = platform::ListInterfaces;
        // How long a start waits for the address to appear, and how often
        // it looks.
        std::chrono::milliseconds ipWait{12000};
        std::chrono::milliseconds ipPoll{250};
    };

    // The child is started on system, which outlives the part.
    EasyTier(platform::System& system, LoggerPtr logger);
    EasyTier(platform::System& system, LoggerPtr logger, Options options);
    // Stops a child still running and joins the watchers.
    ~EasyTier();
    EasyTier(const EasyTier&) = delete;
    EasyTier& operator=(const EasyTier&) = delete;

    // DetectLocalEasyTierIP over the configured interface list.
    std::string detect(std::string_view prefixOrCIDR = kEasyTierPrefix) const;

    struct Outcome {
        bool started = false;
        std::string ip;  // the address to report
    };
    // Joins the machine to the virtual network unless it is on it already
    // (an address in kEasyTierPrefix is up) or a child of ours still runs.
    // `easyTierBin` gives the configured program path; it is called with
    // `etMu` held. The wait for the address ends early when ctx ends; the
    // hub's address is reported then, as after the time-out.
    Result<Outcome> nodeEasyTier(const ContextPtr& ctx, const std::string& configDir,
                                 std::string_view displayName, const EasyTierNetwork& network,
                                 const std::function<std::string()>& easyTierBin);
    // Kills the child this node started, if one still runs.
    void stopEasyTier();

    // Polls detect() until an address in kEasyTierPrefix shows up (returned)
    // or the time-out passes or ctx ends (the trimmed expected address).
    std::string waitEasyTierIP(const ContextPtr& ctx, std::string_view expected,
                               std::chrono::milliseconds timeout) const;

    // The process id of the running child; 0 when there is none.
    int childPid() const;

private:
    struct Watcher {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    void joinFinishedWatchersLocked() REQUIRES(etMu_);

    platform::System& system_;
    const LoggerPtr logger_;
    const Options options_;
    mutable Mutex etMu_;
    std::shared_ptr<platform::ChildProcess> etCmd_ GUARDED_BY(etMu_);
    std::vector<Watcher> watchers_ GUARDED_BY(etMu_);
};

}  // namespace wendaro::hub
