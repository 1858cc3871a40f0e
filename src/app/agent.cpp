#include "app/agent.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <thread>

#include "app/config.h"
#include "app/options.h"
#include "console/console.h"
#include "console/console_key.h"
#include "console/gate.h"
#include "core/files.h"
#include "core/hexrand.h"
#include "node/node.h"
#include "platform/desktop.h"
#include "platform/platform.h"
#include "platform/system.h"

namespace wendaro::app {

namespace fs = std::filesystem;

namespace {

constexpr auto kBindRetryWindow = std::chrono::seconds(60);
constexpr auto kShutdownGrace = std::chrono::seconds(3);
constexpr auto kStartupCheckin = std::chrono::seconds(45);

void printErr(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

// Ends the process at once after a fatal server error; nothing is closed.
[[noreturn]] void die(Logger& logger, const std::string& message) {
    logger.log(message);
    std::fflush(nullptr);
    std::_Exit(1);
}

// Where the message loop's handle is published for the signal watcher and
// the tray commands. A quit asked for before the loop runs is remembered.
// The signal watcher runs for the life of the process, so it holds the
// handle by a shared pointer, and the loop is withdrawn once it has ended:
// a signal during the exit (a second SIGTERM) then touches nothing freed.
class LoopHandle {
public:
    void publish(std::shared_ptr<platform::MessageLoop> loop) {
        std::atomic_store(&loop_, loop);
        if (quitRequested_.load() && loop) loop->Quit();
    }
    void quit() {
        quitRequested_.store(true);
        if (auto loop = std::atomic_load(&loop_)) loop->Quit();
    }
    void withdraw() { std::atomic_store(&loop_, std::shared_ptr<platform::MessageLoop>()); }
private:
    std::shared_ptr<platform::MessageLoop> loop_;
    std::atomic<bool> quitRequested_{false};
};

// config.json (empty settings when it cannot be read), then the options
// given on the command line, then the defaults of what is still empty.
node::Settings loadConfig(const Options& opts) {
    node::Settings cfg = node::loadSettings(opts.config).value_or(node::Settings{});
    auto override = [](std::string& field, const std::string& value) {
        if (!value.empty()) field = value;
    };
    override(cfg.listen, opts.listen);
    override(cfg.peer, opts.peer);
    override(cfg.localUI, opts.ui);
    override(cfg.token, opts.token);
    override(cfg.recvDir, opts.recvDir);

    if (cfg.localUI.empty()) cfg.localUI = "127.0.0.1:7803";
    if (cfg.autoFileMaxMB == 0) cfg.autoFileMaxMB = 100;
    // A one-shot operation serves nothing.
    if (cfg.listen.empty() && opts.op.empty()) cfg.listen = "0.0.0.0:7802";
    return cfg;
}

// Fills in what a first start lacks: a peer token, the hub, and config.json
// itself, written with clipboard synchronisation on.
Status completeSettings(const std::string& configPath, node::Settings& cfg, platform::System& system) {
    if (cfg.token.empty()) cfg.token = newToken();
    if (cfg.hubURL.empty()) cfg.hubURL = defaultHubURL(system);
    std::error_code ec;
    auto status = fs::status(fsPath(configPath), ec);
    bool missing = ec ? ec == std::errc::no_such_file_or_directory : status.type() == fs::file_type::not_found;
    if (!missing) return {};
    cfg.clipEnabled = true;
    if (auto st = node::saveNewSettings(configPath, cfg); !st)
        return fail(st.error().wrap("无法写入初始配置 " + configPath));
    return {};
}

// The resident agent once start-up checks have passed: the node, the peer
// API and console servers on threads of their own, the start-up check-in,
// and the desktop's message loop on the calling thread. Started, run and
// shut down in that order, each once.
class Agent {
public:
    Agent(const Options& opts, const node::Settings& cfg, platform::Desktop desktop, platform::SystemPtr system,
          std::string uiAddress, const std::string& consoleKey, std::shared_ptr<LoopHandle> loop)
        : opts_(opts),
          cfg_(cfg),
          desktop_(std::move(desktop)),
          system_(std::move(system)),
          uiAddress_(std::move(uiAddress)),
          dataDir_(utf8Path(fsPath(opts.config).parent_path())),
          loop_(std::move(loop)),
          logger_(openLogFile(joinPath(dataDir_, "wendaro.log"))),
          node_(newNode()),
          consoleGate_(std::make_shared<console::LoopbackGate>(consoleKey)),
          peerServer_(node_->Handler()),
          // The console answers only requests that name it by its loopback
          // address and that no other web site sent.
          consoleServer_(consoleGate_->guard(console::Handler(*node_))),
          checkinCtx_(Context::withTimeout(Context::background(), kStartupCheckin)) {}

    // The peer API server, the hub loop with the start-up check-in, then the
    // console server.
    void start() {
        if (!desktop_.fallbackReason.empty())
            logger_->logf("未能使用图形桌面，改用无界面桌面: {}", desktop_.fallbackReason);
        peerThread_ = std::thread([this] { servePeers(); });
        // The hub loop idles while logged out; a logged-in start checks in
        // once in the background, cancelled at shut-down.
        node_->hub().StartHubSync(Context::background());
        if (node_->hub().hubState().LoggedIn) {
            checkinThread_ = std::thread([this] {
                if (auto st = node_->hub().HubCheckinAndSync(checkinCtx_); !st)
                    logger_->logf("启动签入 Hub 失败: {}", st.error().message());
            });
        }
        consoleThread_ = std::thread([this] { serveConsole(); });
    }

    // Until the tray's quit or a termination signal ends the message loop.
    void run() {
        auto loopStatus = desktop_.loop->RunMessageLoop(
            loopCallbacks(), [this](std::shared_ptr<platform::MessageLoop> l) { loop_->publish(std::move(l)); });
        loop_->withdraw();
        if (!loopStatus) logger_->logf("message loop exited with error: {}", loopStatus.error().message());
        logger_->log("wendaro 正在关闭");
    }

    // The servers end their requests within the grace period; then the
    // check-in and the node stop.
    void shutDown() {
        auto deadline = Clock::now() + kShutdownGrace;
        (void)peerServer_.shutdown(deadline);
        (void)consoleServer_.shutdown(deadline);
        peerThread_.join();
        consoleThread_.join();
        checkinCtx_->cancel();
        if (checkinThread_.joinable()) checkinThread_.join();
        node_->Close();
        logger_->log("wendaro 已关闭");
        logger_->closeFile();
    }

private:
    std::unique_ptr<node::Node> newNode() {
        node::NodeOptions o;
        o.settings = cfg_;
        o.configPath = opts_.config;
        o.dataDir = dataDir_;
        o.desktop = desktop_;
        o.system = system_;
        o.logger = logger_;
        // Tests shorten the heartbeat so that a hub's online window can be short.
        if (long ms = std::atol(system_->Getenv("WENDARO_HUB_HEARTBEAT_MS").c_str()); ms > 0)
            o.hubHeartbeat = std::chrono::milliseconds(ms);
        return node::Node::NewNode(std::move(o));
    }

    void servePeers() {
        auto listener = listenWithRetry(cfg_.listen, kBindRetryWindow, *logger_);
        if (!listener) {
            logger_->logf("peer 监听失败，已改用无固定地址重试: {}", listener.error().message());
            listener = net::Listener::listen(":0");
            if (!listener) die(*logger_, "peer server: " + listener.error().message());
        }
        logger_->logf("peer listening on http://{} (peer={})", listener->address(), cfg_.peer);
        if (auto st = peerServer_.serve(std::move(*listener)); !st)
            die(*logger_, "peer server: " + st.error().message());
    }

    void serveConsole() {
        if (uiAddress_ != cfg_.localUI) logger_->logf("控制台只在本机回环地址上监听: {}", uiAddress_);
        logger_->logf("web ui listening on http://{}", uiAddress_);
        auto listener = net::Listener::listen(uiAddress_);
        if (!listener) die(*logger_, "ui server: " + listener.error().message());
        consoleGate_->bind(listener->address());
        if (auto st = consoleServer_.serve(std::move(*listener)); !st)
            die(*logger_, "ui server: " + st.error().message());
    }

    platform::LoopCallbacks loopCallbacks() {
        platform::LoopCallbacks callbacks;
        callbacks.tooltip = "Velkaro · 剪贴板/文件/观看";
        callbacks.recvDir = node_->settings().Snapshot().recvDir;
        callbacks.isClipEnabled = [this] { return node_->live().ClipEnabled(); };
        callbacks.onClipboard = [this] { node_->clip().OnLocalClipboard(); };
        // The folder the tray opens is the one the agent started with.
        callbacks.onMenuCommand = [this, recvDir = callbacks.recvDir](platform::TrayCommand command) {
            onTrayCommand(command, recvDir);
        };
        callbacks.hideTrayIcon = opts_.noTray;
        return callbacks;
    }

    void onTrayCommand(platform::TrayCommand command, const std::string& recvDir) {
        using platform::TrayCommand;
        switch (command) {
            case TrayCommand::openConsole:
                system_->OpenBrowser(console::ConsoleOpenURL(uiAddress_, consoleGate_->IssueOpenTicket()));
                break;
            case TrayCommand::openRecvDir: (void)system_->OpenFolder(recvDir); break;
            case TrayCommand::toggleClip: node_->live().SetClipEnabled(!node_->live().ClipEnabled()); break;
            case TrayCommand::quit:
                logger_->log("托盘菜单选择了退出");
                loop_->quit();
                break;
        }
    }

    const Options opts_;
    const node::Settings cfg_;
    const platform::Desktop desktop_;
    const platform::SystemPtr system_;
    const std::string uiAddress_;
    const std::string dataDir_;  // config.json's folder: the log and the state files
    const std::shared_ptr<LoopHandle> loop_;
    const LoggerPtr logger_;
    const std::unique_ptr<node::Node> node_;
    const std::shared_ptr<console::LoopbackGate> consoleGate_;
    net::Server peerServer_;
    net::Server consoleServer_;
    const ContextPtr checkinCtx_;
    std::thread peerThread_, checkinThread_, consoleThread_;
};

int runAgent(const Options& opts, node::Settings cfg, const platform::SystemPtr& system) {
    if (auto st = completeSettings(opts.config, cfg, *system); !st) {
        printErr(st.error().message() + "\n");
        return 2;
    }
    auto desktop = platform::NewDesktop(*system);
    if (!desktop) {
        printErr("error: " + desktop.error().message() + "\n");
        return 1;
    }

    // The console listens on loopback only; the browser goes there too.
    const std::string uiAddress = console::loopbackListenAddress(cfg.localUI);
    auto instance = platform::AcquireSingleInstance(sanitizeMutexName("Velkaro_" + cfg.localUI));
    if (instance && instance->alreadyExists) {
        system->OpenBrowser(console::SecondStartURL(uiAddress, opts.config));
        return 0;
    }
    // Without a guard the agent still runs; a failure to take it is not a
    // second instance.
    auto consoleKey = console::LoadOrCreateConsoleKey(opts.config);
    if (!consoleKey) {
        printErr("无法写入控制台密钥 " + console::ConsoleKeyPath(opts.config) + ": " + consoleKey.error().message() +
                 "\n");
        return 2;
    }

    // Signals are taken before any other thread starts, so that every thread
    // inherits the blocked mask and a signal always reaches the watcher.
    auto loop = std::make_shared<LoopHandle>();
    platform::WatchTerminationSignals([loop] { loop->quit(); });

    Agent agent(opts, cfg, std::move(*desktop), system, uiAddress, *consoleKey, loop);
    agent.start();
    agent.run();
    agent.shutDown();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    std::string program = argc > 0 ? utf8Path(fsPath(argv[0]).filename()) : "wendaro";
    const platform::SystemPtr system = platform::NewSystem();
    std::string defaultConfig = system->DefaultConfigPath();
    auto parsed = parseOptions(args, defaultConfig);
    if (!parsed) {
        printErr(parsed.error().message() + "\n" + usage(program, defaultConfig));
        return 2;
    }
    if (parsed->help) {
        printErr(usage(program, defaultConfig));
        return 0;
    }
    const Options& opts = parsed->options;

    node::Settings cfg = loadConfig(opts);
    if (!opts.op.empty()) {
        if (auto st = runCLI(opts.op, opts.src, opts.dst, opts.text, cfg, system); !st) {
            printErr("error: " + st.error().message() + "\n");
            return 1;
        }
        return 0;
    }
    return runAgent(opts, std::move(cfg), system);
}

}  // namespace wendaro::app
