// HTTP layer throughput: small JSON requests over keep-alive with our client,
// and a 1 GiB upload streamed through the server into a file, next to a plain
// socket-to-file copy of the same bytes over loopback as the reference.
#include <benchmark/benchmark.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <thread>
#include <vector>

#include "net/http.h"
#include "proto/receive.h"

namespace {

using namespace wendaro;
using namespace wendaro::net;
namespace asio = boost::asio;

constexpr std::int64_t kUpload = 1LL << 30;
constexpr std::size_t kBuf = 1 << 20;

std::string scratchFile() {
    return (std::filesystem::temp_directory_path() / ("http_bench_" + std::to_string(::getpid()) + ".bin")).string();
}

// A server on a loopback port for the duration of a benchmark.
struct Running {
    Server server;
    std::thread thread;
    std::uint16_t port = 0;
    explicit Running(Handler h) : server(std::move(h)) {
        auto l = Listener::listen("127.0.0.1:0");
        if (!l) std::abort();
        port = l->port();
        thread = std::thread([this, l = std::move(*l)]() mutable { (void)server.serve(std::move(l)); });
    }
    ~Running() {
        (void)server.shutdown(Clock::now() + std::chrono::seconds(5));
        thread.join();
    }
    std::string url(const char* path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }
};

void BM_JsonKeepAlive(benchmark::State& state) {
    Running srv([](Request&, ResponseWriter& w) {
        w.header().set("Content-Type", "application/json");
        (void)w.write("{\"ok\":true,\"name\":\"bench\"}\n");
    });
    Client client;
    auto ctx = Context::background();
    for (auto _ : state) {
        ClientRequest req;
        req.url = srv.url("/api/health");
        auto r = client.send(ctx, std::move(req));
        if (!r) {
            state.SkipWithError(r.error().message().c_str());
            break;
        }
        auto body = r->body->readAll(4096);
        benchmark::DoNotOptimize(body);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_JsonKeepAlive)->UseRealTime()->MinTime(2.0);

// The reference for the above: one small write answered by one small write
// on a bare loopback socket, the floor for any request/response exchange.
void BM_PingPong_RawSocket(benchmark::State& state) {
    asio::io_context io;
    asio::ip::tcp::acceptor acc(io, {asio::ip::make_address("127.0.0.1"), 0});
    asio::ip::tcp::socket client(io);
    client.connect(acc.local_endpoint());
    asio::ip::tcp::socket server = acc.accept();
    client.set_option(asio::ip::tcp::no_delay(true));
    server.set_option(asio::ip::tcp::no_delay(true));
    const std::string request(90, 'q'), response(160, 'r');
    std::thread echo([&] {
        char buf[512];
        boost::system::error_code ec;
        for (;;) {
            std::size_t got = 0;
            while (got < request.size()) {
                auto n = server.read_some(asio::buffer(buf + got, sizeof buf - got), ec);
                if (ec) return;
                got += n;
            }
            asio::write(server, asio::buffer(response), ec);
            if (ec) return;
        }
    });
    char buf[512];
    for (auto _ : state) {
        asio::write(client, asio::buffer(request));
        std::size_t got = 0;
        while (got < response.size()) got += client.read_some(asio::buffer(buf + got, sizeof buf - got));
    }
    client.shutdown(asio::socket_base::shutdown_both);
    echo.join();
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PingPong_RawSocket)->UseRealTime()->MinTime(2.0);

// Writes everything a reader yields to a file with a plain loop.
template <class Read>
bool drainToFile(const std::string& path, Read read) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    std::vector<char> buf(kBuf);
    bool ok = true;
    for (;;) {
        std::size_t n = read(buf.data(), buf.size());
        if (n == 0) break;
        if (std::fwrite(buf.data(), 1, n, f) != n) {
            ok = false;
            break;
        }
    }
    std::fclose(f);
    return ok;
}

void BM_UploadToFile_Http(benchmark::State& state) {
    std::string path = scratchFile();
    std::atomic<std::int64_t> stored{0};
    // The real reception path: hashed while written, through a ".part." file.
    std::filesystem::path target(path);
    Running srv([&](Request& req, ResponseWriter& w) {
        auto saved = proto::StreamToFile(*req.body, target.parent_path().string(), target.filename().string(), true);
        stored = saved ? saved->size : -1;
        writeText(w, saved ? 200 : 500, saved ? std::to_string(saved->size) : saved.error().message());
    });
    Client client;
    std::vector<char> source(kBuf, 'x');
    for (auto _ : state) {
        std::int64_t sent = 0;
        ClientRequest req;
        req.method = "POST";
        req.url = srv.url("/upload");
        req.streamLength = kUpload;
        req.stream = [&](char* p, std::size_t n) -> Result<std::size_t> {
            n = static_cast<std::size_t>(std::min<std::int64_t>({static_cast<std::int64_t>(n), kUpload - sent,
                                                                   static_cast<std::int64_t>(source.size())}));
            std::memcpy(p, source.data(), n);
            sent += static_cast<std::int64_t>(n);
            return n;
        };
        auto r = client.send(Context::background(), std::move(req));
        if (!r || r->status != 200 || stored.load() != kUpload) {
            state.SkipWithError(r ? "upload incomplete" : r.error().message().c_str());
            break;
        }
        (void)r->body->readAll(100);
    }
    state.SetBytesProcessed(state.iterations() * kUpload);
    std::filesystem::remove(path);
}
BENCHMARK(BM_UploadToFile_Http)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);

// The reference: the same bytes over a bare loopback socket into a file.
void BM_UploadToFile_RawSocket(benchmark::State& state) {
    std::string path = scratchFile();
    asio::io_context io;
    asio::ip::tcp::acceptor acc(io, {asio::ip::make_address("127.0.0.1"), 0});
    auto port = acc.local_endpoint().port();
    std::vector<char> source(kBuf, 'x');
    for (auto _ : state) {
        std::thread sender([&] {
            asio::ip::tcp::socket s(io);
            s.connect({asio::ip::make_address("127.0.0.1"), port});
            for (std::int64_t sent = 0; sent < kUpload; sent += static_cast<std::int64_t>(source.size()))
                asio::write(s, asio::buffer(source));
            s.shutdown(asio::socket_base::shutdown_send);
        });
        asio::ip::tcp::socket conn = acc.accept();
        boost::system::error_code ec;
        bool ok = drainToFile(path, [&](char* p, std::size_t n) { return conn.read_some(asio::buffer(p, n), ec); });
        sender.join();
        if (!ok) state.SkipWithError("write failed");
    }
    state.SetBytesProcessed(state.iterations() * kUpload);
    std::filesystem::remove(path);
}
BENCHMARK(BM_UploadToFile_RawSocket)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
