#include "hubd/relay.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <optional>
#include <set>
#include <thread>

#include "core/strings.h"
#include "hub/easytier.h"
#include "net/pipe.h"
#include "platform/net_interfaces.h"
#include "proto/hub_api.h"
#include "proto/sync.h"
#include "proto/virtual_network.h"

namespace wendaro::hubd {

namespace {

constexpr int kDefaultPeerPort = 7802;
constexpr std::size_t kCopyBuffer = 1 << 20;
constexpr std::size_t kPumpBuffer = 4 << 20;

bool hopByHop(std::string_view name) {
    static constexpr std::string_view names[] = {"connection", "keep-alive", "proxy-authenticate",
                                                 "proxy-authorization", "proxy-connection", "te", "trailer",
                                                 "transfer-encoding", "upgrade"};
    return std::any_of(std::begin(names), std::end(names), [&](std::string_view n) { return equalFoldASCII(n, name); });
}

// Names a Connection header lists are hop-by-hop as well.
std::set<std::string> connectionTokens(const net::Headers& h) {
    std::set<std::string> out;
    for (const auto& v : h.values("Connection"))
        for (const auto& t : split(v, ','))
            if (auto name = toLowerASCII(trimSpace(t)); !name.empty()) out.insert(name);
    return out;
}

bool forwardable(const std::string& name, const std::set<std::string>& listed) {
    return !hopByHop(name) && !listed.contains(toLowerASCII(name));
}

std::string hostPort(const std::string& host, int port) {
    bool v6 = host.find(':') != std::string::npos;
    return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

// Reads a body on a thread of its own into a bounded pipe, so that
// receiving from one side and sending to the other overlap instead of taking
// turns on one thread. Used for the caller's upload: with it the relay's
// upload went from about 0.45x to parity with a direct one.
class Pump {
public:
    Pump(net::BodyReader& source, ContextPtr ctx)
        : source_(source), ctx_(std::move(ctx)), pipe_(net::makePipe(kPumpBuffer)) {
        thread_ = std::thread([this] {
            std::vector<char> buf(kCopyBuffer);
            for (;;) {
                auto n = source_.read(buf.data(), buf.size());
                // finished_ is set before the pipe tells the reader, so
                // that a reader who saw the end never finds it unset.
                if (!n || *n == 0) {
                    finished_ = true;
                    if (!n) pipe_.writer.closeWithError(n.error());
                    else pipe_.writer.close();
                    return;
                }
                if (!pipe_.writer.write(std::string_view(buf.data(), *n))) return;
            }
        });
    }
    // Stops the pump. A body still arriving is not waited for: the exchange
    // is cancelled, which cuts the connections, as nothing more can be done
    // with them.
    ~Pump() {
        pipe_.reader.close();
        if (!finished_) ctx_->cancel();
        thread_.join();
    }
    net::BodyReader& body() { return pipe_.reader; }

private:
    net::BodyReader& source_;
    ContextPtr ctx_;
    net::Pipe pipe_;
    std::atomic<bool> finished_{false};
    std::thread thread_;
};

std::optional<int> parsePort(std::string_view text) {
    int port = 0;
    auto r = std::from_chars(text.data(), text.data() + text.size(), port);
    if (r.ec != std::errc{} || r.ptr != text.data() + text.size() || port < 0 || port > 65535) return std::nullopt;
    return port;
}

std::vector<IPAddress> interfaceIPs() {
    std::vector<IPAddress> out;
    auto interfaces = platform::ListInterfaces();
    if (!interfaces) return out;
    for (const auto& itf : *interfaces)
        for (const auto& a : itf.addresses)
            if (auto ip = IPAddressFromBytes(a.ip.data(), a.ip.size())) out.push_back(*ip);
    return out;
}

}  // namespace

OwnListeners::OwnListeners(const std::vector<std::string>& listeners,
                           std::function<std::vector<IPAddress>()> localIPs)
    : localIPs_(localIPs ? std::move(localIPs) : interfaceIPs) {
    for (const auto& l : listeners) {
        auto hp = splitHostPort(l);
        auto ip = hp ? ParseIPAddress(hp->first) : std::nullopt;
        auto port = hp ? parsePort(hp->second) : std::nullopt;
        if (ip && port) listeners_.push_back(Listener{*ip, IsUnspecified(*ip), *port});
    }
}

bool OwnListeners::local(const IPAddress& ip) const {
    if (IsLoopback(ip) || IsUnspecified(ip)) return true;
    auto all = localIPs_();
    return std::find(all.begin(), all.end(), ip) != all.end();
}

bool OwnListeners::Reaches(std::string_view address) const {
    auto hp = splitHostPort(address);
    auto ip = hp ? ParseIPAddress(hp->first) : std::nullopt;
    auto port = hp ? parsePort(hp->second) : std::nullopt;
    if (!ip || !port) return false;
    for (const auto& l : listeners_) {
        if (l.port != *port) continue;
        if (l.ip == *ip || IsUnspecified(*ip) || (l.wildcard && local(*ip))) return true;
    }
    return false;
}

std::vector<std::string> RelayCandidates(const Device& d, bool onVirtualNetwork) {
    int port = d.syncPort >= 1 ? d.syncPort : kDefaultPeerPort;
    std::vector<std::string> hosts{d.remoteIP};
    if (onVirtualNetwork) {
        if (proto::InVirtualNetwork(d.reportedIP)) hosts.push_back(d.reportedIP);
        if (d.hostOctet > 0) hosts.push_back(VirtualIP(d.hostOctet));
    }
    std::vector<std::string> out;
    for (const std::string& host : hosts) {
        if (host.empty()) continue;
        std::string hp = hostPort(host, port);
        if (std::find(out.begin(), out.end(), hp) == out.end()) out.push_back(std::move(hp));
    }
    return out;
}

Relay::Relay(Store& store, const Devices& devices, RelayOptions options)
    : store_(store), devices_(devices),
      onVirtualNetwork_(options.onVirtualNetwork
                            ? std::move(options.onVirtualNetwork)
                            : [] { return !hub::DetectLocalEasyTierIP(proto::kVirtualNetworkCIDR).empty(); }),
      own_(options.ownListeners, std::move(options.localIPs)),
      client_(net::ClientOptions{.connectTimeout = options.connectTimeout, .ioTimeout = options.ioTimeout}) {}

void Relay::Serve(const Account& account, net::Request& req, net::ResponseWriter& w) {
    // The peer path is passed on as it was sent, still escaped.
    std::string_view rawPath(req.target);
    rawPath = rawPath.substr(0, rawPath.find('?'));
    rawPath.remove_prefix(std::min(rawPath.size(), proto::kHubRelayPrefix.size()));
    auto slash = rawPath.find('/');
    std::string deviceID(rawPath.substr(0, slash));
    std::string peerPath = slash == std::string_view::npos ? "/" : std::string(rawPath.substr(slash));
    if (!req.rawQuery.empty()) peerPath += "?" + req.rawQuery;

    auto device = store_.DeviceByID(deviceID);
    if (!device) {
        if (device.error().is(ErrorKind::notFound) || deviceID.empty())
            return proto::WriteJSONError(w, 404, "设备不存在");
        return proto::WriteJSONError(w, 500, kInternalError);
    }
    if (device->accountID != account.id) return proto::WriteJSONError(w, 403, "无权访问该设备");
    if (!devices_.Online(*device)) return proto::WriteJSONError(w, 504, "设备不在线");

    net::Headers headers;
    auto listed = connectionTokens(req.headers);
    for (const auto& [k, v] : req.headers.all()) {
        if (!forwardable(k, listed) || equalFoldASCII(k, "host") || equalFoldASCII(k, "authorization") ||
            equalFoldASCII(k, "content-length") || equalFoldASCII(k, "expect"))
            continue;
        headers.add(k, v);
    }

    bool chunkedIn = toLowerASCII(req.headers.get("Transfer-Encoding")).find("chunked") != std::string::npos;
    std::optional<Pump> pump;
    if (chunkedIn || req.contentLength > 0) pump.emplace(*req.body, req.ctx);
    bool pulled = false;  // a body once sent cannot be sent to another address
    Error last(ErrorKind::peer, "no address");
    for (const auto& address : RelayCandidates(*device, onVirtualNetwork_())) {
        if (own_.Reaches(address)) {
            last = Error(ErrorKind::peer, address + " 是 Hub 自身的地址");
            continue;
        }
        net::ClientRequest cr;
        cr.method = req.method;
        cr.url = "http://" + address + peerPath;
        cr.headers = headers;
        if (pump) {
            cr.stream = [&pump, &pulled](char* p, std::size_t n) {
                pulled = true;
                return pump->body().read(p, n);
            };
            cr.streamLength = chunkedIn ? -1 : req.contentLength;
        }
        auto resp = client_.send(req.ctx, std::move(cr));
        if (!resp) {
            last = resp.error();
            if (pulled || req.ctx->done()) break;
            continue;
        }

        auto back = connectionTokens(resp->headers);
        for (const auto& [k, v] : resp->headers.all())
            if (forwardable(k, back)) w.header().add(k, v);
        w.writeHeader(resp->status);
        // The reply is copied on this thread: measured here, a pump thread
        // for it cost more in hand-overs than it gained in overlap.
        if (auto copied = w.copyBody(*resp->body); !copied.source) {
            // The device broke off: cut the caller's connection too, so
            // that a short reply is never taken for a whole one (a chunked
            // reply would otherwise get its final chunk).
            req.ctx->cancel();
        }
        return;
    }
    if (req.ctx->done()) return;  // the caller left; nobody to answer
    proto::WriteJSONError(w, 502, "无法连接设备: " + last.message());
    (void)w.flush();  // out before the pump may cut the connection
}

}  // namespace wendaro::hubd
