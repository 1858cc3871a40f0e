// Content hashes, JSON replies and the token check of the peer API.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "net/http.h"
#include "proto/peer_api.h"
#include "proto/records.h"

namespace wendaro::proto {

// SHA-256 over kind, one 0x00 byte and the data; lowercase hex.
std::string HashClip(std::string_view kind, std::string_view data);
// Order-independent hash of a file set: names, sizes and content hashes only.
std::string HashManifest(const std::vector<SavedFile>& files);

// One JSON reply: content type, status, compact JSON and a newline.
void WriteJSON(net::ResponseWriter& w, int status, const json::Value& value);
// {"error": message, "ok": false}
void WriteJSONError(net::ResponseWriter& w, int status, std::string_view message);
// The peer API's answer to a method its endpoint does not take: 405
// {"error": "<allowed> required", "ok": false}.
void WriteMethodRefusal(net::ResponseWriter& w, std::string_view allowed);

// Reads the request body, at most the endpoint's body limit, as one JSON
// value and hands it to decode. On any failure (a larger body too) it answers
// 400 "invalid json: <why>" and returns false.
bool ReadJSONBody(net::Request& req, net::ResponseWriter& w, const PeerEndpoint& endpoint,
                  const std::function<Status(const json::Value&)>& decode);

// Passes a request on only when X-Sync-Token equals the token (constant-time
// comparison); answers 401 "unauthorized" otherwise. An empty token refuses
// every request. onRefused, when given, hears of each refusal before the
// answer goes out.
net::Handler AuthMiddleware(std::string token, net::Handler next,
                            std::function<void(const net::Request&)> onRefused = {});

// The client's address without its port, for log lines.
std::string RemoteHost(const net::Request& req);

// Constant-time equality of two byte strings; different lengths never match.
bool constantTimeEqual(std::string_view a, std::string_view b);

}  // namespace wendaro::proto
