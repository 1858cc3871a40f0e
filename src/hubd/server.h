// The hub's HTTP interface: accounts, devices, the relay and releases, on one
// handler for net::Server. JSON calls take bodies of at most 64 KiB; every
// refusal is {"ok":false,"error":...} with a status of 400 or above. The
// service layer below (accounts, devices, releases) answers with records
// and refuses with an Error; here alone a refusal becomes a status.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <thread>

#include "core/log.h"
#include "hubd/accounts.h"
#include "hubd/devices.h"
#include "hubd/ip_address.h"
#include "hubd/relay.h"
#include "hubd/releases.h"
#include "core/context.h"
#include "net/http.h"

namespace wendaro::hubd {

// Agents refuse a manifest signed more than 14 days ago; signing twice a day
// keeps a running hub's release well inside that.
inline constexpr std::chrono::milliseconds kReleaseResignInterval = std::chrono::hours(12);

struct HubOptions {
    std::string releasesDir;        // the releases laid out by hand
    std::string releaseSecretFile;  // opens the store's release key (release_key.h)
    AccountOptions accounts;
    DeviceOptions devices;
    RelayOptions relay;
    // The operator's proxies (load balancers) in front of the hub: a request
    // from one of them counts as coming from the address its
    // X-Forwarded-For names (ForwardedClientIP). Empty: every request is
    // from its peer.
    std::vector<IPNetwork> trustedProxies;
    std::size_t maxJSONBody = 64 * 1024;
};

class HubServer {
public:
    HubServer(Store& store, HubOptions options, LoggerPtr logger);
    // Stops the release signing.
    ~HubServer();
    HubServer(const HubServer&) = delete;
    HubServer& operator=(const HubServer&) = delete;
    // The handler to serve; it refers to this object, which must outlive it.
    net::Handler Handler();

    // Signs the published release again now, before it returns, and then
    // every interval on a thread of its own until StopReleaseSigning (or the
    // destructor); failures are logged. Called once.
    void StartReleaseSigning(std::chrono::milliseconds interval = kReleaseResignInterval);
    // Ends the signing thread and waits for it; safe to call more than once.
    void StopReleaseSigning();

private:
    void serve(net::Request& req, net::ResponseWriter& w);
    // The caller's account from "Authorization: Bearer <token>", or the
    // refusal already sent.
    std::optional<Account> authenticate(net::Request& req, net::ResponseWriter& w);
    // The address the request came from, through the trusted proxies.
    std::string clientIP(const net::Request& req) const;
    // The request body as JSON, or the refusal already sent (413 past the limit).
    std::optional<json::Value> readJSON(net::Request& req, net::ResponseWriter& w);
    // The body read into a request record, or the refusal already sent.
    template <class T>
    std::optional<T> readRequest(net::Request& req, net::ResponseWriter& w);
    // Answers the refusal with its status; those of 500 and above are logged.
    void refused(net::ResponseWriter& w, const Error& e);
    void refused(net::ResponseWriter& w, int status, const std::string& text);
    void resignRelease();

    void handleRegister(net::Request& req, net::ResponseWriter& w);
    void handleLogin(net::Request& req, net::ResponseWriter& w);
    void handleLogout(net::Request& req, net::ResponseWriter& w);
    void handleCheckin(net::Request& req, net::ResponseWriter& w);
    void handleDevices(net::Request& req, net::ResponseWriter& w);
    void handleHeartbeat(net::Request& req, net::ResponseWriter& w);
    void handleRename(net::Request& req, net::ResponseWriter& w);

    HubOptions opt_;
    LoggerPtr log_;
    Accounts accounts_;
    Devices devices_;
    Relay relay_;
    Releases releases_;
    net::Router router_;
    ContextPtr signStop_;  // cancels the signing thread; null while none runs
    std::thread signer_;
};

// The status a refusal of the service layer is answered with: 400
// invalidInput, 401 unauthorized, 403 permission, 404 notFound, 409 exists,
// 429 limited, 503 deadline (no capacity in time) and unavailable (the
// database down for now), 500 anything else.
int HttpStatus(ErrorKind kind);

// The release routes, which need no account; GET and HEAD only.
void ServeLatestRelease(Releases& releases, net::Request& req, net::ResponseWriter& w);
void ServeReleaseKey(Releases& releases, net::Request& req, net::ResponseWriter& w);
// For req.path under "/downloads/", with ranges.
void ServeReleaseDownload(Releases& releases, net::Request& req, net::ResponseWriter& w);

// The bearer token of an Authorization header; "" when there is none.
std::string BearerToken(const net::Headers& headers);

}  // namespace wendaro::hubd
