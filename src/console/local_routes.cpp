// The endpoints about this machine: status with the peer probe and its
// local half without it, the settings switches, sending text to the peer's
// clipboard, opening the receive folder and the local clipboard preview.
#include <chrono>
#include <filesystem>
#include <optional>

#include "console/routes.h"
#include "console/local.h"
#include "core/files.h"
#include "core/strings.h"
#include "core/version.h"
#include "desktop/image.h"
#include "proto/sync.h"

namespace wendaro::console {

namespace fs = std::filesystem;

namespace {

// The page polls the status every 4 s and must not wait on a device that
// accepts connections and never answers: a health reply takes milliseconds
// on a live link, a little more through the relay.
constexpr auto kStatusProbeTimeout = std::chrono::seconds(2);
constexpr std::size_t kPreviewCodePoints = 2000;
constexpr int kPreviewWidth = 480;
constexpr int kPreviewQuality = 70;

// What the node knows without asking the peer: the settings, the version
// and the chosen device.
json::Value localStatus(node::Node& node) {
    node::Settings settings = node.settings().Snapshot();
    std::string peerAddr = settings.peer;
    std::string activeID;
    if (auto active = node.devices().ActivePeer()) {
        activeID = active->id;
        if (!trimSpace(active->addr).empty()) peerAddr = active->addr;
    }
    json::Value reply = json::Value::object();
    reply["ok"] = true;
    reply["app_version"] = AppVersion();
    reply["app_build"] = AppBuild();
    reply["hostname"] = node.Hostname();
    reply["listen_addr"] = settings.listen;
    reply["peer_addr"] = peerAddr;
    reply["active_peer_id"] = activeID;
    reply["recv_dir"] = node.live().RecvDir();
    reply["config_path"] = node.settings().ConfigPath();
    reply["clip_enabled"] = node.live().ClipEnabled();
    reply["auto_file_mb"] = node.live().AutoFileMaxMB();
    return reply;
}

void handleStatus(node::Node& node, net::Request& req, net::ResponseWriter& w) {
    auto ctx = Context::withTimeout(req.ctx, kStatusProbeTimeout);
    auto started = std::chrono::steady_clock::now();
    auto health = node.devices().PeerHealth(ctx);
    auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    ctx->cancel();

    json::Value reply = localStatus(node);
    reply["peer_online"] = health.has_value();
    if (health) {
        reply["peer_rtt_ms"] = health->elapsedMs;
        reply["peer_error"] = "";
        reply["peer_info"] = proto::toJSON(health->info);
    } else {
        // A refusal by the peer took a measurable round trip; a request
        // that could not be made took none.
        reply["peer_rtt_ms"] = health.error().is(ErrorKind::peer) ? elapsed.count() : 0;
        reply["peer_error"] = health.error().message();
        reply["peer_info"] = nullptr;
    }
    reply["events"] = proto::toJSON(node.events().Events());
    reply["transfers"] = proto::toJSON(node.transfers().Running());
    proto::WriteJSON(w, 200, reply);
}

// The local half of the status, without the peer's probe: what the page
// shows at once, whatever state the device is in.
void handleSettings(node::Node& node, net::Request&, net::ResponseWriter& w) {
    proto::WriteJSON(w, 200, localStatus(node));
}

// The settings change request: members that are absent or null leave their
// setting alone.
struct SettingsChange {
    std::optional<bool> clipEnabled;
    std::optional<std::int64_t> autoFileMaxMB;
    std::string recvDir;
};

constexpr auto recordFields(std::type_identity<SettingsChange>) {
    using json::field;
    return json::fields(field("clip_enabled", &SettingsChange::clipEnabled),
                        field("auto_file_max_mb", &SettingsChange::autoFileMaxMB),
                        field("recv_dir", &SettingsChange::recvDir));
}

void handleToggle(node::Node& node, net::Request& req, net::ResponseWriter& w) {
    SettingsChange change;
    if (!readRequest(req, w, kSettingsBodyLimit, change)) return;
    if (change.clipEnabled) node.live().SetClipEnabled(*change.clipEnabled);
    if (change.autoFileMaxMB && *change.autoFileMaxMB >= 0) node.live().SetAutoFileMaxMB(*change.autoFileMaxMB);
    writeOK(w, {{"clip_enabled", node.live().ClipEnabled()}, {"auto_file_mb", node.live().AutoFileMaxMB()}});
}

void handleConfigUpdate(node::Node& node, net::Request& req, net::ResponseWriter& w) {
    SettingsChange change;
    if (!readRequest(req, w, kSettingsBodyLimit, change)) return;
    // Each step stays in effect when a later one fails.
    if (change.clipEnabled) node.live().SetClipEnabled(*change.clipEnabled);
    if (change.autoFileMaxMB) {
        if (*change.autoFileMaxMB < 0) {
            writeError(w, 400, "自动同步上限不能为负数");
            return;
        }
        node.live().SetAutoFileMaxMB(*change.autoFileMaxMB);
    }
    if (!trimSpace(change.recvDir).empty()) {
        if (auto st = node.live().SetRecvDir(change.recvDir); !st) {
            writeError(w, 400, st.error().message());
            return;
        }
    }
    if (!persistOrFail(node, w)) return;
    node.events().AddEvent("config", "settings", "本机设置已更新");
    writeOK(w, {{"clip_enabled", node.live().ClipEnabled()},
                {"auto_file_mb", node.live().AutoFileMaxMB()},
                {"recv_dir", node.live().RecvDir()},
                {"persisted", !node.settings().ConfigPath().empty()},
                {"config_path", node.settings().ConfigPath()}});
}

struct TextRequest {
    std::string text;
};

constexpr auto recordFields(std::type_identity<TextRequest>) {
    return json::fields(json::field("text", &TextRequest::text));
}

void handleSendText(node::Node& node, net::Request& req, net::ResponseWriter& w) {
    TextRequest body;
    if (!readRequest(req, w, kTextBodyLimit, body)) return;
    if (auto st = node.clip().PushLocalText(body.text); !st) {
        writeError(w, 502, "发送失败: " + st.error().message());
        return;
    }
    writeOK(w);
}

void handleOpenLocalDir(node::Node& node, net::Request&, net::ResponseWriter& w) {
    std::string dir = node.live().RecvDir();
    if (auto st = openLocalDir(node.system(), dir); !st) {
        writeError(w, 500, "打开接收目录失败: " + st.error().message());
        return;
    }
    writeOK(w, {{"path", dir}});
}

void handleClipboard(node::Node& node, net::Request&, net::ResponseWriter& w) {
    auto snap = node.clipboard().ReadSnapshot();
    if (!snap) {
        writeError(w, 500, "读取剪贴板失败: " + snap.error().message());
        return;
    }
    writeOK(w, clipboardPreview(*snap));
}

}  // namespace

Status openLocalDir(platform::System& system, const std::string& dir) {
    if (dir.empty()) return fail(ErrorKind::invalidInput, "接收目录为空");
    std::error_code ec;
    fs::create_directories(fsPath(dir), ec);
    if (ec) return fail(fromErrorCode(ec));
    return system.OpenFolder(dir);
}

std::string firstCodePoints(std::string_view text, std::size_t count) {
    std::string valid = sanitizeUTF8(text);
    std::size_t seen = 0;
    for (std::size_t i = 0; i < valid.size(); ++i) {
        // A code point starts at every byte that is not a continuation byte.
        if ((static_cast<unsigned char>(valid[i]) & 0xC0) != 0x80 && seen++ == count) return valid.substr(0, i);
    }
    return valid;
}

json::Value clipboardPreview(const desktop::Snapshot& snap) {
    std::string kind = "none";
    switch (snap.Type) {
        case desktop::ContentText: kind = "text"; break;
        case desktop::ContentImage: kind = "image"; break;
        case desktop::ContentFiles: kind = "files"; break;
        default: break;
    }
    std::string preview;
    if (kind == "image") {
        if (auto jpeg = desktop::DIBToJPEG(snap.DIB, kPreviewWidth, kPreviewQuality)) preview = json::base64Encode(*jpeg);
    }
    json::Value files = nullptr;
    if (!snap.Files.empty()) files = snap.Files;
    return {{"seq", snap.Seq},
            {"kind", kind},
            {"text", kind == "text" ? firstCodePoints(snap.Text, kPreviewCodePoints) : std::string()},
            {"files", files},
            {"dib_bytes", kind == "image" ? snap.DIB.size() : 0},
            {"preview_b64", preview}};
}

void registerLocalRoutes(net::Router& router, node::Node& node) {
    auto bind = [&node](NodeHandler fn) { return bindNode(node, fn); };
    router.handle("/ui/status", bind(handleStatus));
    router.handle("/ui/settings", "GET", bind(handleSettings));
    router.handle("/ui/toggle", "POST", bind(handleToggle));
    router.handle("/ui/config/update", "POST", bind(handleConfigUpdate));
    router.handle("/ui/send-text", "POST", bind(handleSendText));
    router.handle("/ui/open-local-dir", "POST", bind(handleOpenLocalDir));
    router.handle("/ui/clipboard", "GET", bind(handleClipboard));
}

}  // namespace wendaro::console
