// The endpoints that work on the active device through the node's peer
// transport: uploads and downloads streamed in both directions, pulls into
// the receive folder, screen frames and the motion-JPEG relay, screenshots,
// commands, launches and input; and the local start of Moonlight towards the
// peer.
#include <chrono>

#include "console/peer.h"
#include "console/routes.h"
#include "core/format.h"
#include "core/strings.h"
#include "core/timefmt.h"
#include "core/timer.h"
#include "proto/peer_api.h"
#include "proto/receive.h"
#include "proto/sync.h"

namespace wendaro::console {

namespace {

using std::chrono::seconds;

constexpr auto kTransferTimeout = seconds(1800);
constexpr auto kListTimeout = seconds(10);
constexpr auto kFrameTimeout = seconds(15);
constexpr auto kScreenshotTimeout = seconds(20);
constexpr auto kExecTimeout = seconds(150);
constexpr auto kLaunchTimeout = seconds(20);
constexpr auto kInputTimeout = seconds(10);
// A peer's stream answers within the connects to the device and to its
// relay, and then sends a frame every second at the least; a link that
// died without closing keeps the connection open and sends nothing.
constexpr auto kStreamOpenTimeout = seconds(15);
constexpr auto kStreamStallTimeout = seconds(5);

constexpr std::size_t kExecBodyLimit = 2 << 20;
constexpr std::size_t kLaunchBodyLimit = 1 << 20;
constexpr std::size_t kInputBodyLimit = 64 << 10;
constexpr std::size_t kInputReplyLimit = 1 << 20;
constexpr std::size_t kScreenshotBodyLimit = 1 << 20;
// Large pieces keep a gigabyte transfer at a few thousand writes; the
// stream relay passes each part on as soon as it arrives instead.
constexpr std::size_t kTransferChunk = 1 << 20;
constexpr std::size_t kStreamChunk = 32768;

void copyHeaders(const net::ClientResponse& from, net::ResponseWriter& w, std::initializer_list<const char*> names) {
    for (const char* name : names)
        if (auto value = from.headers.get(name); !value.empty()) w.header().set(name, value);
}

// The peer's upload reply names what it saved, for the log line.
std::string uploadedSummary(const std::string& reply) {
    auto value = json::parse(reply);
    std::string names;
    std::int64_t total = 0;
    const auto* list = value ? json::field(*value, "files") : nullptr;
    for (const auto& item : list && list->is_array() ? *list : json::Value::array()) {
        proto::SavedFile f;
        if (!proto::fromJSON(item, f)) continue;
        names += (names.empty() ? "" : ", ") + f.name;
        total += f.size;
    }
    return fmt::format("{} ({})", names, formatBytes(total));
}

constexpr std::size_t kUploadReplyLimit = 1 << 20;

void handleUpload(node::Node& node, net::Request& req, net::ResponseWriter& w) {
    const auto start = std::chrono::steady_clock::now();
    const std::string dir = req.query("dir");
    auto ctx = Context::withTimeout(req.ctx, kTransferTimeout);
    auto took = [&start] { return formatElapsed(std::chrono::steady_clock::now() - start); };
    // The form passes through as it arrives, boundary and all; the peer
    // parses it.
    auto body = peer::PeerBody::streaming([&req](char* buf, std::size_t n) { return req.body->read(buf, n); });
    const std::string target = proto::UploadTarget(dir, req.query("overwrite") == "1");
    auto resp = node.devices().PeerRequest(ctx, proto::kPeerUpload.method, target, body, req.headers.get("Content-Type"));
    if (!resp) {
        node.logger()->logf("上传到对端失败，用时 {}: {}", took(), resp.error().message());
        writeError(w, 502, "上传失败，无法连接对端: " + resp.error().message());
        return;
    }
    // The reply is a short JSON record: read whole, so that the log can
    // name the files.
    auto reply = resp->body->readUpTo(kUploadReplyLimit);
    const std::string text = reply ? *reply : std::string();
    if (resp->status >= 200 && resp->status < 300)
        node.logger()->logf("上传到对端 {} → {}，用时 {}", uploadedSummary(text), dir.empty() ? "接收目录" : dir, took());
    else
        node.logger()->logf("上传到对端失败 (HTTP {})，用时 {}: {}", resp->status, took(), trimSpace(text.substr(0, 512)));
    w.header().set("Content-Type", kJSONType);
    w.writeHeader(resp->status);
    (void)w.write(text);
}

void handlePeerList(node::Node& node, net::Request& req, net::ResponseWriter& w) {
    auto ctx = Context::withTimeout(req.ctx, kListTimeout);
    auto listing = node.devices().PeerListDir(ctx, req.query("path"));
    if (!listing) {
        writeError(w, 502, "读取对端目录失败: " + listing.error().message());
        return;
    }
    // The peer's own refusal reaches the page inside its body.
    w.header().set("Content-Type", kJSONType);
    w.writeHeader(200);
    (void)w.write(*listing);
}

void handlePeerDownload(node::Node& node, net::Request& req, net::ResponseWriter& w) {
    const auto start = std::chrono::steady_clock::now();
    const std::string path = req.query("path");
    auto ctx = Context::withTimeout(req.ctx, kTransferTimeout);
    // A range request goes to the peer as it is, and its partial answer
    // comes back with the headers a resuming client checks.
    net::Headers conditions;
    for (const char* name : {"Range", "If-Range"})
        if (auto value = req.headers.get(name); !value.empty()) conditions.set(name, value);
    auto resp = node.devices().PeerRequest(ctx, "GET", proto::DownloadTarget(path), peer::PeerBody::none(), "",
                                           conditions);
    if (!resp) {
        node.logger()->logf("下载到浏览器失败: {}: {}", path, resp.error().message());
        writeError(w, 502, "下载失败，无法连接对端: " + resp.error().message());
        return;
    }
    copyHeaders(*resp, w, {"Content-Type", "Content-Disposition", "Content-Length", "Content-Range", "Accept-Ranges",
                           "Last-Modified", "ETag"});
    w.writeHeader(resp->status);
    // Socket to socket inside the kernel where both sides allow it. A peer
    // that breaks off cuts the browser's connection too, so that a short
    // file is never taken for a whole one.
    auto copied = w.copyBody(*resp->body);
    if (!copied.source) req.ctx->cancel();
    const bool whole = copied.source && copied.sink;
    node.logger()->logf("下载到浏览器{}: {} ({}, HTTP {})，用时 {}", whole ? "" : "中断", path,
                        formatBytes(static_cast<std::int64_t>(copied.bytes)), resp->status,
                        formatElapsed(std::chrono::steady_clock::now() - start));
}

struct PullRequest {
    std::string path;
    bool isDir = false;
};

constexpr auto recordFields(std::type_identity<PullRequest>) {
    return json::fields(json::field("path", &PullRequest::path), json::field("is_dir", &PullRequest::isDir));
}

void handlePeerPull(node::Node& node, net::Request& req, net::ResponseWriter& w) {
    PullRequest pull;
    if (!readRequest(req, w, kSettingsBodyLimit, pull)) return;
    const auto start = std::chrono::steady_clock::now();
    auto ctx = Context::withTimeout(req.ctx, kTransferTimeout);
    // Logged here, where every way out of a pull ends.
    auto refuse = [&](int status, const std::string& message) {
        node.logger()->logf("拉取失败: {}，用时 {}: {}", pull.path,
                            formatElapsed(std::chrono::steady_clock::now() - start), message);
        writeError(w, status, message);
    };
    auto resp = node.devices().PeerRequest(ctx, "GET", proto::DownloadTarget(pull.path), peer::PeerBody::none(), "");
    if (!resp) return refuse(502, "拉取失败，无法连接对端: " + resp.error().message());
    if (resp->status >= 300) return refuse(resp->status, peerReplyText(*resp));
    std::string name = proto::pullLocalName(pull.path, pull.isDir, unixMillis() / 1000);
    // Listed in the status while it runs; a folder's archive has no length.
    std::optional<std::uint64_t> total;
    if (resp->contentLength >= 0) total = static_cast<std::uint64_t>(resp->contentLength);
    auto progress = node.transfers().Start(name, total);
    net::CountingReader counted(*resp->body, [&progress](std::size_t n) { progress->add(n); });
    auto saved = proto::StreamToFile(counted, node.live().RecvDir(), name, false);
    if (!saved) return refuse(500, "保存文件失败: " + saved.error().message());
    node.logger()->logf("拉取到本机: {} → {} ({})，用时 {}", pull.path, saved->path, formatBytes(saved->size),
                        formatElapsed(std::chrono::steady_clock::now() - start));
    node.events().AddEvent("download", "pull",
                        "拉取到本机: " + saved->path + " (" + std::to_string(saved->size) + " B)");
    writeOK(w, {{"file", proto::toJSON(*saved)}});
}

void handlePeerFrame(node::Node& node, net::Request& req, net::ResponseWriter& w) {
    // Keys in alphabetical order; anything else the page adds (a cache
    // buster) is dropped.
    std::string query;
    for (const char* key : {"q", "w"}) {
        std::string value = req.query(key);
        if (value.empty()) continue;
        if (!query.empty()) query += '&';
        query.append(key).append("=").append(net::queryEscape(value));
    }
    std::string path = proto::kPeerScreenFrame.path;
    if (!query.empty()) path += "?" + query;
    auto ctx = Context::withTimeout(req.ctx, kFrameTimeout);
    auto resp = node.devices().PeerRequest(ctx, proto::kPeerScreenFrame.method, path, peer::PeerBody::none(), "");
    if (!resp) {
        writeError(w, 502, "获取远端画面失败: " + resp.error().message());
        return;
    }
    if (resp->status != 200) {
        writeError(w, resp->status, "远端画面接口返回错误: " + peerReplyText(*resp));
        return;
    }
    copyHeaders(*resp, w, {"Content-Type", "Content-Length", "X-Screen-Source", "X-Screen-Frame"});
    w.header().set("Cache-Control", "no-store");
    w.writeHeader(200);
    relayBody(*resp->body, w, kTransferChunk, false);
}

void handlePeerStream(node::Node& node, net::Request& req, net::ResponseWriter& w) {
    int fps = atoiDefault(req.query("fps"), 24);
    int width = atoiDefault(req.query("w"), 0);
    int quality = atoiDefault(req.query("q"), 72);
    // The stream runs for as long as the browser keeps the picture, unless
    // the peer stops answering: every wait for the peer re-arms the stall
    // deadline, which ends the peer's side.
    auto ctx = Context::withCancel(req.ctx);
    timer::Deadline stall([ctx] { ctx->cancel(); });
    stall.arm(Clock::now() + kStreamOpenTimeout);
    auto resp = node.remote().PeerStreamResponse(ctx, fps, width, quality);
    stall.disarm();
    if (!resp) {
        writeError(w, 502, "连接远端画面流失败: " + resp.error().message());
        return;
    }
    if (resp->status != 200) {
        writeError(w, resp->status, "远端画面流返回错误: " + peerReplyText(*resp));
        return;
    }
    copyHeaders(*resp, w, {"Content-Type", "Cache-Control", "Pragma", "X-Accel-Buffering"});
    w.header().set("Cache-Control", "no-store");
    w.writeHeader(200);
    if (!w.flush()) return;
    // Returning drops the peer's response unread, which closes that
    // connection and so ends the capture on the peer.
    std::string buf(kStreamChunk, '\0');
    for (;;) {
        stall.arm(Clock::now() + kStreamStallTimeout);
        auto n = resp->body->read(buf.data(), buf.size());
        stall.disarm();
        if (!n) {
            // The peer broke off or stalled: cut the browser's connection
            // too. Chromium keeps showing the last frame of a stream that
            // ends cleanly, and tells nobody; a cut one turns into a broken
            // picture, which the page notices and restarts.
            req.ctx->cancel();
            return;
        }
        if (*n == 0) return;
        if (!w.write(std::string_view(buf.data(), *n)) || !w.flush()) return;
    }
}

struct ScreenshotRequest {
    int width = 0;
    int quality = 0;
    bool toClipboard = false;
};

constexpr auto recordFields(std::type_identity<ScreenshotRequest>) {
    using json::field;
    return json::fields(field("w", &ScreenshotRequest::width), field("q", &ScreenshotRequest::quality),
                        field("to_clipboard", &ScreenshotRequest::toClipboard));
}

void handlePeerScreenshot(node::Node& node, net::Request& req, net::ResponseWriter& w) {
    // A body that does not decode still takes a screenshot with whatever
    // was read, the peer's defaults filling in the rest.
    if (refuseNonJSONBody(req, w)) return;
    ScreenshotRequest shot;
    if (auto value = proto::ReadRequestJSON(req, jsonBodyRules(kScreenshotBodyLimit)))
        (void)json::readRecord(*value, shot);
    auto ctx = Context::withTimeout(req.ctx, kScreenshotTimeout);
    auto saved = node.remote().SaveRemoteScreenshot(ctx, shot.width, shot.quality, shot.toClipboard);
    if (!saved) {
        writeError(w, 502, saved.error().message());
        return;
    }
    writeOK(w, {{"path", saved->path},
                {"name", saved->name},
                {"size", saved->size},
                {"sha256", saved->sha256},
                {"clip", shot.toClipboard}});
}

void handleDesktopOpen(node::Node& node, net::Request&, net::ResponseWriter& w) {
    std::string host = peer::peerHost(node.settings().Snapshot().peer);
    if (auto active = node.devices().ActivePeer(); active && !trimSpace(active->addr).empty())
        host = peer::peerHost(active->addr);
    if (host.empty()) {
        writeError(w, 400, "未配置对端地址，无法打开远端桌面");
        return;
    }
    auto program = findMoonlight(systemMoonlightEnv(node.system()));
    if (!program) {
        writeError(w, 424, program.error().message());
        return;
    }
    auto pid = node.system().StartDetached(*program, {"--display-mode", "windowed", "stream", host, "Desktop"});
    if (!pid) {
        writeError(w, 500, "启动 Moonlight 失败: " + pid.error().message());
        return;
    }
    node.events().AddEvent("launch", "desktop", "打开远端桌面: " + host);
    writeOK(w, {{"host", host}, {"pid", *pid}});
}

// The raw JSON body, cut at limit without an error; held in memory so that
// the transport can send it again to the relay.
std::optional<std::string> readRawBody(net::Request& req, net::ResponseWriter& w, std::size_t limit) {
    if (refuseNonJSONBody(req, w)) return std::nullopt;
    auto body = req.body->readUpTo(limit);
    if (!body) {
        writeError(w, 400, "读取请求失败: " + body.error().message());
        return std::nullopt;
    }
    return std::move(*body);
}

void writePeerReply(net::ResponseWriter& w, const remote::RemoteControl::PeerReply& reply) {
    w.header().set("Content-Type", kJSONType);
    w.writeHeader(reply.status);
    (void)w.write(reply.body);
}

void handleExec(node::Node& node, net::Request& req, net::ResponseWriter& w) {
    auto body = readRawBody(req, w, kExecBodyLimit);
    if (!body) return;
    auto reply = node.remote().PeerExec(Context::withTimeout(req.ctx, kExecTimeout), std::move(*body));
    if (!reply) {
        writeError(w, 502, "执行远端命令失败: " + reply.error().message());
        return;
    }
    writePeerReply(w, *reply);
}

void handleLaunch(node::Node& node, net::Request& req, net::ResponseWriter& w) {
    auto body = readRawBody(req, w, kLaunchBodyLimit);
    if (!body) return;
    auto reply = node.remote().PeerLaunch(Context::withTimeout(req.ctx, kLaunchTimeout), std::move(*body));
    if (!reply) {
        writeError(w, 502, "启动远端程序失败: " + reply.error().message());
        return;
    }
    writePeerReply(w, *reply);
}

void handleInput(node::Node& node, net::Request& req, net::ResponseWriter& w) {
    auto body = readRawBody(req, w, kInputBodyLimit);
    if (!body) return;
    auto ctx = Context::withTimeout(req.ctx, kInputTimeout);
    auto resp = node.devices().PeerRequest(ctx, proto::kPeerInput.method, proto::kPeerInput.path,
                                           peer::PeerBody::memory(std::move(*body)), "application/json");
    if (!resp) {
        writeError(w, 502, "转发输入失败: " + resp.error().message());
        return;
    }
    w.header().set("Content-Type", kJSONType);
    w.writeHeader(resp->status);
    relayBody(*resp->body, w, 64 << 10, false, kInputReplyLimit);
}

}  // namespace

void registerPeerRoutes(net::Router& router, node::Node& node) {
    auto bind = [&node](NodeHandler fn) { return bindNode(node, fn); };
    router.handle("/ui/upload", "POST", bind(handleUpload));
    router.handle("/ui/peer/list", bind(handlePeerList));
    router.handle("/ui/peer/download", bind(handlePeerDownload));
    router.handle("/ui/peer/pull", "POST", bind(handlePeerPull));
    router.handle("/ui/peer/frame", "GET", bind(handlePeerFrame));
    router.handle("/ui/peer/stream", "GET", bind(handlePeerStream));
    router.handle("/ui/peer/screenshot", "POST", bind(handlePeerScreenshot));
    router.handle("/ui/desktop/open", "POST", bind(handleDesktopOpen));
    router.handle("/ui/exec", "POST", bind(handleExec));
    router.handle("/ui/launch", "POST", bind(handleLaunch));
    router.handle("/ui/input", "POST", bind(handleInput));
}

}  // namespace wendaro::console
