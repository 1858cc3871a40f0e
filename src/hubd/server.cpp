#include "hubd/server.h"

#include "core/strings.h"
#include "net/serve_file.h"
#include "proto/hub_api.h"
#include "proto/json_body.h"
#include "proto/release.h"
#include "proto/sync.h"

namespace wendaro::hubd {

namespace {

// The release routes take GET and HEAD only; a refusal carries no Allow.
bool readOnly(const net::Request& req, net::ResponseWriter& w) {
    if (req.method == "GET" || req.method == "HEAD") return true;
    proto::WriteJSONError(w, 405, "仅支持 GET 请求");
    return false;
}

void writeRefusal(net::ResponseWriter& w, const Error& e) {
    proto::WriteJSONError(w, HttpStatus(e.kind()), e.message());
}

proto::HubSession sessionReply(const Session& s) {
    return {true, s.token, {std::to_string(s.account.id), s.account.username}};
}

json::Value okReply() { return proto::toJSON(proto::HubOk{true}); }

void refuseMethod(net::ResponseWriter& w, std::string_view allowed) {
    w.header().set("Allow", std::string(allowed));
    proto::WriteJSONError(w, 405, "仅支持 " + std::string(allowed) + " 请求");
}

}  // namespace

int HttpStatus(ErrorKind kind) {
    switch (kind) {
        case ErrorKind::invalidInput:
            return 400;
        case ErrorKind::unauthorized:
            return 401;
        case ErrorKind::permission:
            return 403;
        case ErrorKind::notFound:
            return 404;
        case ErrorKind::exists:
            return 409;
        case ErrorKind::limited:
            return 429;
        case ErrorKind::deadline:
        case ErrorKind::unavailable:
            return 503;
        default:
            return 500;
    }
}

void ServeLatestRelease(Releases& releases, net::Request& req, net::ResponseWriter& w) {
    if (!readOnly(req, w)) return;
    auto desktop = releases.Manifest();
    if (!desktop) return writeRefusal(w, desktop.error());
    w.header().set("Cache-Control", "no-cache");
    proto::LatestRelease reply{true, *desktop ? std::move(**desktop) : json::Value(nullptr)};
    proto::WriteJSON(w, 200, proto::toJSON(reply));
}

void ServeReleaseKey(Releases& releases, net::Request& req, net::ResponseWriter& w) {
    if (!readOnly(req, w)) return;
    auto key = releases.PublicKey();
    if (!key) return writeRefusal(w, key.error());
    proto::WriteJSON(w, 200, proto::toJSON(proto::HubReleaseKey{true, *key}));
}

void ServeReleaseDownload(Releases& releases, net::Request& req, net::ResponseWriter& w) {
    if (!readOnly(req, w)) return;
    auto file = releases.Download(req.path);
    if (!file) return writeRefusal(w, file.error());
    if (!file->file.empty()) return net::serveFile(req, w, file->file);
    // A store that fails half-way ends the response short, which the
    // client sees as a broken transfer, never as other bytes.
    StoredReleaseReader content(releases.store(), file->release, file->path, file->size);
    const std::string_view path = file->path;
    const std::string name(path.substr(path.rfind('/') == std::string_view::npos ? 0 : path.rfind('/') + 1));
    net::serveContent(req, w, name, file->modTime, file->size,
                      content);
}

std::string BearerToken(const net::Headers& headers) {
    std::string v = trimSpace(headers.get("Authorization"));
    if (v.size() < 7 || !equalFoldASCII(std::string_view(v).substr(0, 7), "bearer ")) return "";
    return trimSpace(v.substr(7));
}

HubServer::HubServer(Store& store, HubOptions options, LoggerPtr logger)
    : opt_(std::move(options)), log_(std::move(logger)), accounts_(store, opt_.accounts),
      devices_(store, opt_.devices), relay_(store, devices_, opt_.relay),
      releases_(store, opt_.releasesDir, opt_.releaseSecretFile), router_(refuseMethod) {
    auto route = [this](const proto::HubRoute& to, void (HubServer::*fn)(net::Request&, net::ResponseWriter&)) {
        router_.handle(to.path, to.method,
                       [this, fn](net::Request& req, net::ResponseWriter& w) { (this->*fn)(req, w); });
    };
    route(proto::kHubRegister, &HubServer::handleRegister);
    route(proto::kHubLogin, &HubServer::handleLogin);
    route(proto::kHubLogout, &HubServer::handleLogout);
    route(proto::kHubCheckin, &HubServer::handleCheckin);
    route(proto::kHubDevices, &HubServer::handleDevices);
    route(proto::kHubHeartbeat, &HubServer::handleHeartbeat);
    route(proto::kHubRename, &HubServer::handleRename);
    router_.handle(proto::kHubLatestRelease.path,
                   [this](net::Request& req, net::ResponseWriter& w) { ServeLatestRelease(releases_, req, w); });
    router_.handle(proto::kHubReleaseKey.path,
                   [this](net::Request& req, net::ResponseWriter& w) { ServeReleaseKey(releases_, req, w); });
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
    if (startsWith(req.target, proto::kHubRelayPrefix)) {
        auto account = authenticate(req, w);
        if (account) relay_.Serve(*account, req, w);
        return;
    }
    if (startsWith(req.path, "/downloads/")) return ServeReleaseDownload(releases_, req, w);
    router_.serve(req, w);
}

void HubServer::refused(net::ResponseWriter& w, const Error& e) { refused(w, HttpStatus(e.kind()), e.message()); }

void HubServer::refused(net::ResponseWriter& w, int status, const std::string& text) {
    if (status >= 500) log_->logf("hub: {}", text);
    proto::WriteJSONError(w, status, text);
}

std::string HubServer::clientIP(const net::Request& req) const {
    auto hp = splitHostPort(req.remoteAddr);
    std::string peer = hp ? hp->first : req.remoteAddr;
    if (opt_.trustedProxies.empty()) return peer;
    return ForwardedClientIP(peer, req.headers.values("X-Forwarded-For"), opt_.trustedProxies);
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
        refused(w, 413, "请求体过大");
        return std::nullopt;
    }
    if (!v && v.error().fault == proto::JSONBodyFault::unreadable) {
        refused(w, 400, "读取请求失败: " + v.error().error.message());
        return std::nullopt;
    }
    if (!v || !v->is_object()) {
        refused(w, 400, "请求格式错误: 需要 JSON 对象");
        return std::nullopt;
    }
    return std::move(*v);
}

template <class T>
std::optional<T> HubServer::readRequest(net::Request& req, net::ResponseWriter& w) {
    auto body = readJSON(req, w);
    if (!body) return std::nullopt;
    T request;
    if (auto st = fromJSON(*body, request); !st) {
        refused(w, 400, "请求格式错误: " + st.error().message());
        return std::nullopt;
    }
    return request;
}

void HubServer::handleRegister(net::Request& req, net::ResponseWriter& w) {
    auto body = readRequest<proto::HubRegisterRequest>(req, w);
    if (!body) return;
    auto session = accounts_.Register(*body);
    if (!session) return refused(w, session.error());
    log_->logf("hub: 新账号 {}", session->account.username);
    proto::WriteJSON(w, 200, proto::toJSON(sessionReply(*session)));
}

void HubServer::handleLogin(net::Request& req, net::ResponseWriter& w) {
    auto body = readRequest<proto::HubLoginRequest>(req, w);
    if (!body) return;
    auto session = accounts_.Login(*body, clientIP(req));
    if (!session) {
        if (session.error().is(ErrorKind::limited))
            log_->logf("hub: 登录已暂停 {} ({})", trimSpace(body->username), clientIP(req));
        return refused(w, session.error());
    }
    proto::WriteJSON(w, 200, proto::toJSON(sessionReply(*session)));
}

void HubServer::handleLogout(net::Request& req, net::ResponseWriter& w) {
    auto done = accounts_.Logout(BearerToken(req.headers));
    if (!done) return refused(w, done.error());
    proto::WriteJSON(w, 200, okReply());
}

void HubServer::handleCheckin(net::Request& req, net::ResponseWriter& w) {
    auto account = authenticate(req, w);
    if (!account) return;
    auto body = readRequest<proto::HubCheckinRequest>(req, w);
    if (!body) return;
    auto reply = devices_.CheckIn(*account, *body, clientIP(req));
    if (!reply) return refused(w, reply.error());
    proto::WriteJSON(w, 200, proto::toJSON(*reply));
}

void HubServer::handleDevices(net::Request& req, net::ResponseWriter& w) {
    auto account = authenticate(req, w);
    if (!account) return;
    auto reply = devices_.List(*account);
    if (!reply) return refused(w, reply.error());
    proto::WriteJSON(w, 200, proto::toJSON(*reply));
}

void HubServer::handleHeartbeat(net::Request& req, net::ResponseWriter& w) {
    // The token is checked, and its use recorded, by the heartbeat's own
    // write: one round trip to the database in all.
    auto token = accounts_.KeyOf(BearerToken(req.headers));
    if (!token) return refused(w, token.error());
    auto body = readRequest<proto::HubHeartbeat>(req, w);
    if (!body) return;
    auto reply = devices_.Heartbeat(*token, *body, clientIP(req));
    if (!reply) return refused(w, reply.error());
    proto::WriteJSON(w, 200, proto::toJSON(*reply));
}

void HubServer::handleRename(net::Request& req, net::ResponseWriter& w) {
    auto account = authenticate(req, w);
    if (!account) return;
    auto body = readRequest<proto::HubRename>(req, w);
    if (!body) return;
    auto done = devices_.Rename(*account, *body);
    if (!done) return refused(w, done.error());
    proto::WriteJSON(w, 200, okReply());
}

}  // namespace wendaro::hubd
