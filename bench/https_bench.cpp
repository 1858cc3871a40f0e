// HTTPS against plain HTTP over loopback, with our server: a 1 GiB download
// read by our client and by curl, the cost of a new connection (connect,
// handshake, resumed or full, one small exchange) and of a small exchange on
// a kept-alive connection (as a heartbeat is), each next to the same run in
// plain HTTP. cpu_us is the CPU time of the whole process (client and
// server) per item.
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "net/http.h"
#include "net/test_certs.h"

namespace {

using namespace wendaro;
using namespace wendaro::net;

constexpr std::int64_t kDownload = 1LL << 30;

// CPU time of this process, client and server threads together.
double processCpuMicros() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    auto us = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_usec); };
    return us(u.ru_utime) + us(u.ru_stime);
}
constexpr std::size_t kBuf = 1 << 20;

// A CA and a certificate for localhost and 127.0.0.1 in a scratch folder;
// SSL_CERT_FILE points at the CA for the whole run, before any client
// reads its trust store.
struct Pki {
    std::filesystem::path dir;
    std::string caFile;
    std::shared_ptr<const TlsServerContext> server;
    Pki() {
        dir = std::filesystem::temp_directory_path() / ("https_bench_" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir);
        testing::TestCa ca("Bench Root");
        auto leaf = ca.issue({.commonName = "localhost", .dnsNames = {"localhost"}, .ipAddresses = {"127.0.0.1"}});
        caFile = (dir / "ca.pem").string();
        std::ofstream(caFile) << ca.certPem();
        std::ofstream(dir / "leaf.crt") << leaf.certPem;
        std::ofstream(dir / "leaf.key") << leaf.keyPem;
        auto ctx = TlsServerContext::load((dir / "leaf.crt").string(), (dir / "leaf.key").string());
        if (!ctx) std::abort();
        server = *ctx;
        ::setenv("SSL_CERT_FILE", caFile.c_str(), 1);
    }
    ~Pki() { std::filesystem::remove_all(dir); }
};

Pki& pki() {
    static Pki p;
    return p;
}

// A server on a loopback port for the duration of a benchmark: a 1 GiB body
// at /big, a short one elsewhere.
struct Running {
    Server server;
    std::thread thread;
    std::uint16_t port = 0;
    bool tls;
    explicit Running(bool useTls) : server(handler(), options(useTls)), tls(useTls) {
        auto l = Listener::listen("127.0.0.1:0");
        if (!l) std::abort();
        port = l->port();
        thread = std::thread([this, l = std::move(*l)]() mutable { (void)server.serve(std::move(l)); });
    }
    ~Running() {
        (void)server.shutdown(Clock::now() + std::chrono::seconds(5));
        thread.join();
    }
    std::string url(const char* path) const {
        return std::string(tls ? "https" : "http") + "://localhost:" + std::to_string(port) + path;
    }
    static ServerOptions options(bool useTls) {
        ServerOptions opt;
        if (useTls) opt.tls = pki().server;
        return opt;
    }
    static Handler handler() {
        return [](Request& req, ResponseWriter& w) {
            if (req.path != "/big") return writeText(w, 200, "ok\n");
            w.header().set("Content-Length", std::to_string(kDownload));
            std::string block(kBuf, 'x');
            for (std::int64_t sent = 0; sent < kDownload; sent += static_cast<std::int64_t>(block.size()))
                if (!w.write(block)) return;
        };
    }
};

void BM_Download(benchmark::State& state) {
    Running srv(state.range(0) == 1);
    Client client;
    std::vector<char> buf(kBuf);
    for (auto _ : state) {
        ClientRequest req;
        req.url = srv.url("/big");
        auto r = client.send(Context::background(), std::move(req));
        if (!r) {
            state.SkipWithError(r.error().message().c_str());
            break;
        }
        std::int64_t got = 0;
        for (;;) {
            auto n = r->body->read(buf.data(), buf.size());
            if (!n || *n == 0) break;
            got += static_cast<std::int64_t>(*n);
        }
        if (got != kDownload) {
            state.SkipWithError("short body");
            break;
        }
    }
    state.SetBytesProcessed(state.iterations() * kDownload);
    state.SetLabel(srv.tls ? "https" : "http");
}
BENCHMARK(BM_Download)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);

// curl reading the same body, as a client that is not ours.
void BM_CurlDownload(benchmark::State& state) {
    Running srv(state.range(0) == 1);
    std::string cmd = "curl -sS -o /dev/null -w '%{size_download}' --cacert '" + pki().caFile + "' '" +
                      srv.url("/big") + "'";
    for (auto _ : state) {
        std::FILE* p = ::popen(cmd.c_str(), "r");
        char out[64] = {};
        std::size_t n = p ? std::fread(out, 1, sizeof out - 1, p) : 0;
        if (p) ::pclose(p);
        if (std::string(out, n) != std::to_string(kDownload)) {
            state.SkipWithError("curl failed");
            break;
        }
    }
    state.SetBytesProcessed(state.iterations() * kDownload);
    state.SetLabel(srv.tls ? "https" : "http");
}
BENCHMARK(BM_CurlDownload)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);

// A new connection per request: TCP connect, the TLS handshake when on
// (ECDSA P-256 certificate, TLS 1.3), one small exchange. Arg 0: plain HTTP;
// 1: HTTPS, resuming the session of the connection before; 2: HTTPS with a
// full handshake each time (a new client, which has no session yet).
void BM_NewConnection(benchmark::State& state) {
    Running srv(state.range(0) != 0);
    bool fresh = state.range(0) == 2;
    auto client = std::make_unique<Client>();
    double cpu = processCpuMicros();
    for (auto _ : state) {
        if (fresh) client = std::make_unique<Client>();
        ClientRequest req;
        req.url = srv.url("/small");
        req.headers.set("Connection", "close");
        auto r = client->send(Context::background(), std::move(req));
        if (!r) {
            state.SkipWithError(r.error().message().c_str());
            break;
        }
        auto body = r->body->readAll(100);
        benchmark::DoNotOptimize(body);
    }
    state.counters["cpu_us"] = benchmark::Counter((processCpuMicros() - cpu) / static_cast<double>(state.iterations()));
    state.SetItemsProcessed(state.iterations());
    state.SetLabel(!srv.tls ? "http" : fresh ? "https full" : "https resumed");
}
BENCHMARK(BM_NewConnection)->Arg(0)->Arg(1)->Arg(2)->UseRealTime()->Unit(benchmark::kMicrosecond)->MinTime(2.0);

// A small POST and its short reply on a kept-alive connection, as a
// heartbeat to the hub is.
void BM_KeptAliveExchange(benchmark::State& state) {
    Running srv(state.range(0) == 1);
    Client client;
    const std::string body(120, 'h');
    double cpu = processCpuMicros();
    for (auto _ : state) {
        ClientRequest req;
        req.method = "POST";
        req.url = srv.url("/small");
        req.body = body;
        auto r = client.send(Context::background(), std::move(req));
        if (!r) {
            state.SkipWithError(r.error().message().c_str());
            break;
        }
        auto reply = r->body->readAll(100);
        benchmark::DoNotOptimize(reply);
    }
    state.counters["cpu_us"] = benchmark::Counter((processCpuMicros() - cpu) / static_cast<double>(state.iterations()));
    state.SetItemsProcessed(state.iterations());
    state.SetLabel(srv.tls ? "https" : "http");
}
BENCHMARK(BM_KeptAliveExchange)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMicrosecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
