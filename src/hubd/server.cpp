#include "hubd/server.h"

#include "core/strings.h"
#include "proto/json_body.h"
#include "proto/sync.h"

namespace wendaro::hubd {

namespace {

std::string remoteIP(const net::Request& req) {
    auto hp = splitHostPort(req.remoteAddr);
    return hp ? hp->first : req.remoteAddr;
}

json::Value sessionJSON(const Session& s) {
    json::Value user = json::Value::object();
    user["id"] = std::to_string(s.account.id);
    user["username"] = s.account.username;
    json::Value v = json::Value::object();
    v["ok"] = true;
    v["token"] = s.token;
    v["user"] = std::move(user);
    return v;
}

json::Value okReply() { return json::Value{{"ok", true}}; }

void refuseMethod(net::ResponseWriter& w, std::string_view allowed) {
    w.header().set("Allow", std::string(allowed));
    proto::WriteJSONError(w, 405, "仅支持 " + std::string(allowed) + " 请求");
}

}  // namespace

std::string BearerToken(const net::Headers& headers) {
    std::string v = trimSpace(headers.get("Authorization"));
    if (v.size() < 7 || !equalFoldASCII(std::string_view(v).substr(0, 7), "bearer ")) return "";
    return trimSpace(v.substr(7));
}

HubServer::HubServer(Store& store, HubOptions options, LoggerPtr logger)
    : opt_(std::move(options)), log_(std::move(logger)), accounts_(store, opt_.accounts),
      devices_(store, opt_.devices), relay_(store, devices_, opt_.relay),
      releases_(opt_.releasesDir, opt_.releaseKeyFile), router_(refuseMethod) {
    auto route = [this](std::string path, std::string method, void (HubServer::*fn)(net::Request&, net::ResponseWriter&)) {
        router_.handle(std::move(path), std::move(method),
                       [this, fn](net::Request& req, net::ResponseWriter& w) { (this->*fn)(req, w); });
    };
    route("/api/auth/register", "POST", &HubServer::handleRegister);
    route("/api/auth/login", "POST", &HubServer::handleLogin);
    route("/api/auth/logout", "POST", &HubServer::handleLogout);
    route("/api/devices/checkin", "POST", &HubServer::handleCheckin);
    route("/api/devices", "GET", &HubServer::handleDevices);
    route("/api/devices/heartbeat", "POST", &HubServer::handleHeartbeat);
    route("/api/devices/rename", "POST", &HubServer::handleRename);
    router_.handle("/api/releases/latest",
                   [this](net::Request& req, net::ResponseWriter& w) { releases_.ServeLatest(req, w); });
    router_.handle("/api/releases/key",
                   [this](net::Request& req, net::ResponseWriter& w) { releases_.ServeKey(req, w); });
}

HubServer::~HubServer() { StopReleaseSigning(); }

void HubServer::StartReleaseSigning(std::chrono::milliseconds interval) {
    resignRelease();
    signStop_ = Context::withCancel(Context::background());
    signer_ = std::thread([this, ctx = signStop_, interval] {
        while (ctx->sleepFor(interval)) resignRelease();
    });
}

void HubServer::StopReleaseSigning() {
    if (signStop_) signStop_->cancel();
    if (signer_.joinable()) signer_.join();
    signStop_.reset();
}

void HubServer::resignRelease() {
    if (auto st = releases_.Resign(std::chrono::system_clock::now()); !st)
        log_->logf("hub: signing the release again failed: {}", st.error().message());
}

net::Handler HubServer::Handler() {
    return [this](net::Request& req, net::ResponseWriter& w) { serve(req, w); };
}

void HubServer::serve(net::Request& req, net::ResponseWriter& w) {
    if (startsWith(req.target, "/api/node/")) {
        auto account = authenticate(req, w);
        if (account) relay_.Serve(*account, req, w);
        return;
    }
    if (startsWith(req.path, "/downloads/")) return releases_.ServeDownload(req, w);
    router_.serve(req, w);
}

void HubServer::refused(net::ResponseWriter& w, const ApiError& e) {
    if (e.status >= 500) log_->logf("hub: {}", e.message);
    proto::WriteJSONError(w, e.status, e.message);
}

std::optional<Account> HubServer::authenticate(net::Request& req, net::ResponseWriter& w) {
    auto account = accounts_.Authenticate(BearerToken(req.headers));
    if (!account) {
        refused(w, account.error());
        return std::nullopt;
    }
    return *account;
}

std::optional<json::Value> HubServer::readJSON(net::Request& req, net::ResponseWriter& w) {
    auto v = proto::ReadRequestJSON(
        req, {.limit = opt_.maxJSONBody, .overLimit = proto::OverLimit::refuseDeclared, .emptyIsObject = true});
    if (!v && v.error().fault == proto::JSONBodyFault::tooLarge) {
        refused(w, ApiError{413, "请求体过大"});
        return std::nullopt;
    }
    if (!v && v.error().fault == proto::JSONBodyFault::unreadable) {
        refused(w, ApiError{400, "读取请求失败: " + v.error().error.message()});
        return std::nullopt;
    }
    if (!v || !v->is_object()) {
        refused(w, ApiError{400, "请求格式错误: 需要 JSON 对象"});
        return std::nullopt;
    }
    return std::move(*v);
}

void HubServer::handleRegister(net::Request& req, net::ResponseWriter& w) {
    auto body = readJSON(req, w);
    if (!body) return;
    std::string user, password, invite;
    if (auto st = json::Reader(*body)("username", user)("password", password)("invite_code", invite).status(); !st)
        return refused(w, ApiError{400, "请求格式错误: " + st.error().message()});
    auto session = accounts_.Register(user, password, invite);
    if (!session) return refused(w, session.error());
    log_->logf("hub: 新账号 {}", session->account.username);
    proto::WriteJSON(w, 200, sessionJSON(*session));
}

void HubServer::handleLogin(net::Request& req, net::ResponseWriter& w) {
    auto body = readJSON(req, w);
    if (!body) return;
    std::string user, password;
    if (auto st = json::Reader(*body)("username", user)("password", password).status(); !st)
        return refused(w, ApiError{400, "请求格式错误: " + st.error().message()});
    auto session = accounts_.Login(user, password, remoteIP(req));
    if (!session) {
        if (session.error().status == 429) log_->logf("hub: 登录已暂停 {} ({})", trimSpace(user), remoteIP(req));
        return refused(w, session.error());
    }
    proto::WriteJSON(w, 200, sessionJSON(*session));
}

void HubServer::handleLogout(net::Request& req, net::ResponseWriter& w) {
    auto done = accounts_.Logout(BearerToken(req.headers));
    if (!done) return refused(w, done.error());
    proto::WriteJSON(w, 200, okReply());
}

void HubServer::handleCheckin(net::Request& req, net::ResponseWriter& w) {
    auto account = authenticate(req, w);
    if (!account) return;
    auto body = readJSON(req, w);
    if (!body) return;
    auto reply = devices_.CheckIn(*account, *body, remoteIP(req));
    if (!reply) return refused(w, reply.error());
    proto::WriteJSON(w, 200, *reply);
}

void HubServer::handleDevices(net::Request& req, net::ResponseWriter& w) {
    auto account = authenticate(req, w);
    if (!account) return;
    auto reply = devices_.List(*account);
    if (!reply) return refused(w, reply.error());
    proto::WriteJSON(w, 200, *reply);
}

void HubServer::handleHeartbeat(net::Request& req, net::ResponseWriter& w) {
    auto account = authenticate(req, w);
    if (!account) return;
    auto body = readJSON(req, w);
    if (!body) return;
    auto done = devices_.Heartbeat(*account, *body, remoteIP(req));
    if (!done) return refused(w, done.error());
    proto::WriteJSON(w, 200, okReply());
}

void HubServer::handleRename(net::Request& req, net::ResponseWriter& w) {
    auto account = authenticate(req, w);
    if (!account) return;
    auto body = readJSON(req, w);
    if (!body) return;
    auto done = devices_.Rename(*account, *body);
    if (!done) return refused(w, done.error());
    proto::WriteJSON(w, 200, okReply());
}

}  // namespace wendaro::hubd
