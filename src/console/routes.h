// What the console's route files share: the method refusal, request decoding,
// the settings write-back and the relaying of a peer's reply. Internal to
// the console.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/record_fields.h"
#include "net/http.h"
#include "node/node.h"
#include "proto/json_body.h"

namespace wendaro::console {

// Each area registers its routes on the console router.
void registerPageRoutes(net::Router& router);
void registerLocalRoutes(net::Router& router, node::Node& node);
void registerPeerRoutes(net::Router& router, node::Node& node);
void registerDeviceRoutes(net::Router& router, node::Node& node);
void registerQuickAppRoutes(net::Router& router, node::Node& node);
void registerAccountRoutes(net::Router& router, node::Node& node);
void registerTunnelRoutes(net::Router& router, node::Node& node);
void registerUpdateRoutes(net::Router& router, node::Node& node);

// A route handler that works on the node.
using NodeHandler = void (*)(node::Node&, net::Request&, net::ResponseWriter&);
net::Handler bindNode(node::Node& node, NodeHandler fn);

// The console's answer to a method its endpoint does not take: 405
// "该接口仅支持 <allowed> 请求". The router gives it to routes registered with a
// method.
void refuseMethod(net::ResponseWriter& w, std::string_view allowed);

// {"ok": false, "error": text} with the status.
void writeError(net::ResponseWriter& w, int status, std::string_view text);
// A success reply: the object gets "ok": true in front of its keys.
void writeOK(net::ResponseWriter& w, json::Value fields = json::Value::object());

// A request body is read through these limits.
inline constexpr std::size_t kSettingsBodyLimit = 1 << 20;
inline constexpr std::size_t kTextBodyLimit = 8 << 20;

// How the console reads a JSON body: at most limit bytes of it (the rest is
// left unread), of which the first JSON value counts; only of type
// "application/json", which a form of another site cannot send.
proto::JSONBodyRules jsonBodyRules(std::size_t limit);

// A non-empty body of another type than "application/json" is answered 415
// (true).
bool refuseNonJSONBody(const net::Request& req, net::ResponseWriter& w);

// Reads the body by jsonBodyRules into out. On failure (a body that is not
// JSON by its type, 415; an empty body, or one cut short by the limit)
// answers 400 "参数解析失败: <why>" and returns false.
bool readJSONRequest(net::Request& req, net::ResponseWriter& w, std::size_t limit, json::Value& out);
// readJSONRequest into a record with a field list; a field of the wrong type
// is answered 400 "参数解析失败: <why>" too.
template <json::Record T>
bool readRequest(net::Request& req, net::ResponseWriter& w, std::size_t limit, T& out) {
    json::Value value;
    if (!readJSONRequest(req, w, limit, value)) return false;
    if (auto st = json::readRecord(value, out); !st) {
        writeError(w, 400, "参数解析失败: " + st.error().message());
        return false;
    }
    return true;
}

// The body of the endpoints that name one record.
struct IDRequest {
    std::string id;
};
constexpr auto recordFields(std::type_identity<IDRequest>) { return json::fields(json::field("id", &IDRequest::id)); }

// Devices as the page sees them: "token_set" and "relay_token_set" instead
// of the tokens.
json::Value pageDeviceJSON(const peer::PeerTarget& target);
json::Value peersJSON(const std::vector<peer::PeerTarget>& list);

// The device summary of the login and register replies: the account's
// device id, name and virtual address, the host name and the peer API's
// listen address.
json::Value deviceSnapshot(node::Node& node);

// Saves the node's settings into config.json when it has one; nothing
// otherwise.
Status persistIfConfigured(node::Node& node);
// persistIfConfigured; on failure answers 500 "写回配置文件失败: <why>" and
// returns false.
bool persistOrFail(node::Node& node, net::ResponseWriter& w);

// The integer in text (white space trimmed, optional sign, decimal digits
// only); fallback for anything else, also for a number out of range.
int atoiDefault(std::string_view text, int fallback);

// At most 512 bytes of a peer's reply, trimmed: the text of a refusal.
std::string peerReplyText(net::ClientResponse& resp);

// Copies the rest of body to the client as it arrives; flushes after each
// chunk when flushEach. Stops at the end, at a read error or when the client
// cannot take more (the status has been sent by then).
void relayBody(net::BodyReader& body, net::ResponseWriter& w, std::size_t chunk, bool flushEach,
               std::uint64_t limit = UINT64_MAX);

inline constexpr const char* kJSONType = "application/json; charset=utf-8";

}  // namespace wendaro::console
