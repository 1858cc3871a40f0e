#include "hubd/hub_main.h"

#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

#include "core/files.h"
#include "core/log.h"
#include "core/strings.h"
#include "hubd/clock.h"
#include "hubd/ip_address.h"
#include "hubd/options.h"
#include "hubd/publish.h"
#include "hubd/release_key.h"
#include "hubd/server.h"
#include "platform/descriptors.h"
#include "platform/platform.h"
#include "platform/system.h"

namespace wendaro::hubd {

namespace {

constexpr auto kShutdownGrace = std::chrono::seconds(3);
// Descriptors beside the connections: the store's, the log, release files
// being served and the relay's connections to devices, one per request
// being served at most.
constexpr std::uint64_t kSpareDescriptors = 256;

void printErr(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

// PostgreSQL with -db, else the data folder's SQLite file.
Result<std::unique_ptr<Store>> openStore(const HubCommandLine& cl) {
    if (!cl.db.empty()) return OpenPostgresStore(cl.db, cl.dbConns);
    if (auto st = EnsureDataDir(cl.dataDir); !st) return fail(st.error());
    return OpenSQLiteStore(joinPath(cl.dataDir, "hub.db"));
}

// The store as the operator names it, never with a password.
std::string storeName(const HubCommandLine& cl) {
    return cl.db.empty() ? joinPath(cl.dataDir, "hub.db") : "the database " + MaskedConnInfo(cl.db);
}

std::string secretFile(const HubCommandLine& cl) {
    return cl.releaseSecret.empty() ? DefaultReleaseSecretFile(cl.dataDir) : cl.releaseSecret;
}

// The store, with what an older hub of the data folder kept as files taken
// in (publish.h); each note of that goes to `note`.
Result<std::unique_ptr<Store>> openHubStore(const HubCommandLine& cl, const std::function<void(const std::string&)>& note) {
    auto store = openStore(cl);
    if (!store) return store;
    auto imported = ImportFileReleases(**store, cl.dataDir, secretFile(cl));
    if (!imported) return fail(imported.error().wrap("import the releases of " + cl.dataDir));
    for (const auto& text : *imported) note(text);
    return store;
}

void printNote(const std::string& text) { printErr(text + "\n"); }

int invite(const HubCommandLine& cl) {
    auto store = openStore(cl);
    if (!store) {
        printErr("error: " + store.error().message() + "\n");
        return 1;
    }
    Accounts accounts(**store, AccountOptions{});
    auto code = accounts.CreateInvite();
    if (!code) {
        printErr("error: " + code.error().message() + "\n");
        return 1;
    }
    std::printf("%s\n", code->c_str());
    return 0;
}

int revoke(const HubCommandLine& cl) {
    auto store = openStore(cl);
    if (!store) {
        printErr("error: " + store.error().message() + "\n");
        return 1;
    }
    Accounts accounts(**store, AccountOptions{});
    auto revoked = accounts.RevokeAll(cl.user);
    if (!revoked) {
        printErr("error: " + revoked.error().message() + "\n");
        return 1;
    }
    std::printf("revoked %lld login token%s of %s; its devices must log in again\n",
                static_cast<long long>(*revoked), *revoked == 1 ? "" : "s", cl.user.c_str());
    return 0;
}

int migrate(const HubCommandLine& cl) {
    std::string file = joinPath(cl.dataDir, "hub.db");
    std::error_code ec;
    if (!std::filesystem::is_regular_file(fsPath(file), ec)) {
        printErr("error: no hub to migrate: " + file + " does not exist\n");
        return 1;
    }
    HubCommandLine source = cl;
    source.db.clear();
    auto from = openHubStore(source, printNote);
    if (!from) {
        printErr("error: " + from.error().message() + "\n");
        return 1;
    }
    auto to = OpenPostgresStore(cl.db, 1);
    if (!to) {
        printErr("error: " + to.error().message() + "\n");
        return 1;
    }
    auto copied = CopyStore(**from, **to, UnixMillis());
    if (!copied) {
        printErr("error: migrate " + file + " into " + MaskedConnInfo(cl.db) + ": " + copied.error().message() + "\n");
        return 1;
    }
    const auto& snap = copied->snapshot;
    std::printf("copied %zu accounts, %zu invitations, %zu login tokens, %zu devices, %zu login limits, %s and "
                "%zu releases (%lld chunks) into %s\n",
                snap.accounts.size(), snap.invites.size(), snap.tokens.size(), snap.devices.size(), snap.limits.size(),
                snap.releaseKey ? "the release key" : "no release key", snap.releases.size(),
                static_cast<long long>(copied->chunks), MaskedConnInfo(cl.db).c_str());
    return 0;
}

// Whether a bound address ("host:port") takes connections from this machine
// only.
bool loopbackOnly(const std::string& address) {
    auto hp = splitHostPort(address);
    auto ip = hp ? ParseIPAddress(hp->first) : std::nullopt;
    return ip && IsLoopback(*ip);
}

int keygen(const HubCommandLine& cl) {
    auto store = openHubStore(cl, printNote);
    if (!store) {
        printErr("error: " + store.error().message() + "\n");
        return 1;
    }
    auto pub = CreateReleaseKey(**store, secretFile(cl), storeName(cl), UnixMillis());
    if (!pub) {
        printErr("error: " + pub.error().message() + "\n");
        return 1;
    }
    printErr("release key stored in " + storeName(cl) + ", sealed with the release secret " + secretFile(cl) +
             " (every hub of this store needs a copy of that file to sign); its public key:\n");
    std::printf("%s\n", pub->c_str());
    return 0;
}

int release(const HubCommandLine& cl) {
    auto store = openHubStore(cl, printNote);
    if (!store) {
        printErr("error: " + store.error().message() + "\n");
        return 1;
    }
    auto done = PublishRelease(**store, PublishRequest{.version = cl.version, .build = cl.build, .notes = cl.notes,
                                                       .folder = cl.folder, .secretFile = secretFile(cl),
                                                       .storeName = storeName(cl)});
    if (!done) {
        printErr("error: " + done.error().message() + "\n");
        return 1;
    }
    for (const auto& w : done->warnings) printErr("warning: " + w + "\n");
    std::printf("published %s build %lld as %s: %zu files, %lld bytes, signed\n", cl.version.c_str(),
                static_cast<long long>(cl.build), done->name.c_str(), done->files,
                static_cast<long long>(done->bytes));
    return 0;
}

// Set by the signal watcher, awaited by the main thread.
class StopSignal {
public:
    void raise() {
        std::lock_guard lk(mu_);
        stop_ = true;
        cv_.notify_all();
    }
    void wait() {
        std::unique_lock lk(mu_);
        cv_.wait(lk, [this] { return stop_; });
    }
private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool stop_ = false;
};

}  // namespace

int HubMain(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    std::string program = argc > 0 ? utf8Path(fsPath(argv[0]).filename()) : "wendaro-hub";
    const std::string defaultDataDir = DefaultHubDataDir(*platform::NewSystem());
    auto cl = ParseHubCommandLine(args, defaultDataDir);
    if (!cl) {
        printErr(cl.error().message() + "\n" + HubUsage(program, defaultDataDir));
        return 2;
    }
    if (cl->help) {
        printErr(HubUsage(program, defaultDataDir));
        return 0;
    }

    switch (cl->command) {
    case HubCommand::invite: return invite(*cl);
    case HubCommand::keygen: return keygen(*cl);
    case HubCommand::release: return release(*cl);
    case HubCommand::revoke: return revoke(*cl);
    case HubCommand::migrate: return migrate(*cl);
    case HubCommand::serve: break;
    }

    // Before any other thread starts, so that every thread inherits the
    // blocked signals and the watcher receives them.
    StopSignal stop;
    platform::WatchTerminationSignals([&stop] { stop.raise(); });

    auto logger = defaultLogger();
    auto store = openHubStore(*cl, [&logger](const std::string& text) { logger->logf("hub: {}", text); });
    if (!store) {
        printErr("error: " + store.error().message() + "\n");
        return 1;
    }
    net::ServerOptions serverOptions;
    serverOptions.idleTimeout = cl->idleTimeout;
    serverOptions.headerTimeout = cl->headerTimeout;
    serverOptions.maxConns = cl->maxConns;
    serverOptions.maxConnsPerAddr = cl->maxConnsPerAddr;
    serverOptions.maxThreads = cl->maxThreads;
    // Beyond the limit, new connections are turned away at accept until
    // others close.
    const std::uint64_t needed = cl->maxConns + cl->maxThreads + static_cast<std::uint64_t>(cl->dbConns) +
                                 kSpareDescriptors;
    if (auto limit = platform::RaiseDescriptorLimit(); limit < needed)
        logger->logf("hub: 警告: 进程最多可打开 {} 个描述符，少于 -max-conns {} 所需的 {} 个；"
                     "请提高硬上限（ulimit -Hn，或 systemd 的 LimitNOFILE=）或减小 -max-conns",
                     limit, cl->maxConns, needed);
    if (!cl->tlsCert.empty()) {
        auto tls = net::TlsServerContext::load(cl->tlsCert, cl->tlsKey);
        if (!tls) {
            printErr("error: " + tls.error().message() + "\n");
            return 1;
        }
        serverOptions.tls = *tls;
    }

    // Bound first: the relay has to know where the hub listens, so as never
    // to dial it.
    auto listener = net::Listener::listen(cl->listen);
    if (!listener) {
        printErr("error: listen " + cl->listen + ": " + listener.error().message() + "\n");
        return 1;
    }

    HubOptions options;
    options.releasesDir = joinPath(cl->dataDir, "releases");
    options.releaseSecretFile = secretFile(*cl);
    options.devices.onlineWindow = cl->onlineWindow;
    options.devices.serverPeers = cl->serverPeers;
    options.trustedProxies = cl->trustedProxies;
    options.relay.ownListeners = {listener->address()};
    if (cl->timeOffset.count() != 0) {
        MillisClock shifted = [offset = cl->timeOffset.count()] { return UnixMillis() + offset; };
        options.accounts.nowMs = shifted;
        options.devices.nowMs = shifted;
    }
    HubServer hub(**store, std::move(options), logger);
    hub.StartReleaseSigning();  // ends with hub, after the server has stopped

    std::string scheme = serverOptions.tls ? "https" : "http";
    net::Server server(hub.Handler(), serverOptions);
    if (!serverOptions.tls && !loopbackOnly(listener->address()))
        logger->logf("hub: 警告: 正在非本机回环地址 {} 上以明文 HTTP 提供服务，密码和登录令牌将以明文经过网络；"
                     "请用 -tls-cert 和 -tls-key 启用 HTTPS",
                     listener->address());
    logger->logf("hub listening on {}://{} (data {}{})", scheme, listener->address(), cl->dataDir,
                 cl->db.empty() ? "" : ", database " + MaskedConnInfo(cl->db));
    Status served;
    std::thread serving([&] {
        served = server.serve(std::move(*listener));
        if (!served) stop.raise();
    });
    stop.wait();
    (void)server.shutdown(Clock::now() + kShutdownGrace);
    serving.join();
    if (!served) {
        logger->logf("hub server: {}", served.error().message());
        return 1;
    }
    logger->log("hub stopped");
    return 0;
}

}  // namespace wendaro::hubd
