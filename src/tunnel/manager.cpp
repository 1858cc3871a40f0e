#include "tunnel/manager.h"

#include <fmt/format.h>

#include <algorithm>

#include "core/files.h"
#include "core/state_files.h"
#include "core/strings.h"
#include "peer/peer_target.h"
#include "tunnel/runtime.h"

namespace wendaro::tunnel {

namespace {

constexpr const char* kFileName = "tunnels.json";

json::Value listJSON(const std::vector<TunnelRule>& rules) {
    json::Value list = json::Value::array();
    for (const auto& r : rules) list.push_back(toJSON(r));
    return list;
}

bool validPort(int port) { return port >= 1 && port <= 65535; }

}  // namespace

std::vector<TunnelRule> TunnelManager::defaultRules(const std::string& remoteHost) {
    return {
        {"tunnel-apollo", "Apollo 网页控制台", 14799, remoteHost, 47990, false},
        {"tunnel-agent", "Norvane 服务端口", 17801, remoteHost, 7801, false},
        {"tunnel-rdp", "Windows 远程桌面 RDP", 13389, remoteHost, 3389, false},
    };
}

TunnelManager::TunnelManager(std::string path, std::string peerAddr, LoggerPtr logger, TunnelOptions options)
    : path_(std::move(path)), peerAddr_(std::move(peerAddr)), logger_(std::move(logger)), options_(options) {}

TunnelManager::~TunnelManager() { CloseAll(); }

std::unique_ptr<TunnelManager> TunnelManager::NewTunnelManager(const std::string& dataDir,
                                                               const std::string& peerAddr, LoggerPtr logger,
                                                               TunnelOptions options) {
    if (!logger) logger = defaultLogger();
    std::unique_ptr<TunnelManager> m(new TunnelManager(dataDir.empty() ? kFileName : joinPath(dataDir, kFileName),
                                                       peerAddr, std::move(logger), options));
    std::vector<TunnelRule> rules;
    auto read = readJSONInto(m->path_, rules);
    if (!read.status) m->logger_->logf("read tunnels.json: {}", read.status.error().message());
    MutexLock lock(m->mu_);
    if (read.found) {
        m->rules_ = rules;
        for (const auto& r : rules) {
            if (!r.enabled) continue;
            if (auto started = m->startLocked(r); !started)
                m->logger_->logf("tunnel {} 启动失败: {}", quoteGo(r.name), started.error().message());
        }
        return m;
    }
    // A file that exists but could not be read is left alone.
    if (!read.status) return m;
    m->rules_ = defaultRules(m->defaultHost());
    if (auto st = writeJSONAtomic(m->path_, listJSON(m->rules_)); !st)
        m->logger_->logf("write tunnels.json: {}", st.error().message());
    return m;
}

std::string TunnelManager::defaultHost() const {
    std::string host = peer::peerHost(peerAddr_);
    return host.empty() ? "127.0.0.1" : host;
}

std::vector<TunnelView> TunnelManager::List() const {
    MutexLock lock(mu_);
    std::vector<TunnelView> out;
    out.reserve(rules_.size());
    for (const auto& r : rules_) out.push_back(viewLocked(r));
    return out;
}

std::pair<TunnelView, Status> TunnelManager::Save(TunnelRule rule) {
    rule.id = trimSpace(rule.id);
    rule.name = trimSpace(rule.name);
    rule.remoteHost = trimSpace(rule.remoteHost);
    if (!validPort(rule.localPort)) return {TunnelView{}, fail(ErrorKind::invalidInput, "本地端口必须在 1-65535 之间")};
    if (!validPort(rule.remotePort))
        return {TunnelView{}, fail(ErrorKind::invalidInput, "远端端口必须在 1-65535 之间")};
    if (rule.remoteHost.empty()) rule.remoteHost = defaultHost();
    if (rule.name.empty()) rule.name = fmt::format("端口映射 {} → {}", rule.localPort, rule.remotePort);

    MutexLock lock(mu_);
    if (rule.id.empty()) rule.id = newID("tunnel");
    auto it = std::find_if(rules_.begin(), rules_.end(), [&](const TunnelRule& r) { return r.id == rule.id; });
    if (it != rules_.end()) *it = rule;
    else rules_.push_back(rule);
    stopLocked(rule.id);
    if (rule.enabled) {
        if (auto started = startLocked(rule); !started) {
            (void)persistLocked();  // the listen error is the one to report
            return {viewLocked(rule), fail(started.error())};
        }
    }
    Status written = persistLocked();
    return {viewLocked(rule), written};
}

Status TunnelManager::Toggle(const std::string& id, bool enabled) {
    MutexLock lock(mu_);
    auto it = std::find_if(rules_.begin(), rules_.end(), [&](const TunnelRule& r) { return r.id == id; });
    if (it == rules_.end()) return fail(ErrorKind::notFound, "端口映射不存在: " + id);
    it->enabled = enabled;
    const TunnelRule rule = *it;
    stopLocked(id);
    Status started;
    if (enabled) {
        if (auto rt = startLocked(rule); !rt) started = fail(rt.error());
    }
    if (Status written = persistLocked(); !written) return written;
    return started;
}

Status TunnelManager::Delete(const std::string& id) {
    MutexLock lock(mu_);
    auto it = std::find_if(rules_.begin(), rules_.end(), [&](const TunnelRule& r) { return r.id == id; });
    if (it == rules_.end()) return fail(ErrorKind::notFound, "端口映射不存在: " + id);
    rules_.erase(it);
    stopLocked(id);
    return persistLocked();
}

void TunnelManager::CloseAll() {
    std::call_once(closeOnce_, [this] {
        MutexLock lock(mu_);
        while (!runs_.empty()) stopLocked(runs_.begin()->first);
    });
}

Status TunnelManager::persistLocked() {
    if (auto st = writeJSONAtomic(path_, listJSON(rules_)); !st) {
        logger_->logf("write tunnels.json: {}", st.error().message());
        return fail(st.error().wrap("保存端口映射失败"));
    }
    return {};
}

TunnelView TunnelManager::viewLocked(const TunnelRule& rule) const {
    TunnelView v;
    v.rule = rule;
    auto it = runs_.find(rule.id);
    if (it == runs_.end()) {
        if (auto err = startErrs_.find(rule.id); err != startErrs_.end()) v.lastError = err->second;
        return v;
    }
    const TunnelRuntime& rt = *it->second;
    v.running = true;
    v.boundPort = rt.bound();
    v.activeConns = rt.active();
    v.bytesTx = rt.tx();
    v.bytesRx = rt.rx();
    v.lastError = rt.lastErr();
    return v;
}

Result<TunnelRuntime*> TunnelManager::startLocked(const TunnelRule& rule) {
    const std::string address = "127.0.0.1:" + std::to_string(rule.localPort);
    auto ln = platform::TcpListener::listenLoopback(rule.localPort);
    auto refuse = [&](const Error& cause) REQUIRES(mu_) -> Result<TunnelRuntime*> {
        Error err(cause.kind(), fmt::format("本地端口 {} 监听失败: {}", rule.localPort, cause.message()));
        startErrs_[rule.id] = err.message();
        return fail(std::move(err));
    };
    if (!ln) {
        logger_->logf("tunnel {} listen {}: {}", rule.id, address, ln.error().message());
        return refuse(ln.error());
    }
    auto rt = std::make_unique<TunnelRuntime>(rule, std::move(*ln), logger_, options_);
    if (auto st = rt->start(); !st) return refuse(st.error());
    TunnelRuntime* out = rt.get();
    runs_[rule.id] = std::move(rt);
    logger_->logf("tunnel {} 127.0.0.1:{} -> {}:{}", quoteGo(rule.name), out->bound(), rule.remoteHost,
                  rule.remotePort);
    return out;
}

void TunnelManager::stopLocked(const std::string& id) {
    startErrs_.erase(id);
    auto it = runs_.find(id);
    if (it == runs_.end()) return;
    std::unique_ptr<TunnelRuntime> rt = std::move(it->second);
    runs_.erase(it);
    rt->shutdown();
}

}  // namespace wendaro::tunnel
