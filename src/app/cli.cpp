// One-shot operations: one transfer, health check or clipboard action, then exit.
#include <fmt/format.h>

#include <cstdio>
#include <filesystem>

#include "app/agent.h"
#include "app/progress.h"
#include "core/files.h"
#include "core/hexrand.h"
#include "core/strings.h"
#include "core/timefmt.h"
#include "node/node.h"
#include "platform/desktop.h"
#include "platform/system.h"
#include "proto/peer_api.h"
#include "proto/receive.h"
#include "proto/streamed_form.h"

namespace wendaro::app {

namespace fs = std::filesystem;

namespace {

constexpr auto kOperationDeadline = std::chrono::minutes(30);
// Error replies are short texts; more than this is not worth showing.
constexpr std::size_t kErrorBodyLimit = 1 << 20;

void printOut(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

// A private working folder, removed with everything in it at scope exit.
class TempWorkDir {
public:
    static Result<TempWorkDir> create() {
        std::error_code ec;
        fs::path base = fs::temp_directory_path(ec);
        if (ec) return fail(fromErrorCode(ec));
        for (int attempt = 0; attempt < 16; ++attempt) {
            fs::path p = base / ("wendaro-cli-" + hexEncode(randomBytes(6).value_or("")));
            if (fs::create_directory(p, ec)) return TempWorkDir(p);
            if (ec) return fail(pathError("mkdir", utf8Path(p), ec));
        }
        return fail("mkdir: cannot create a temporary folder");
    }
    TempWorkDir(TempWorkDir&& o) noexcept : path_(std::move(o.path_)) { o.path_.clear(); }
    ~TempWorkDir() {
        std::error_code ignored;
        if (!path_.empty()) fs::remove_all(path_, ignored);
    }
    std::string str() const { return utf8Path(path_); }
private:
    explicit TempWorkDir(fs::path p) : path_(std::move(p)) {}
    fs::path path_;
};

std::string lastElement(std::string_view path) {
    std::string p(path);
    while (p.size() > 1 && (p.back() == '/' || p.back() == '\\')) p.pop_back();
    auto pos = p.find_last_of("/\\");
    return pos == std::string::npos ? p : p.substr(pos + 1);
}

Status pull(node::Node& n, const ContextPtr& ctx, const std::string& src, const std::string& dst) {
    if (src.empty()) return fail(ErrorKind::invalidInput, "-src required");
    std::string folder = dst.empty() ? n.live().RecvDir() : dst;
    auto resp = n.devices().PeerRequest(ctx, "GET", proto::DownloadTarget(src), peer::PeerBody::none(), "");
    if (!resp) return fail(resp.error());
    if (resp->status >= 300) {
        auto text = resp->body->readAll(kErrorBodyLimit);
        return fail(ErrorKind::peer, fmt::format("HTTP {}: {}", resp->status, trimSpace(text.value_or(""))));
    }
    auto progress = ProgressLine::onStderr(resp->contentLength);
    net::CountingReader counted(*resp->body, [&progress](std::size_t n) { progress.add(n); });
    // Named as the console names a pull; whether src is a folder only the
    // reply tells.
    const std::string name = proto::pullLocalName(src, proto::IsFolderArchive(*resp), unixMillis() / 1000);
    auto saved = proto::StreamToFile(counted, folder, name, false);
    progress.finish();
    if (!saved) return fail(saved.error());
    printOut(json::encodeIndent(proto::toJSON(*saved)) + "\n");
    return {};
}

Status push(node::Node& n, const ContextPtr& ctx, const std::string& src, const std::string& dst) {
    if (src.empty()) return fail(ErrorKind::invalidInput, "-src required");
    auto form = proto::FileForm::open("file", lastElement(src), src);
    if (!form) return fail(form.error());
    std::error_code ec;
    auto size = fs::file_size(fsPath(src), ec);
    auto progress = ProgressLine::onStderr(ec ? -1 : static_cast<std::int64_t>(size));
    auto source = (*form)->body();
    auto counted = [&source, &progress](char* buf, std::size_t n) -> Result<std::size_t> {
        auto r = source(buf, n);
        if (r) progress.add(*r);
        return r;
    };
    auto resp = n.devices().PeerRequest(ctx, proto::kPeerUpload.method, proto::UploadTarget(dst.empty() ? "recv" : dst, false),
                                        peer::PeerBody::streaming(counted), (*form)->contentType());
    progress.finish();
    if (!resp) return fail(resp.error());
    auto text = resp->body->readAll(kErrorBodyLimit);
    if (!text) return fail(text.error());
    printOut(*text + "\n");
    if (resp->status >= 300) return fail(ErrorKind::peer, fmt::format("HTTP {}", resp->status));
    return {};
}

Status health(node::Node& n, const ContextPtr& ctx) {
    auto reply = n.devices().PeerHealth(ctx);
    if (!reply) return fail(reply.error());
    json::Value out = {{"peer", proto::toJSON(reply->info)}, {"rtt_ms", reply->elapsedMs}};
    printOut(json::encodeIndent(out) + "\n");
    return {};
}

Status clipGet(platform::Clipboard& clipboard) {
    auto snap = clipboard.ReadSnapshot();
    if (!snap) return fail(snap.error());
    std::string files = "[";
    for (std::size_t i = 0; i < snap->Files.size(); ++i) files += (i ? " " : "") + snap->Files[i];
    files += "]";
    printOut(fmt::format("seq={} type={} text={} files={} dib_bytes={}\n", snap->Seq, static_cast<int>(snap->Type),
                         quoteGo(snap->Text), files, snap->DIB.size()));
    return {};
}

// The hidden operation of the process that keeps a one-shot's clipboard
// content where content lives with its writer.
constexpr std::string_view kClipHoldOp = "clip-hold";

Status clipSet(platform::Clipboard& clipboard, platform::System& system, const std::string& text) {
    auto seq = clipboard.WriteText(text);
    if (!seq) return fail(seq.error());
    auto startHolder = [&system](const std::string& handoff) -> Status {
        auto pid = system.StartDetached(system.ExecutablePath(), {"-op", std::string(kClipHoldOp), "-src", handoff});
        if (!pid) return fail(pid.error());
        return {};
    };
    if (auto kept = clipboard.KeepAfterExit(startHolder); !kept) return fail(kept.error());
    printOut(fmt::format("ok seq={}\n", *seq));
    return {};
}

Status remoteOperation(const std::string& op, const std::string& src, const std::string& dst,
                       const node::Settings& cfg, platform::Desktop desktop, platform::SystemPtr system) {
    auto work = TempWorkDir::create();
    if (!work) return fail(work.error());
    // A temporary node for the one device of the "peer" setting.
    node::NodeOptions o;
    o.settings.peer = cfg.peer;
    o.settings.token = cfg.token;
    o.settings.recvDir = cfg.recvDir;
    o.dataDir = work->str();
    o.desktop = std::move(desktop);
    o.system = std::move(system);
    o.logger = defaultLogger();
    auto n = node::Node::NewNode(std::move(o));
    auto ctx = Context::withTimeout(Context::background(), kOperationDeadline);
    Status st;
    if (op == "pull") st = pull(*n, ctx, src, dst);
    else if (op == "push") st = push(*n, ctx, src, dst);
    else st = health(*n, ctx);
    n->Close();
    return st;
}

}  // namespace

Status runCLI(const std::string& op, const std::string& src, const std::string& dst, const std::string& text,
              const node::Settings& cfg, platform::SystemPtr system) {
    bool remote = op == "pull" || op == "push" || op == "health";
    if (!remote && op != "clip-get" && op != "clip-set" && op != kClipHoldOp)
        return fail(ErrorKind::invalidInput, "unknown op " + quoteGo(op));
    auto desktop = platform::NewDesktop(*system);
    if (!desktop) return fail(desktop.error());
    if (remote) return remoteOperation(op, src, dst, cfg, std::move(*desktop), std::move(system));
    if (op == "clip-get") return clipGet(*desktop->clipboard);
    if (op == kClipHoldOp) return desktop->clipboard->HoldKept(src);
    return clipSet(*desktop->clipboard, *system, text);
}

}  // namespace wendaro::app
