#include "console/console.h"

#include <charconv>
#include <memory>

#include "console/routes.h"
#include "core/strings.h"
#include "proto/sync.h"

namespace wendaro::console {

net::Handler Handler(node::Node& node) {
    auto router = std::make_shared<net::Router>(refuseMethod);
    registerPageRoutes(*router);
    registerLocalRoutes(*router, node);
    registerPeerRoutes(*router, node);
    registerDeviceRoutes(*router, node);
    registerQuickAppRoutes(*router, node);
    registerAccountRoutes(*router, node);
    registerTunnelRoutes(*router, node);
    registerUpdateRoutes(*router, node);
    return [router](net::Request& req, net::ResponseWriter& w) { router->serve(req, w); };
}

net::Handler bindNode(node::Node& node, NodeHandler fn) {
    return [&node, fn](net::Request& req, net::ResponseWriter& w) { fn(node, req, w); };
}

void refuseMethod(net::ResponseWriter& w, std::string_view allowed) {
    writeError(w, 405, "该接口仅支持 " + std::string(allowed) + " 请求");
}

void writeError(net::ResponseWriter& w, int status, std::string_view text) {
    proto::WriteJSONError(w, status, text);
}

void writeOK(net::ResponseWriter& w, json::Value fields) {
    json::Value reply = {{"ok", true}};
    for (auto it = fields.begin(); it != fields.end(); ++it) reply[it.key()] = std::move(it.value());
    proto::WriteJSON(w, 200, reply);
}

proto::JSONBodyRules jsonBodyRules(std::size_t limit) {
    return {.limit = limit, .overLimit = proto::OverLimit::cut, .firstValueOnly = true, .requireJSONType = true};
}

namespace {

void writeNotJSON(net::ResponseWriter& w) { writeError(w, 415, "请求内容必须是 JSON（Content-Type: application/json）"); }

}  // namespace

bool refuseNonJSONBody(const net::Request& req, net::ResponseWriter& w) {
    if (proto::HasJSONType(req)) return false;
    writeNotJSON(w);
    return true;
}

bool readJSONRequest(net::Request& req, net::ResponseWriter& w, std::size_t limit, json::Value& out) {
    auto value = proto::ReadRequestJSON(req, jsonBodyRules(limit));
    if (!value) {
        if (value.error().fault == proto::JSONBodyFault::contentType) writeNotJSON(w);
        else writeError(w, 400, "参数解析失败: " + value.error().error.message());
        return false;
    }
    out = std::move(*value);
    return true;
}

Status persistIfConfigured(node::Node& node) { return node.PersistSettings(); }

bool persistOrFail(node::Node& node, net::ResponseWriter& w) {
    if (auto st = persistIfConfigured(node); !st) {
        writeError(w, 500, "写回配置文件失败: " + st.error().message());
        return false;
    }
    return true;
}

int atoiDefault(std::string_view text, int fallback) {
    std::string t = trimSpace(text);
    std::string_view number = t;
    if (!number.empty() && number.front() == '+') number.remove_prefix(1);
    std::string_view digits = number;
    if (!digits.empty() && digits.front() == '-' && number.data() == t.data()) digits.remove_prefix(1);
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return fallback;
    int value = 0;
    auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
    if (ec != std::errc() || end != number.data() + number.size()) return fallback;
    return value;
}

std::string peerReplyText(net::ClientResponse& resp) {
    auto text = resp.body->readUpTo(512);
    return trimSpace(text ? *text : std::string());
}

void relayBody(net::BodyReader& body, net::ResponseWriter& w, std::size_t chunk, bool flushEach,
               std::uint64_t limit) {
    std::string buf(chunk, '\0');
    std::uint64_t sent = 0;
    while (sent < limit) {
        auto n = body.read(buf.data(), static_cast<std::size_t>(std::min<std::uint64_t>(chunk, limit - sent)));
        if (!n || *n == 0) return;
        if (!w.write(std::string_view(buf.data(), *n))) return;
        if (flushEach && !w.flush()) return;
        sent += *n;
    }
}

}  // namespace wendaro::console
