#include "proto/sync.h"

#include <openssl/crypto.h>

#include <algorithm>

#include "core/hexrand.h"
#include "core/strings.h"
#include "proto/json_body.h"

namespace wendaro::proto {

std::string HashClip(std::string_view kind, std::string_view data) {
    Sha256 h;
    h.update(kind);
    h.update("\0", 1);
    h.update(data);
    return h.hexDigest();
}

std::string HashManifest(const std::vector<SavedFile>& files) {
    std::vector<const SavedFile*> sorted;
    sorted.reserve(files.size());
    for (const auto& f : files) sorted.push_back(&f);
    std::sort(sorted.begin(), sorted.end(), [](const SavedFile* a, const SavedFile* b) {
        if (a->name != b->name) return a->name < b->name;
        return a->sha256 < b->sha256;
    });
    Sha256 h;
    h.update("files");
    for (const SavedFile* f : sorted) {
        h.update("\0", 1);
        h.update(f->name);
        h.update("\0", 1);
        h.update(std::to_string(f->size));
        h.update("\0", 1);
        h.update(f->sha256);
    }
    return h.hexDigest();
}

void WriteJSON(net::ResponseWriter& w, int status, const json::Value& value) {
    w.header().set("Content-Type", "application/json; charset=utf-8");
    w.writeHeader(status);
    (void)w.write(json::encodeReply(value));
}

void WriteJSONError(net::ResponseWriter& w, int status, std::string_view message) {
    WriteJSON(w, status, json::Value{{"error", message}, {"ok", false}});
}

void WriteMethodRefusal(net::ResponseWriter& w, std::string_view allowed) {
    WriteJSONError(w, 405, std::string(allowed) + " required");
}

bool ReadJSONBody(net::Request& req, net::ResponseWriter& w, const PeerEndpoint& endpoint,
                  const std::function<Status(const json::Value&)>& decode) {
    auto value = ReadRequestJSON(req, {.limit = endpoint.bodyLimit});
    Status st = value ? decode(*value) : Status(fail(value.error().error));
    if (!st) WriteJSONError(w, 400, "invalid json: " + st.error().message());
    return st.has_value();
}

std::string RemoteHost(const net::Request& req) {
    auto hostPort = splitHostPort(req.remoteAddr);
    return hostPort ? hostPort->first : req.remoteAddr;
}

bool constantTimeEqual(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    if (a.empty()) return true;
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

net::Handler AuthMiddleware(std::string token, net::Handler next, std::function<void(const net::Request&)> onRefused) {
    return [token = std::move(token), next = std::move(next), onRefused = std::move(onRefused)](
               net::Request& req, net::ResponseWriter& w) {
        std::string got = req.headers.get("X-Sync-Token");
        if (!token.empty() && constantTimeEqual(got, token)) {
            next(req, w);
            return;
        }
        if (onRefused) onRefused(req);
        WriteJSONError(w, 401, "unauthorized");
    };
}

}  // namespace wendaro::proto
