#include "hub/easytier.h"

#include <algorithm>
#include <array>
#include <filesystem>
#include <optional>

#include "core/files.h"
#include "core/strings.h"
#include "proto/virtual_network.h"

namespace wendaro::hub {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kConfigFileName = "easytier.toml";
constexpr std::string_view kSubFolder = "easytier";

using proto::IPv4;
using proto::ParseIPv4;

struct Network {
    IPv4 base{};
    int bits = 0;
    bool contains(const IPv4& ip) const {
        for (int i = 0; i < 4; ++i) {
            int keep = std::clamp(bits - i * 8, 0, 8);
            auto mask = static_cast<std::uint8_t>(0xff00 >> keep);
            if ((ip[i] & mask) != (base[i] & mask)) return false;
        }
        return true;
    }
};

// An IPv4 network such as 10.144.144.0/24. An IPv6 network holds none of
// the IPv4 addresses detection looks at, so it is refused like a malformed
// one: either way nothing matches.
std::optional<Network> parseIPv4CIDR(std::string_view text) {
    auto slash = text.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    auto ip = ParseIPv4(text.substr(0, slash));
    std::string_view bits = text.substr(slash + 1);
    if (!ip || bits.empty() || bits.size() > 2) return std::nullopt;
    int n = 0;
    for (char c : bits) {
        if (c < '0' || c > '9') return std::nullopt;
        n = n * 10 + (c - '0');
    }
    if (n > 32) return std::nullopt;
    return Network{*ip, n};
}

// The IPv4 form of an interface address: itself, or the IPv4 address inside
// an IPv4-mapped IPv6 one.
std::optional<IPv4> asIPv4(const std::vector<std::uint8_t>& ip) {
    static constexpr std::uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (ip.size() == 4) return IPv4{ip[0], ip[1], ip[2], ip[3]};
    if (ip.size() == 16 && std::equal(ip.begin(), ip.begin() + 12, kMapped))
        return IPv4{ip[12], ip[13], ip[14], ip[15]};
    return std::nullopt;
}

std::string dotted(const IPv4& ip) {
    return std::to_string(ip[0]) + "." + std::to_string(ip[1]) + "." + std::to_string(ip[2]) + "." +
           std::to_string(ip[3]);
}

bool isFileOrOther(const std::string& path) {
    std::error_code ec;
    auto st = fs::status(fsPath(path), ec);
    return !ec && fs::exists(st) && !fs::is_directory(st);
}

// A TOML basic string: quote, backslash and control characters escaped,
// everything else as it is.
std::string tomlQuote(std::string_view raw) {
    static const char hex[] = "0123456789ABCDEF";
    std::string s = sanitizeUTF8(raw);
    std::string out = "\"";
    for (char ch : s) {
        auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\f': out += "\\f"; break;
            case '\r': out += "\\r"; break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    out += "\\u00";
                    out += hex[c >> 4];
                    out += hex[c & 15];
                } else {
                    out += ch;
                }
        }
    }
    out += '"';
    return out;
}

}  // namespace

std::string easyTierProgramName() { return platform::ExecutableFileName("easytier-core"); }

std::string detectEasyTierIPIn(const Result<std::vector<platform::NetInterface>>& interfaces,
                               std::string_view prefixOrCIDR) {
    std::string want = trimSpace(prefixOrCIDR);
    if (want.empty()) want = kEasyTierPrefix;
    std::optional<Network> network;
    if (want.find('/') != std::string::npos) {
        network = parseIPv4CIDR(want);
        if (!network) return "";
    }
    if (!interfaces) return "";
    for (const auto& iface : *interfaces) {
        if (!iface.up || iface.loopback) continue;
        for (const auto& addr : iface.addresses) {
            if (addr.prefixLength < 0) continue;
            auto ip = asIPv4(addr.ip);
            if (!ip || (*ip)[0] == 127 || ((*ip)[0] == 169 && (*ip)[1] == 254)) continue;
            std::string text = dotted(*ip);
            if (network ? network->contains(*ip) : startsWith(text, want)) return text;
        }
    }
    return "";
}

std::string DetectLocalEasyTierIP(std::string_view prefixOrCIDR) {
    return detectEasyTierIPIn(platform::ListInterfaces(), prefixOrCIDR);
}

std::string findEasyTierBinaryIn(std::string_view configured, const std::string& executablePath) {
    std::vector<std::string> candidates;
    std::string path = trimSpace(configured);
    if (!path.empty()) candidates.push_back(path);
    if (!executablePath.empty()) {
        std::string dir = utf8Path(fsPath(executablePath).parent_path());
        candidates.push_back(joinPath(dir, easyTierProgramName()));
        candidates.push_back(joinPath(joinPath(dir, kSubFolder), easyTierProgramName()));
    }
    for (const auto& c : candidates)
        if (isFileOrOther(c)) return c;
    return "";
}

std::string FindEasyTierBinary(platform::System& system, std::string_view configured) {
    return findEasyTierBinaryIn(configured, system.ExecutablePath());
}

std::string buildEasyTierTOML(std::string_view displayName, const EasyTierNetwork& network) {
    std::string name = trimSpace(displayName);
    if (name.empty()) name = kDisplayNameFallback;
    std::string out;
    out += "instance_name = " + tomlQuote(name) + "\n";
    out += "hostname = " + tomlQuote(name) + "\n";
    out += "ipv4 = " + tomlQuote(trimSpace(network.ip)) + "\n";
    out += "listeners = []\n\n";
    out += "[network_identity]\n";
    out += "network_name = " + tomlQuote(network.networkName) + "\n";
    out += "network_secret = " + tomlQuote(network.networkSecret) + "\n\n";
    for (const auto& peer : network.serverPeers) {
        std::string uri = trimSpace(peer);
        if (uri.empty()) continue;
        out += "[[peer]]\nuri = " + tomlQuote(uri) + "\n\n";
    }
    out += "[flags]\nenable_encryption = true\nlatency_first = true\n";
    return out;
}

Result<std::unique_ptr<platform::ChildProcess>> startEasyTierProcess(platform::System& system,
                                                                     const std::string& program,
                                                                     const std::string& configDir,
                                                                     std::string_view displayName,
                                                                     const EasyTierNetwork& network) {
    // Absolute, since the program runs in a folder of its own.
    std::error_code ec;
    const fs::path programDir = fs::absolute(fsPath(program), ec).parent_path();
    if (ec) return fail(fromErrorCode(ec).wrap("启动 easytier-core 失败"));
    const fs::path dir = configDir.empty() ? programDir : fs::absolute(fsPath(configDir), ec);
    if (!ec) fs::create_directories(dir, ec);
    if (ec) return fail(fromErrorCode(ec).wrap("创建 easytier 配置目录失败"));
    const std::string file = utf8Path(dir / fsPath(kConfigFileName));
    if (auto st = writeFileAtomic(file, file + ".tmp", buildEasyTierTOML(displayName, network), true); !st)
        return fail(st.error().wrap("写入 easytier.toml 失败"));
    auto child = system.StartChild({program, {"-c", file}, utf8Path(programDir)});
    if (!child) return fail(child.error().wrap("启动 easytier-core 失败"));
    return child;
}

// ------------------------------------------------------------ the child

EasyTier::EasyTier(platform::System& system, LoggerPtr logger) : EasyTier(system, std::move(logger), Options{}) {}

EasyTier::EasyTier(platform::System& system, LoggerPtr logger, Options options)
    : system_(system), logger_(std::move(logger)), options_(std::move(options)) {}

EasyTier::~EasyTier() {
    stopEasyTier();
    // Every child has ended now, so every watcher is about to finish.
    for (auto& w : watchers_) w.thread.join();
}

std::string EasyTier::detect(std::string_view prefixOrCIDR) const {
    return detectEasyTierIPIn(options_.interfaces(), prefixOrCIDR);
}

Result<EasyTier::Outcome> EasyTier::nodeEasyTier(const ContextPtr& ctx, const std::string& configDir,
                                                 std::string_view displayName, const EasyTierNetwork& network,
                                                 const std::function<std::string()>& easyTierBin) {
    MutexLock lock(etMu_);
    // A machine already on the network (through a child of an earlier run
    // or an EasyTier the user started) is left alone.
    if (std::string ip = detect(kEasyTierPrefix); !ip.empty()) return Outcome{false, ip};
    std::string ip = trimSpace(network.ip);
    if (etCmd_) return Outcome{false, ip.empty() ? detect(kEasyTierPrefix) : ip};
    if (ip.empty()) return fail(ErrorKind::invalidInput, "hub 未分配 10.144.144.x 虚网地址");
    std::string program = FindEasyTierBinary(system_, easyTierBin());
    if (program.empty())
        return fail(ErrorKind::notFound,
                    "未找到 " + easyTierProgramName() + "，请放入程序目录或配置 easytier_bin");
    auto child = startEasyTierProcess(system_, program, configDir, displayName, network);
    if (!child) return fail(child.error());

    joinFinishedWatchersLocked();
    etCmd_ = std::move(*child);
    const int pid = etCmd_->Pid();
    auto done = std::make_shared<std::atomic<bool>>(false);
    watchers_.push_back({std::thread([this, child = etCmd_, done] {
                             child->Wait();
                             {
                                 MutexLock lock(etMu_);
                                 if (etCmd_ == child) etCmd_.reset();
                             }
                             done->store(true);
                         }),
                         done});

    std::string up = waitEasyTierIP(ctx, ip, options_.ipWait);
    logger_->logf("easytier 已后台启动 (pid={}, ip={})", pid, up);
    return Outcome{true, up};
}

void EasyTier::joinFinishedWatchersLocked() {
    std::erase_if(watchers_, [](Watcher& w) {
        if (!w.done->load()) return false;
        w.thread.join();
        return true;
    });
}

void EasyTier::stopEasyTier() {
    MutexLock lock(etMu_);
    if (!etCmd_) return;
    logger_->logf("停止本进程拉起的 easytier (pid={})", etCmd_->Pid());
    etCmd_->Kill();
    etCmd_.reset();
}

std::string EasyTier::waitEasyTierIP(const ContextPtr& ctx, std::string_view expected,
                                     std::chrono::milliseconds timeout) const {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        if (std::string ip = detect(kEasyTierPrefix); !ip.empty()) return ip;
        if (Clock::now() >= deadline) break;
        if (!ctx->sleepFor(options_.ipPoll)) break;
    }
    return trimSpace(expected);
}

int EasyTier::childPid() const {
    MutexLock lock(etMu_);
    return etCmd_ ? etCmd_->Pid() : 0;
}

}  // namespace wendaro::hub
