// The hub's HTTP interface: accounts, devices, the relay and releases, on one
// handler for net::Server. JSON calls take bodies of at most 64 KiB; every
// refusal is {"ok":false,"error":...} with a status of 400 or above.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "core/log.h"
#include "hubd/accounts.h"
#include "hubd/devices.h"
#include "hubd/relay.h"
#include "hubd/releases.h"
#include "net/http.h"

namespace wendaro::hubd {

struct HubOptions {
    std::string releasesDir;
    AccountOptions accounts;
    DeviceOptions devices;
    RelayOptions relay;
    std::size_t maxJSONBody = 64 * 1024;
};

class HubServer {
public:
    HubServer(Store& store, HubOptions options, LoggerPtr logger);
    // The handler to serve; it refers to this object, which must outlive it.
    net::Handler Handler();

private:
    void serve(net::Request& req, net::ResponseWriter& w);
    // The caller's account from "Authorization: Bearer <token>", or the
    // refusal already sent.
    std::optional<Account> authenticate(net::Request& req, net::ResponseWriter& w);
    // The request body as JSON, or the refusal already sent (413 past the limit).
    std::optional<json::Value> readJSON(net::Request& req, net::ResponseWriter& w);
    void refused(net::ResponseWriter& w, const ApiError& e);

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
};

// The bearer token of an Authorization header; "" when there is none.
std::string BearerToken(const net::Headers& headers);

}  // namespace wendaro::hubd
