// A hub for the hub client's tests: a real HTTP server on loopback that
// answers each "METHOD /path" with the reply the test set (404 with an
// "error" otherwise) and records every request it saw. And the pieces a
// HubClient works with, put together over that hub.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/files.h"
#include "core/json.h"
#include "core/log.h"
#include "core/strings.h"
#include "fake_desktop.h"
#include "fake_system.h"
#include "hub/easytier.h"
#include "hub/hub_client.h"
#include "net/net_test_util.h"
#include "node/devices.h"
#include "node/settings.h"
#include "test_support.h"

namespace wendaro::testing {

class FakeHub {
public:
    struct Seen {
        std::string method, path, authorization, contentType, body;
        bool hasBody = false;  // a Content-Length or chunked body was sent
        json::Value json() const { return json::parse(body).value_or(json::Value()); }
    };
    struct Reply {
        int status = 200;
        std::string body;
    };

    FakeHub() : server_([this](net::Request& req, net::ResponseWriter& w) { serve(req, w); }) {}

    std::string url() const { return "http://127.0.0.1:" + std::to_string(server_.port()); }

    // Sets the reply to "METHOD /path".
    void on(const std::string& route, Reply reply) {
        std::lock_guard lock(mu_);
        replies_[route] = std::move(reply);
    }
    void onJSON(const std::string& route, const json::Value& body, int status = 200) {
        on(route, {status, json::encode(body)});
    }

    std::vector<Seen> seen() const {
        std::lock_guard lock(mu_);
        return seen_;
    }
    std::vector<Seen> seen(const std::string& route) const {
        std::lock_guard lock(mu_);
        std::vector<Seen> out;
        for (const auto& s : seen_)
            if (s.method + " " + s.path == route) out.push_back(s);
        return out;
    }
    std::size_t count(const std::string& route) const { return seen(route).size(); }
    void clearSeen() {
        std::lock_guard lock(mu_);
        seen_.clear();
    }
    void stop() { server_.stop(); }

private:
    void serve(net::Request& req, net::ResponseWriter& w) {
        Seen s;
        s.method = req.method;
        s.path = req.path;
        s.authorization = req.headers.get("Authorization");
        s.contentType = req.headers.get("Content-Type");
        s.hasBody = req.contentLength > 0 || req.headers.has("Transfer-Encoding");
        s.body = req.body->readAll(1 << 20).value_or("");
        Reply reply{404, R"({"error":"no such route"})"};
        {
            std::lock_guard lock(mu_);
            seen_.push_back(s);
            if (auto it = replies_.find(s.method + " " + s.path); it != replies_.end()) reply = it->second;
        }
        w.header().set("Content-Type", "application/json");
        w.header().set("Content-Length", std::to_string(reply.body.size()));
        w.writeHeader(reply.status);
        (void)w.write(reply.body);
    }

    mutable std::mutex mu_;
    std::map<std::string, Reply> replies_;
    std::vector<Seen> seen_;
    net::testing::TestServer server_;
};

// A port on loopback where nothing listens.
inline std::string deadHubURL() {
    auto l = net::Listener::listen("127.0.0.1:0");
    EXPECT_TRUE(l.has_value());
    return "http://127.0.0.1:" + std::to_string(l->port());  // closed when l goes
}

// The interface list detection sees; tests change it while a client runs.
class FakeInterfaces {
public:
    void setEasyTierIP(const std::string& dotted) {
        std::lock_guard lock(mu_);
        ip_ = dotted;
    }
    hub::EasyTier::InterfaceLister lister() {
        return [this]() -> Result<std::vector<platform::NetInterface>> {
            std::lock_guard lock(mu_);
            platform::NetInterface lo{"lo", true, true, {{{127, 0, 0, 1}, 8}}};
            platform::NetInterface eth{"eth0", true, false, {{{192, 168, 1, 20}, 24}}};
            if (!ip_.empty()) {
                auto parts = split(ip_, '.');
                std::vector<std::uint8_t> bytes;
                for (const auto& p : parts) bytes.push_back(static_cast<std::uint8_t>(std::stoi(p)));
                eth.addresses.push_back({bytes, 24});
            }
            return std::vector<platform::NetInterface>{lo, eth};
        };
    }

private:
    std::mutex mu_;
    std::string ip_;
};

// A HubClient over the node's real parts: a settings store, the device list,
// an HTTP client, a fake desktop and system, an EasyTier part that sees
// FakeInterfaces, and a logger writing into a file the test can read.
struct HubRig {
    explicit HubRig(hub::HubAccount account = {}, hub::HubClient::Options options = {},
                    node::Settings settingsRecord = defaultSettings())
        : settings(std::move(settingsRecord), ""),
          hubSettings(settings),
          root(Context::withCancel(Context::background())),
          desktop(std::make_shared<FakeDesktop>()),
          system(std::make_shared<FakeSystem>()),
          logPath(dir.file("hub.log")) {
        auto file = OutFile::open(logPath, OutFile::Mode::append);
        EXPECT_TRUE(file.has_value());
        logger = std::make_shared<Logger>(std::optional<OutFile>(std::move(*file)));
        devices = std::make_unique<node::Devices>(settings, http, root);
        hub::EasyTier::Options etOptions;
        etOptions.interfaces = interfaces.lister();
        etOptions.ipWait = std::chrono::milliseconds(200);
        etOptions.ipPoll = std::chrono::milliseconds(20);
        easyTier = std::make_unique<hub::EasyTier>(*system, logger, etOptions);
        hub::HubClient::Parts parts{hubSettings, *devices, http, *desktop, *system, *easyTier, logger, "test-host",
                                    dir.file("data")};
        client = std::make_unique<hub::HubClient>(std::move(parts), std::move(account), "", options);
    }
    ~HubRig() {
        client.reset();
        easyTier.reset();
        root->cancel();
    }

    static node::Settings defaultSettings() {
        node::Settings s;
        s.listen = "0.0.0.0:7900";
        s.token = "own-sync-token";
        return s;
    }
    static hub::HubAccount loggedIn(const std::string& hubURL, const std::string& deviceID = "dev-self") {
        hub::HubAccount a;
        a.hubURL = hubURL;
        a.accountUser = "alice";
        a.accountToken = "acct-token";
        a.deviceID = deviceID;
        return a;
    }

    std::string log() const { return readFile(logPath).value_or(""); }
    std::vector<std::string> peerIDs() const {
        std::vector<std::string> ids;
        for (const auto& p : devices->Peers()) ids.push_back(p.id);
        return ids;
    }
    ContextPtr ctx(std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
        return Context::withTimeout(Context::background(), timeout);
    }

    TempDir dir;
    node::SettingsStore settings;
    node::HubSettingsAdapter hubSettings;
    net::Client http;
    ContextPtr root;
    std::shared_ptr<FakeDesktop> desktop;
    std::shared_ptr<FakeSystem> system;
    std::string logPath;
    LoggerPtr logger;
    FakeInterfaces interfaces;
    std::unique_ptr<node::Devices> devices;
    std::unique_ptr<hub::EasyTier> easyTier;
    std::unique_ptr<hub::HubClient> client;
};

}  // namespace wendaro::testing
