#include "node/node.h"

#include <filesystem>

#include "core/files.h"
#include "core/strings.h"
#include "core/timefmt.h"
#include "platform/platform.h"
#include "proto/sync.h"
#include "remote/quick_apps.h"

namespace wendaro::node {

namespace fs = std::filesystem;

Node::Node(LoggerPtr logger, Config cfg) : cfg_(std::move(cfg)), logger_(std::move(logger)) {}

Node::~Node() { Close(); }

std::unique_ptr<Node> Node::NewNode(LoggerPtr logger, Config cfg) {
    if (cfg.hostname.empty()) cfg.hostname = platform::HostName();
    if (cfg.autoFileMaxMB < 1) cfg.autoFileMaxMB = 100;
    if (cfg.recvDir.empty()) cfg.recvDir = joinPath(joinPath(platform::HomeDir(), "Downloads"), "RemoteFiles");
    std::error_code ignored;
    fs::create_directories(fsPath(cfg.recvDir), ignored);
    if (!logger) logger = defaultLogger();

    std::unique_ptr<Node> n(new Node(std::move(logger), std::move(cfg)));
    n->httpClient_ = std::make_unique<net::Client>();
    n->clipEnabled_ = n->cfg_.clipEnabled;
    n->autoFileMB_ = n->cfg_.autoFileMaxMB;
    n->recvDir_ = std::make_shared<const std::string>(n->cfg_.recvDir);
    n->peers_ = n->cfg_.peers;
    n->activePeerID_ = n->cfg_.activePeerID;
    n->hubURL_ = n->cfg_.hubURL;
    n->accountUser_ = n->cfg_.accountUser;
    n->accountToken_ = n->cfg_.accountToken;
    n->deviceID_ = n->cfg_.deviceID;
    n->deviceName_ = n->cfg_.deviceName;
    n->easyTierBin_ = n->cfg_.easyTierBin;
    n->initPeers();
    n->quickApps_ = remote::QuickAppStore::NewQuickAppStore(n->dataDir(), n->logger_);
    return n;
}

void Node::Close() {
    std::call_once(closeOnce_, [] {
        // The hub loop, EasyTier and the tunnels stop here once they exist.
    });
}

std::string Node::dataDir() const {
    if (!cfg_.dataDir.empty()) return cfg_.dataDir;
    if (!cfg_.configPath.empty()) return utf8Path(fsPath(cfg_.configPath).parent_path());
    return joinPath(joinPath(joinPath(platform::HomeDir(), "AppData"), "Local"), "Velkaro");
}

std::string Node::RecvDir() const {
    auto dir = recvDir_.load();
    return dir && !dir->empty() ? *dir : cfg_.recvDir;
}

Status Node::SetRecvDir(std::string_view dir) {
    std::string trimmed = trimSpace(dir);
    if (trimmed.empty()) return fail("接收目录不能为空");
    std::error_code ec;
    fs::create_directories(fsPath(trimmed), ec);
    if (ec) return fail(pathError("mkdir", trimmed, ec).wrap("创建接收目录失败"));
    recvDir_.store(std::make_shared<const std::string>(trimmed));
    return {};
}

Config Node::GetConfig() const {
    std::shared_lock lock(peerMu_);
    return cfg_;
}

net::Handler Node::Handler() {
    auto router = std::make_shared<net::Router>();
    auto route = [&](const char* path, void (Node::*handler)(net::Request&, net::ResponseWriter&)) {
        router->handle(path, [this, handler](net::Request& req, net::ResponseWriter& w) { (this->*handler)(req, w); });
    };
    route("/api/health", &Node::handleHealth);
    route("/api/clip", &Node::handleRecvClip);
    route("/api/clip-files", &Node::handleRecvClipFiles);
    route("/api/upload", &Node::handleUpload);
    route("/api/fs/list", &Node::handleFSList);
    route("/api/fs/download", &Node::handleFSDownload);
    route("/api/exec", &Node::handleExec);
    route("/api/launch", &Node::handleLaunch);
    route("/api/quick-apps", &Node::handleQuickApps);
    route("/api/quick-apps/run", &Node::handleQuickAppRun);
    route("/api/screen/frame", &Node::handleScreenFrame);
    route("/api/screen/stream", &Node::handleScreenStream);
    route("/api/input", &Node::handleInput);
    std::string token;
    {
        std::shared_lock lock(peerMu_);
        token = cfg_.token;
    }
    return proto::AuthMiddleware(std::move(token),
                                 [router](net::Request& req, net::ResponseWriter& w) { router->serve(req, w); });
}

proto::HealthInfo Node::Health() const {
    proto::HealthInfo h;
    h.hostname = cfg_.hostname;
    h.listenAddr = cfg_.listenAddr;
    h.clipEnabled = ClipEnabled();
    auto dirs = knownDirs();
    h.desktopDir = dirs.desktop;
    h.downloads = dirs.downloads;
    h.documents = dirs.documents;
    h.recvDir = RecvDir();
    h.os = platform::OSName();
    h.arch = platform::ArchName();
    if (auto screen = platform::ScreenSize()) {
        h.screenW = screen->width;
        h.screenH = screen->height;
    }
    h.apolloInstalled = apolloInstalled();
    h.timestamp = unixMillis();
    return h;
}

void Node::handleHealth(net::Request&, net::ResponseWriter& w) { proto::WriteJSON(w, 200, proto::toJSON(Health())); }

platform::KnownDirs knownDirs() { return platform::KnownFolders(); }

bool apolloInstalled() {
#ifdef _WIN32
    const char* program = "sunshine.exe";
#else
    const char* program = "sunshine";
#endif
    if (!platform::LookPath(program).empty()) return true;
    for (const char* var : {"ProgramFiles", "ProgramFiles(x86)", "LOCALAPPDATA"}) {
        std::string base = platform::Getenv(var);
        if (base.empty()) continue;
        for (const auto& rel : {std::vector<std::string>{"Apollo", "sunshine.exe"},
                                std::vector<std::string>{"Apollo", "apollo.exe"},
                                std::vector<std::string>{"Programs", "Apollo", "sunshine.exe"}}) {
            fs::path p = fsPath(base);
            for (const auto& part : rel) p /= fsPath(part);
            std::error_code ec;
            auto st = fs::status(p, ec);
            if (!ec && fs::exists(st) && !fs::is_directory(st)) return true;
        }
    }
    return false;
}

}  // namespace wendaro::node
