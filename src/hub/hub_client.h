// The account hub client inside the node: the account state, every call to
// the hub, the merge of the hub's device list into the node's, and the
// heartbeat loop.
//
// The hub is an HTTP service: JSON bodies, "Authorization: Bearer <account
// token>" on every call made while logged in, and a failure (status 300 or
// above) carrying its message under "error". Calls take the caller's context
// for their deadline; the client sets none of its own beyond the shared HTTP
// client's 6 s connect time-out.
//
// Thread safety: any number of threads may call at once (console handlers,
// the start-up check-in, the heartbeat loop). The account fields are guarded
// by `hubMu`, which is never held across a network call and never together
// with the device list's lock; check-ins are not serialised beyond that, so
// of two concurrent merges the later wins.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/json.h"
#include "core/log.h"
#include "core/mutex.h"
#include "core/record_fields.h"
#include "hub/easytier.h"
#include "hub/node_access.h"
#include "net/http.h"
#include "platform/desktop.h"
#include "platform/system.h"
#include "proto/hub_api.h"

namespace wendaro::hub {

// The account as the console shows it.
struct HubAccountState {
    bool LoggedIn = false;  // both the token and the hub URL are set
    std::string HubURL, Username, DeviceID, DeviceName, EasyTierIP, LastSyncErr;
};
constexpr auto recordFields(std::type_identity<HubAccountState>) {
    using json::field;
    return json::fields(field("logged_in", &HubAccountState::LoggedIn), field("hub_url", &HubAccountState::HubURL),
                        field("username", &HubAccountState::Username), field("device_id", &HubAccountState::DeviceID),
                        field("device_name", &HubAccountState::DeviceName),
                        field("easytier_ip", &HubAccountState::EasyTierIP),
                        field("last_sync_err", &HubAccountState::LastSyncErr).omitIfEmpty());
}
json::Value toJSON(const HubAccountState& s);

// The account fields config.json keeps.
struct HubAccount {
    std::string hubURL, accountUser, accountToken, deviceID, deviceName, easyTierBin;
};

// Reply bodies are read up to this size; the rest is left unread.
inline constexpr std::size_t kHubReplyLimit = 4 << 20;

// Decodes a success reply's JSON value.
using ReplyDecoder = std::function<Status(const json::Value&)>;

// One call: method to baseURL (normalised by withScheme) + path, with `body`
// as JSON when given and the bearer token when non-empty. A success reply is
// decoded by `decode` when given. Errors: "未配置 Hub 地址", "连接 Hub 失败:
// <cause>", a body read error as it is, "解析 Hub 响应失败: <cause>", and for
// status 300 or above the reply's trimmed "error" text or else "HTTP <status>".
Status hubJSON(net::Client& client, const ContextPtr& ctx, const std::string& method, std::string_view baseURL,
               std::string_view path, const std::string& token, const json::Value* body, const ReplyDecoder& decode);

// The peer API port of a listen address: its port when that is 1..65535,
// else the whole text when it is such a number, else 7802.
int syncPortFromListen(std::string_view listen);

// Replaces the device list with the hub's: devices the user entered (ids
// "manual-…", and "peer-…" other than "peer-1") stay first in their order,
// then every hub device but this one
// (ownID) and those without an id, each reachable directly (its "addr", else
// its virtual-network address and sync port) and through the hub's relay.
// The active device stays when still listed; otherwise the first online hub
// device, else the first entry, becomes active.
void mergeHubDevices(DeviceList& devices, const std::vector<proto::HubDevice>& list, std::string_view hubURL,
                     const std::string& accountToken, const std::string& ownID);

class HubClient {
public:
    struct Options {
        std::chrono::milliseconds heartbeatInterval{25000};
        std::chrono::milliseconds heartbeatTimeout{20000};
    };
    // What the client works with; every reference outlives the client.
    struct Parts {
        HubSettings& settings;            // listen address and token for the check-in, the release key
        DeviceList& devices;              // where the hub's devices go
        net::Client& http;                // the node's shared HTTP client
        platform::ScreenCapture& screen;  // the screen size
        platform::System& system;         // the Apollo check, OS and architecture
        EasyTier& easyTier;
        LoggerPtr logger;
        std::string hostname;
        std::string dataDir;  // where easytier.toml goes
    };

    // `easyTierIP` is the address detected at start, or "".
    HubClient(Parts parts, HubAccount account, std::string easyTierIP);
    HubClient(Parts parts, HubAccount account, std::string easyTierIP, Options options);
    // Stops the heartbeat loop.
    ~HubClient();
    HubClient(const HubClient&) = delete;
    HubClient& operator=(const HubClient&) = delete;

    // Create an account (or log in), store it, then check in. The account
    // stays stored when the check-in fails; its error is returned and kept
    // as the last sync error. When no release key is set yet, the hub's
    // ("/api/releases/key") becomes the key updates are checked against;
    // a key already set is never replaced, and a hub without one leaves
    // updates refused until a key is set. A non-blank deviceName given at
    // registration names this machine from the first check-in on.
    Status HubRegister(const ContextPtr& ctx, const std::string& hubURL, const std::string& user,
                       const std::string& password, const std::string& inviteCode,
                       const std::string& deviceName = "");
    Status HubLogin(const ContextPtr& ctx, const std::string& hubURL, const std::string& user,
                    const std::string& password);
    // Tells the hub, then clears the local login whatever the hub said; the
    // error returned is only a warning.
    Status HubLogout(const ContextPtr& ctx);
    // Reports this machine, joins the virtual network and merges the device
    // list. A virtual-network failure is logged and kept as the last sync
    // error but does not fail the check-in.
    Status HubCheckinAndSync(const ContextPtr& ctx);
    Status HubRenameDevice(const ContextPtr& ctx, const std::string& id, const std::string& name);
    // Starts the heartbeat loop once: every heartbeatInterval, while logged
    // in, a heartbeat (hubHeartbeatOnce). Returns at once.
    void StartHubSync(const ContextPtr& ctx);
    // Ends the loop and waits for it; safe to call more than once.
    void StopHubSync();

    HubAccountState hubState() const EXCLUDES(hubMu_);
    std::string AccountToken() const EXCLUDES(hubMu_);
    // The account fields as they are now, for writing config.json.
    HubAccount Account() const EXCLUDES(hubMu_);

    Result<std::vector<proto::HubDevice>> hubFetchDevices(const ContextPtr& ctx);
    // One heartbeat, then a device list fetch and merge unless the reply's
    // list revision is the one of the last fetch: the first heartbeat after
    // a check-in or login fetches, and so does every one to a hub that
    // sends no revision.
    Status hubHeartbeatOnce(const ContextPtr& ctx);

private:
    // Sends a registration or login to base (the hub URL with its scheme),
    // then stores the account and checks in.
    Status signIn(const ContextPtr& ctx, const std::string& base, const proto::HubRoute& route,
                  const json::Value& body, const std::string& deviceName);
    void setAccount(const std::string& hubURL, const std::string& user, const std::string& token)
        EXCLUDES(hubMu_);
    // Takes the hub's release key into the settings when they hold none;
    // failures are logged, the login stands.
    void learnReleaseKey(const ContextPtr& ctx, const std::string& base);
    void setLastSyncErr(const std::string& text) EXCLUDES(hubMu_);
    void heartbeatLoop(ContextPtr ctx);
    net::Client& http() { return parts_.http; }

    Parts parts_;
    const Options options_;
    mutable SharedMutex hubMu_;
    HubAccount account_ GUARDED_BY(hubMu_);
    std::string easyTierIP_ GUARDED_BY(hubMu_);
    std::string lastSyncErr_ GUARDED_BY(hubMu_);
    // The list revision of the last heartbeat that fetched the device list;
    // empty: the next heartbeat fetches.
    std::string devicesRev_ GUARDED_BY(hubMu_);
    ContextPtr hubStop_ GUARDED_BY(hubMu_);  // the loop's context; null while no loop runs
    std::thread hubLoop_ GUARDED_BY(hubMu_);  // `hubWG`: the one loop
};

}  // namespace wendaro::hub
