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
#include "platform/platform.h"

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

int runAgent(const Options& opts, node::Settings cfg) {
    if (cfg.token.empty()) cfg.token = newToken();
    if (cfg.hubURL.empty()) cfg.hubURL = defaultHubURL();

    std::error_code ec;
    auto status = fs::status(fsPath(opts.config), ec);
    bool missing = ec ? ec == std::errc::no_such_file_or_directory : status.type() == fs::file_type::not_found;
    if (missing) {
        cfg.clipEnabled = true;
        if (auto st = node::saveNewSettings(opts.config, cfg); !st) {
            printErr("无法写入初始配置 " + opts.config + ": " + st.error().message() + "\n");
            return 2;
        }
    }

    auto madeDesktop = platform::NewDesktop();
    if (!madeDesktop) {
        printErr("error: " + madeDesktop.error().message() + "\n");
        return 1;
    }
    platform::DesktopPtr desktop = std::move(*madeDesktop);

    // The console listens on loopback only; the browser goes there too.
    const std::string uiAddress = console::loopbackListenAddress(cfg.localUI);
    auto instance = platform::AcquireSingleInstance(sanitizeMutexName("Velkaro_" + cfg.localUI));
    if (instance && instance->alreadyExists) {
        desktop->OpenBrowser(console::SecondStartURL(uiAddress, opts.config));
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
    auto loopHandle = std::make_shared<LoopHandle>();
    platform::WatchTerminationSignals([loopHandle] { loopHandle->quit(); });

    std::string dataDir = utf8Path(fsPath(opts.config).parent_path());
    LoggerPtr logger = openLogFile(joinPath(dataDir, "wendaro.log"));

    node::NodeOptions nodeOptions;
    nodeOptions.settings = cfg;
    nodeOptions.configPath = opts.config;
    nodeOptions.dataDir = dataDir;
    nodeOptions.desktop = desktop;
    nodeOptions.logger = logger;
    // Tests shorten the heartbeat so that a hub's online window can be short.
    if (long ms = std::atol(platform::Getenv("WENDARO_HUB_HEARTBEAT_MS").c_str()); ms > 0)
        nodeOptions.hubHeartbeat = std::chrono::milliseconds(ms);
    auto node = node::Node::NewNode(std::move(nodeOptions));

    net::Server peerServer(node->Handler());
    // The console answers only requests that name it by its loopback
    // address and that no other web site sent.
    auto consoleGate = std::make_shared<console::LoopbackGate>(*consoleKey);
    net::Server consoleServer(consoleGate->guard(console::Handler(*node)));

    std::thread peerThread([&] {
        auto listener = listenWithRetry(cfg.listen, kBindRetryWindow, *logger);
        if (!listener) {
            logger->logf("peer 监听失败，已改用无固定地址重试: {}", listener.error().message());
            listener = net::Listener::listen(":0");
            if (!listener) die(*logger, "peer server: " + listener.error().message());
        }
        logger->logf("peer listening on http://{} (peer={})", listener->address(), cfg.peer);
        if (auto st = peerServer.serve(std::move(*listener)); !st) die(*logger, "peer server: " + st.error().message());
    });

    // The hub loop idles while logged out; a logged-in start checks in once
    // in the background, cancelled at shut-down.
    node->hub().StartHubSync(Context::background());
    auto checkinCtx = Context::withTimeout(Context::background(), kStartupCheckin);
    std::thread checkinThread;
    if (node->hub().hubState().LoggedIn) {
        checkinThread = std::thread([&node, &logger, checkinCtx] {
            if (auto st = node->hub().HubCheckinAndSync(checkinCtx); !st)
                logger->logf("启动签入 Hub 失败: {}", st.error().message());
        });
    }

    std::thread consoleThread([&] {
        if (uiAddress != cfg.localUI) logger->logf("控制台只在本机回环地址上监听: {}", uiAddress);
        logger->logf("web ui listening on http://{}", uiAddress);
        auto listener = net::Listener::listen(uiAddress);
        if (!listener) die(*logger, "ui server: " + listener.error().message());
        consoleGate->bind(listener->address());
        if (auto st = consoleServer.serve(std::move(*listener)); !st)
            die(*logger, "ui server: " + st.error().message());
    });

    platform::LoopCallbacks callbacks;
    callbacks.tooltip = "Velkaro · 剪贴板/文件/观看";
    callbacks.recvDir = node->settings().Snapshot().recvDir;
    callbacks.isClipEnabled = [&node] { return node->live().ClipEnabled(); };
    callbacks.onClipboard = [&node] { node->clip().OnLocalClipboard(); };
    callbacks.onMenuCommand = [&](platform::TrayCommand command) {
        using platform::TrayCommand;
        switch (command) {
            case TrayCommand::openConsole:
                desktop->OpenBrowser(console::ConsoleOpenURL(uiAddress, consoleGate->IssueOpenTicket()));
                break;
            case TrayCommand::openRecvDir: (void)desktop->OpenFolder(callbacks.recvDir); break;
            case TrayCommand::toggleClip: node->live().SetClipEnabled(!node->live().ClipEnabled()); break;
            case TrayCommand::quit:
                logger->log("托盘菜单选择了退出");
                loopHandle->quit();
                break;
        }
    };
    callbacks.hideTrayIcon = opts.noTray;

    auto loopStatus = desktop->RunMessageLoop(
        callbacks, [&loopHandle](std::shared_ptr<platform::MessageLoop> loop) { loopHandle->publish(std::move(loop)); });
    loopHandle->withdraw();
    if (!loopStatus) logger->logf("message loop exited with error: {}", loopStatus.error().message());
    logger->log("wendaro 正在关闭");

    auto deadline = Clock::now() + kShutdownGrace;
    (void)peerServer.shutdown(deadline);
    (void)consoleServer.shutdown(deadline);
    peerThread.join();
    consoleThread.join();
    checkinCtx->cancel();
    if (checkinThread.joinable()) checkinThread.join();
    node->Close();
    logger->log("wendaro 已关闭");
    logger->closeFile();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    std::string program = argc > 0 ? utf8Path(fsPath(argv[0]).filename()) : "wendaro";
    std::string defaultConfig = defaultConfigPath();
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
    if (cfg.listen.empty() && opts.op.empty()) cfg.listen = "0.0.0.0:7802";

    if (!opts.op.empty()) {
        if (auto st = runCLI(opts.op, opts.src, opts.dst, opts.text, cfg); !st) {
            printErr("error: " + st.error().message() + "\n");
            return 1;
        }
        return 0;
    }
    return runAgent(opts, std::move(cfg));
}

}  // namespace wendaro::app
